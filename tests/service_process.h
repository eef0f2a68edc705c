#pragma once

// Runs the real programs of the project as child processes for end-to-end
// tests: the service binary and the index builder, with chosen arguments and
// environment, their standard output and error kept in files.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace varnu_test {

// Paths of the built programs and the repository, fixed at build time.
std::filesystem::path service_binary();
std::filesystem::path index_build_binary();
std::filesystem::path overlay_build_binary();
std::filesystem::path client_binary();
std::filesystem::path source_dir();

using varnu_testing::read_file;
using varnu_testing::TempDir;
using varnu_testing::write_file;

struct Exit {
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;   // the signal that ended the process, or 0
  std::string out;
  std::string err;
};

struct SpawnOptions {
  std::vector<std::string> args;  // after argv[0]
  // Set in the child's environment (NAME, value). The parent's environment
  // is passed on without VARNU_SEARCH_*, NO_COLOR and these names.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path cwd;             // empty: the parent's
  std::string argv0;                     // empty: the binary's path
  std::optional<uint64_t> rlimit_stack;  // bytes
};

// A running child. Killed with SIGKILL and reaped when destroyed.
class Process final {
 public:
  Process(const std::filesystem::path& binary, SpawnOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output holds `needle` (true) or the process has
  // ended (false). Gives up after two minutes.
  bool wait_for_output(std::string_view needle);

  // Waits until 127.0.0.1:`port` (or [::1] with `v6`) accepts a TCP
  // connection (true) or the process has ended (false).
  bool wait_for_port(uint16_t port, bool v6 = false);

  bool running();
  void signal(int sig);
  Exit wait();  // waits for the end

  std::string out() const;
  std::string err() const;

 private:
  bool reap(bool block);

  TempDir dir_;  // holds the output files
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
};

// Runs to the end.
Exit run(const std::filesystem::path& binary, SpawnOptions options);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();

// Builds an index from JSON Lines with varnu-index-build into `out_dir`;
// returns the manifest path. Fails the test on error.
std::filesystem::path build_index(const std::filesystem::path& jsonl,
                                  const std::filesystem::path& out_dir,
                                  bool with_index = false);

// The service started on 127.0.0.1 (or [::1]) with a port that was free,
// once it accepts connections. Retries with another port when the one chosen
// was taken in the meantime.
class RunningService final {
 public:
  RunningService(
      const std::filesystem::path& manifest,
      const std::filesystem::path& overlay,
      const std::vector<std::pair<std::string, std::string>>& env = {},
      bool v6 = false);

  uint16_t port() const { return port_; }
  std::string target() const;  // host:port for a gRPC channel
  Process& process() { return *process_; }

 private:
  bool v6_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// Starts a unary call to `path` on a connection of its own, sends the first
// `body_bytes` of the gRPC-framed `message` (ending the request when that is
// all of it) and closes the connection without reading the answer. Kept apart
// from the gRPC client's headers, which claim the name `grpc_server`.
void call_and_leave(
    uint16_t port, std::string_view path, std::string_view message,
    const std::vector<std::pair<std::string, std::string>>& extra = {},
    std::size_t body_bytes = std::string::npos);

// The port that process `pid` listens on, once it listens; 0 if it ends first.
uint16_t listening_port(Process& process);

}  // namespace varnu_test
