/*
 * Starts the project's binaries as child processes with fork and execve. Each child's stdout and
 * stderr go to files in a temporary directory owned by its Process, and stdin comes from
 * /dev/null. Readiness is found by polling those files, loopback TCP connects or /proc. All of
 * Process's state queries go through reap, which records the wait status once so the child is
 * collected exactly once. RunningService picks a free port, starts the service listening on it and
 * retries up to five times when the bind lost a race. run and build_index spawn a program and
 * block until it ends.
 */
#include "service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/raw_http2_client.h"

extern char** environ;

namespace varnu_test {

namespace fs = std::filesystem;

namespace {

// Every wait below gives up after kPatience and polls every kPoll.
constexpr auto kPatience = std::chrono::minutes(2);
constexpr auto kPoll = std::chrono::milliseconds(5);

// The name is the text before the first '='; an entry without '=' is taken whole. VARNU_SEARCH_*
// and NO_COLOR never pass from the parent, and names set in options.env are dropped here so the
// child does not get them twice.
bool drops_from_env(std::string_view entry, const SpawnOptions& options) {
  const std::string_view name = entry.substr(0, entry.find('='));
  if (name.starts_with("VARNU_SEARCH_") || name == "NO_COLOR") return true;
  for (const auto& [n, v] : options.env) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

// The macros are paths fixed when the tests are compiled.
fs::path service_binary() { return VARNU_SEARCH_BIN; }
fs::path index_build_binary() { return VARNU_INDEX_BUILD_BIN; }
fs::path overlay_build_binary() { return VARNU_OVERLAY_BUILD_BIN; }
fs::path client_binary() { return VARNU_CLIENT_BIN; }
fs::path source_dir() { return VARNU_SOURCE_DIR; }

Process::Process(const fs::path& binary, SpawnOptions options) {
  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<std::string> args;
  args.push_back(options.argv0.empty() ? binary.string() : options.argv0);
  for (std::string& a : options.args) args.push_back(std::move(a));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!drops_from_env(*e, options)) env.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env)
    env.push_back(name + "=" + value);
  // argv and envp point into the strings in `args` and `env`. Those vectors must not change after
  // this point, or the pointers dangle.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_path = (dir_.path() / "stdout").string();
  const std::string err_path = (dir_.path() / "stderr").string();
  const std::string cwd = options.cwd.string();
  const std::string path = binary.string();

  // Taken before fork, so the child can tell whether its parent died before the death signal was
  // set up.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the test program, however that ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(127);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    // Exit status 127 marks any failure to set the child up, including a failed execve.
    if (out < 0 || err < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (options.rlimit_stack) {
      // The soft and hard limits are both set to the requested bytes.
      const rlimit limit{*options.rlimit_stack, *options.rlimit_stack};
      if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(127);
    }
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // On failure pid_ stays negative, so running() is false and the destructor kills nothing.
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Process::~Process() {
  // A child already reaped is not killed: its pid may since belong to another process.
  if (pid_ > 0 && !wait_status_) {
    kill(pid_, SIGKILL);
    reap(true);
  }
}

bool Process::reap(bool block) {
  // The status is cached, since waitpid on a child already reaped would fail.
  if (wait_status_) return true;
  int status = 0;
  pid_t got;
  do {
    // Retries when a signal interrupts the wait. With WNOHANG, 0 means the child is still running
    // and leaves the status unset.
    got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) wait_status_ = status;
  return wait_status_.has_value();
}

bool Process::running() { return pid_ > 0 && !reap(false); }

// Only an unreaped child is signalled, for the same pid-reuse reason as in the destructor.
void Process::signal(int sig) {
  if (running()) kill(pid_, sig);
}

bool Process::wait_for_output(std::string_view needle) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    if (out().find(needle) != std::string::npos) return true;
    // Output is checked once more after the end, because the child may have written it just before
    // exiting.
    if (!running()) return out().find(needle) != std::string::npos;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

bool Process::wait_for_port(uint16_t port, bool v6) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!running()) return false;
    // A fresh socket per attempt; a successful connect is closed at once, and the service sees it
    // as a connection.
    const int fd =
        socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (v6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

Exit Process::wait() {
  reap(true);
  Exit exit;
  // If the status shows neither an exit nor a signal, status stays -1 and signal stays 0.
  if (WIFEXITED(*wait_status_)) exit.status = WEXITSTATUS(*wait_status_);
  if (WIFSIGNALED(*wait_status_)) exit.signal = WTERMSIG(*wait_status_);
  exit.out = out();
  exit.err = err();
  return exit;
}

// Each call rereads the whole file, so it sees everything the child has written so far.
std::string Process::out() const { return read_file(dir_.path() / "stdout"); }
std::string Process::err() const { return read_file(dir_.path() / "stderr"); }

Exit run(const fs::path& binary, SpawnOptions options) {
  // The child is reaped by wait, so the temporary's destructor has nothing to kill.
  return Process(binary, std::move(options)).wait();
}

uint16_t free_port() {
  // Binding port 0 lets the kernel choose. The socket is closed before returning, so another
  // process may take the port, which is why RunningService retries.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port: " << std::strerror(errno);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

fs::path build_index(const fs::path& jsonl, const fs::path& out_dir,
                     bool with_index) {
  SpawnOptions options;
  if (with_index) options.args.push_back("--with-index");
  // A fixed creation time and one thread are always passed. The manifest path is returned even
  // when the build failed.
  options.args.insert(options.args.end(),
                      {"--created-at", "2026-01-02T03:04:05Z", "--threads", "1",
                       jsonl.string(), out_dir.string()});
  const Exit exit = run(index_build_binary(), options);
  EXPECT_EQ(exit.status, 0) << exit.err;
  return out_dir / "core-search-manifest.json";
}

RunningService::RunningService(
    const fs::path& manifest, const fs::path& overlay,
    const std::vector<std::pair<std::string, std::string>>& env, bool v6)
    : v6_(v6) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    SpawnOptions options;
    options.args = {"--search-manifest", manifest.string(), "--charger-overlay",
                    overlay.string(),    "--listen",        target()};
    options.env = env;
    // The parent's NO_COLOR was dropped by drops_from_env, so this is the only one the child sees,
    // and log lines stay free of color codes for exact matching.
    options.env.emplace_back("NO_COLOR", "1");
    process_ = std::make_unique<Process>(service_binary(), std::move(options));
    if (process_->wait_for_port(port_, v6_)) return;
    const Exit exit = process_->wait();
    // Only a lost port race is retried; any other startup failure is reported at once.
    if (exit.err.find("Address already in use") == std::string::npos) {
      ADD_FAILURE() << "the service did not start: status " << exit.status
                    << "\n"
                    << exit.err;
      return;
    }
  }
  ADD_FAILURE() << "no free port for the service";
}

std::string RunningService::target() const {
  return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

// Scans /proc/<pid>/fd for links such as "socket:[12345]" and keeps the inode between the
// 8-character prefix and the final ']'. It then looks in /proc/net/tcp and tcp6 for a row in state
// 0A (LISTEN) with one of those inodes. The local field "0100007F:1F90" yields hex port 1F90 =
// 8080.
uint16_t listening_port(Process& process) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  const std::string fd_dir = "/proc/" + std::to_string(process.pid()) + "/fd";
  while (std::chrono::steady_clock::now() < give_up && process.running()) {
    // The inodes of the process's sockets, then a listening entry of one of
    // them.
    std::vector<std::string> inodes;
    std::error_code ec;
    // The error_code overloads keep descriptors that close during the scan from throwing.
    for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
      const std::string link = fs::read_symlink(entry.path(), ec).string();
      if (link.starts_with("socket:["))
        inodes.push_back(link.substr(8, link.size() - 9));
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::istringstream lines(read_file(table));
      std::string line;
      std::getline(lines, line);  // heading
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid,
            timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >>
            retransmits >> uid >> timeout >> inode;
        if (state != "0A") continue;  // LISTEN
        for (const std::string& mine : inodes) {
          if (mine == inode)
            return static_cast<uint16_t>(
                std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        }
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  return 0;
}

void call_and_leave(
    uint16_t port, std::string_view path, std::string_view message,
    const std::vector<std::pair<std::string, std::string>>& extra,
    std::size_t body_bytes) {
  const std::string body = grpc_server::testing::grpc_frame(message);
  grpc_server::testing::RawHttp2Client client(port);
  // The whole frame is sent as a complete request; otherwise only its first body_bytes go out,
  // without ending the stream.
  if (body_bytes >= body.size()) {
    client.request(path, body, extra);
  } else {
    client.send(client.start(path, extra),
                std::string_view(body).substr(0, body_bytes), false);
  }
}

}  // namespace varnu_test
