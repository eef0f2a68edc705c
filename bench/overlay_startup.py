#!/usr/bin/python3
"""Start-up of varnu-search with a large charger overlay: the time from the
process's start until its port accepts a connection (loaded and serving), and
the processor time it took by then (user + system, which a busy machine
inflates less than the wall time), and its resident memory then (VmRSS) and
at its peak (VmHWM). Best of --runs for the times; memory from the run with
the best wall time. One line per case.

    overlay_startup.py --manifest M [--runs 3] NAME=SERVICE:OPTION:FILE ...

OPTION is the option that names FILE: charger-overlay (JSON) or
charger-overlay-bin (compiled). Example:

    overlay_startup.py --manifest index/core-search-manifest.json \\
        main=/work/main/build/tools/varnu-search/varnu-search:charger-overlay:o1m.json \\
        json=build/tools/varnu-search/varnu-search:charger-overlay:o1m.json \\
        bin=build/tools/varnu-search/varnu-search:charger-overlay-bin:o1m.bin
"""

import argparse
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_run(service, option, path, manifest):
    port = free_port()
    env = dict(os.environ, NO_COLOR="1")
    t0 = time.perf_counter()
    proc = subprocess.Popen(
        [service, "--search-manifest", manifest, f"--{option}", path,
         "--listen", f"127.0.0.1:{port}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    try:
        while True:
            if proc.poll() is not None:
                raise SystemExit(f"{service} ended: {proc.stderr.read().decode()}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                time.sleep(0.002)
        elapsed = time.perf_counter() - t0
        cpu = cpu_seconds(proc.pid)
        time.sleep(0.2)  # let start-up's last pages settle
        return (elapsed, cpu, status_kb(proc.pid, "VmRSS"),
                status_kb(proc.pid, "VmHWM"))
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()
    for case in args.cases:
        name, setup = case.split("=", 1)
        service, option, path = setup.split(":", 2)
        runs = [one_run(service, option, path, args.manifest) for _ in range(args.runs)]
        best = min(runs)
        print(f"{name:12} {os.path.basename(path):14} start to serving {best[0]:7.3f} s "
              f"(runs: {', '.join(f'{r[0]:.3f}' for r in runs)}), "
              f"CPU {min(r[1] for r in runs):6.2f} s, "
              f"RSS {best[2] / 1024:7.1f} MB, peak {best[3] / 1024:7.1f} MB", flush=True)


if __name__ == "__main__":
    main()
