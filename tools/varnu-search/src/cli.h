#pragma once

// The command line of varnu-search: three long options, each with an
// environment variable as fallback, plus -h/--help, and the limits that keep
// one client from taking the host (listed apart in the help). The parser is
// written by hand so that its order of checks and its reports are exactly ours.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grpc_server/limits.h"
#include "routing_store/error.h"

namespace varnu_search {

inline constexpr char kDefaultListen[] = "0.0.0.0:50053";

// A listen address: a literal IP address and a port. Host names are not
// resolved.
struct ListenAddress {
  bool is_v6 = false;
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for IPv4
  uint16_t port = 0;

  // "1.2.3.4:50053", or "[::1]:50053" for IPv6.
  std::string to_string() const;
};

// The options record. Paths are kept as the bytes the operating system gave
// (never empty); `listen` is UTF-8 text, possibly empty, parsed by start-up.
struct Cli {
  std::filesystem::path search_manifest;
  std::filesystem::path charger_overlay;
  std::string listen;
  // What one client may take of the server; each option is optional.
  grpc_server::Limits limits{};
  // Operations, each off unless given.
  // Where to serve Prometheus metrics over HTTP/1.1.
  std::optional<ListenAddress> metrics_listen{};
  // With a value, SIGTERM and SIGINT drain the server for at most this long
  // and the process exits 0; without, they end it at once.
  std::optional<std::chrono::milliseconds> drain_timeout{};
  // SIGHUP loads the charger overlay again.
  bool reload_on_sighup = false;
  // One log line per call under the target "access".
  bool access_log = false;
  // A compiled charger overlay, served instead of `charger_overlay` (which
  // is then empty when it was not given).
  std::optional<std::filesystem::path> charger_overlay_bin{};
  // The JSON port, each off unless given.
  // Where to serve the unary methods as JSON over HTTP/1.1, and the map page.
  std::optional<ListenAddress> http_listen{};
  // Origins whose pages may call the JSON port ("*": any); none: no CORS.
  std::vector<std::string> http_cors_origins{};
  // The map page's tile layer: a URL template with {z}, {x} and {y}; empty:
  // a coordinate grid only.
  std::string map_tiles{};
};

// The limit options, in the order of CliEnv::limits.
inline constexpr std::size_t kLimitOptionCount = 6;
// The operations options, in the order of CliEnv::operations.
inline constexpr std::size_t kOperationOptionCount = 4;
// The JSON port's options, in the order of CliEnv::web.
inline constexpr std::size_t kWebOptionCount = 3;

// The three environment variables as read once, before parsing. An unset
// variable is nullopt; a variable set to "" is an empty string.
struct CliEnv {
  std::optional<std::string> search_manifest;  // VARNU_SEARCH_MANIFEST
  std::optional<std::string> charger_overlay;  // VARNU_SEARCH_CHARGER_OVERLAY
  std::optional<std::string> listen;           // VARNU_SEARCH_LISTEN
  // VARNU_SEARCH_CONNECTION_MEMORY, VARNU_SEARCH_PROCESS_MEMORY,
  // VARNU_SEARCH_HANDSHAKE_TIMEOUT, VARNU_SEARCH_IDLE_TIMEOUT,
  // VARNU_SEARCH_MAX_CONNECTIONS, VARNU_SEARCH_DESCRIPTOR_RESERVE
  std::array<std::optional<std::string>, kLimitOptionCount> limits{};
  // VARNU_SEARCH_METRICS_LISTEN, VARNU_SEARCH_DRAIN_TIMEOUT,
  // VARNU_SEARCH_RELOAD_ON_SIGHUP, VARNU_SEARCH_ACCESS_LOG
  std::array<std::optional<std::string>, kOperationOptionCount> operations{};
  std::optional<std::string> charger_overlay_bin{};  // ..._CHARGER_OVERLAY_BIN
  // VARNU_SEARCH_HTTP_LISTEN, VARNU_SEARCH_HTTP_CORS_ORIGINS,
  // VARNU_SEARCH_MAP_TILES
  std::array<std::optional<std::string>, kWebOptionCount> web{};

  static CliEnv from_process();
};

// What parsing decided: a Cli, or the end of the process with `exit_status`
// (0 for help, 2 for a rejected command line) after `out` has been written to
// standard output and `err` to standard error.
struct CliOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Parses `args` (args[0] is the program as invoked; it may be absent) with
// `env`. Reads arguments left to right and stops at the first of help or an
// error; required options are checked after the whole line.
CliOutcome parse_cli(const std::vector<std::string>& args, const CliEnv& env);

// Parses "a.b.c.d:port" (dotted decimal, no leading zeros) or "[ipv6]:port",
// port 0 to 65535 in decimal. Error: "invalid socket address syntax".
routing_store::Result<ListenAddress> parse_listen_address(
    std::string_view text);

}  // namespace varnu_search
