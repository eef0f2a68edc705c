/*
 * Turns a program's argument list and environment into a Cli of typed settings, or into help text,
 * or into an error with exit status 2. Each option is described once in one of five OptionDef
 * tables, and option_at maps a single flat index over all of them, so parse_cli keeps one string
 * slot per option. parse_cli first fills slots from the command line, validating each value with
 * check_value, then fills the rest from the environment or the default, and only then converts the
 * strings into paths, sizes, durations and addresses. That last step dereferences the parsers'
 * results without checks because every stored string has already passed check_value.
 */
#include "cli.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "routing_store/utf8.h"

namespace varnu_search {

namespace {

using routing_store::is_valid_utf8;
using routing_store::lossy_utf8;

// Selects the check check_value applies; kPath and kText get only the empty-value and UTF-8
// checks.
enum class Kind {
  kPath,
  kText,
  kBytes,
  kDuration,
  kCount,
  kAddress,
  kBool,
  kOrigins,
  kUrlTemplate
};

struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // shown as <VALUE_NAME>
  std::string_view env_var;
  std::string_view help;
  // For limits, operations and web options a null default means the option stays unset, since only
  // the first table's entries are ever reported missing.
  const char* default_value;  // nullptr: required
  Kind kind;
};

// The order of these three entries is relied on by env_values, CliEnv::from_process and the fixed
// indices 0, kChargerOverlay and 2 in parse_cli.
constexpr std::array<OptionDef, 3> kOptions = {{
    {"search-manifest", "SEARCH_MANIFEST", "VARNU_SEARCH_MANIFEST",
     "Path to `core-search-manifest.json`", nullptr, Kind::kPath},
    {"charger-overlay", "CHARGER_OVERLAY", "VARNU_SEARCH_CHARGER_OVERLAY",
     "Path to charger overlay JSON records file", nullptr, Kind::kPath},
    {"listen", "LISTEN", "VARNU_SEARCH_LISTEN", "Listen address",
     kDefaultListen, Kind::kText},
}};

// Limits on what one client may take; every one has a default.
constexpr std::array<OptionDef, kLimitOptionCount> kLimitOptions = {{
    {"connection-memory", "BYTES", "VARNU_SEARCH_CONNECTION_MEMORY",
     "Memory one connection may fill with headers, request bodies and unsent "
     "responses",
     "64MiB", Kind::kBytes},
    {"process-memory", "BYTES", "VARNU_SEARCH_PROCESS_MEMORY",
     "Memory all connections together may fill", "512MiB", Kind::kBytes},
    {"handshake-timeout", "DURATION", "VARNU_SEARCH_HANDSHAKE_TIMEOUT",
     "Time a new connection has to send its preface and SETTINGS (0: none)",
     "10s", Kind::kDuration},
    {"idle-timeout", "DURATION", "VARNU_SEARCH_IDLE_TIMEOUT",
     "Time a connection may stay without a call, or a write make no "
     "progress (0: none)",
     "5m", Kind::kDuration},
    {"max-connections", "COUNT", "VARNU_SEARCH_MAX_CONNECTIONS",
     "Connections served at once; more are closed on accept", "10000",
     Kind::kCount},
    {"descriptor-reserve", "COUNT", "VARNU_SEARCH_DESCRIPTOR_RESERVE",
     "File descriptors kept free for searches; connections are shed first",
     "128", Kind::kCount},
}};

// Operations: each off unless given (no default: not set at all).
constexpr std::array<OptionDef, kOperationOptionCount> kOperationOptions = {{
    {"metrics-listen", "ADDR", "VARNU_SEARCH_METRICS_LISTEN",
     "Serve Prometheus metrics at GET /metrics over HTTP/1.1 on this "
     "IP:port",
     nullptr, Kind::kAddress},
    {"drain-timeout", "DURATION", "VARNU_SEARCH_DRAIN_TIMEOUT",
     "On SIGTERM or SIGINT stop accepting, send GOAWAY, let calls in flight "
     "finish for at most this long, then exit 0 (unset: the signal ends the "
     "process at once)",
     nullptr, Kind::kDuration},
    {"reload-on-sighup", "BOOL", "VARNU_SEARCH_RELOAD_ON_SIGHUP",
     "On SIGHUP read the charger overlay again and replace the store if the "
     "file is valid",
     "false", Kind::kBool},
    {"access-log", "BOOL", "VARNU_SEARCH_ACCESS_LOG",
     "Log one line per call under the log target `access`", "false",
     Kind::kBool},
}};

// The compiled overlay, which stands in for --charger-overlay.
constexpr OptionDef kOverlayBinOption = {
    "charger-overlay-bin",
    "CHARGER_OVERLAY_BIN",
    "VARNU_SEARCH_CHARGER_OVERLAY_BIN",
    "Serve the charger stations from this compiled overlay (made by "
    "varnu-overlay-build) instead of reading --charger-overlay, which may "
    "then be left out; --reload-on-sighup maps it again",
    nullptr,
    Kind::kPath};

// The JSON port and its map page: each off unless given.
constexpr std::array<OptionDef, kWebOptionCount> kWebOptions = {{
    {"http-listen", "ADDR", "VARNU_SEARCH_HTTP_LISTEN",
     "Serve every unary method as JSON over HTTP/1.1, and the map page at /, "
     "on this IP:port",
     nullptr, Kind::kAddress},
    {"http-cors-origins", "ORIGINS", "VARNU_SEARCH_HTTP_CORS_ORIGINS",
     "Comma-separated origins (such as https://app.example) whose pages may "
     "call the JSON port, or * for any (unset: no CORS headers)",
     nullptr, Kind::kOrigins},
    {"map-tiles", "URL-TEMPLATE", "VARNU_SEARCH_MAP_TILES",
     "Tile layer of the map page, such as "
     "https://tile.example/{z}/{x}/{y}.png (unset: a coordinate grid, no "
     "request to another host)",
     nullptr, Kind::kUrlTemplate},
}};

constexpr std::size_t kChargerOverlay = 1;  // in kOptions
// Flat indices over all five tables in the order option_at walks them: base options from 0, then
// limits, operations, the compiled overlay at kOverlayBin and the web options last; kAllOptions is
// the total and doubles as the not-found marker in parse_cli.
constexpr std::size_t kFirstLimit = kOptions.size();
constexpr std::size_t kFirstOperation = kFirstLimit + kLimitOptions.size();
constexpr std::size_t kOverlayBin = kFirstOperation + kOperationOptions.size();
constexpr std::size_t kFirstWeb = kOverlayBin + 1;
constexpr std::size_t kAllOptions = kFirstWeb + kWebOptions.size();

// Expects an index below kAllOptions; anything from kFirstWeb on is read from kWebOptions.
const OptionDef& option_at(std::size_t index) {
  if (index < kFirstLimit) return kOptions[index];
  if (index < kFirstOperation) return kLimitOptions[index - kFirstLimit];
  if (index < kOverlayBin) return kOperationOptions[index - kFirstOperation];
  if (index == kOverlayBin) return kOverlayBinOption;
  return kWebOptions[index - kFirstWeb];
}

// "https://a.example,http://localhost:8080" or "*": the origins, each
// scheme://host[:port] without a path.
std::optional<std::vector<std::string>> parse_origins(std::string_view text) {
  // Only a lone "*" means any; a "*" inside a list fails the scheme check below.
  if (text == "*") return std::vector<std::string>{"*"};
  std::vector<std::string> origins;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view origin = text.substr(0, comma);
    while (!origin.empty() && origin.front() == ' ') origin.remove_prefix(1);
    while (!origin.empty() && origin.back() == ' ') origin.remove_suffix(1);
    std::string_view rest;
    if (origin.starts_with("https://")) {
      rest = origin.substr(8);
    } else if (origin.starts_with("http://")) {
      rest = origin.substr(7);
    } else {
      return std::nullopt;
    }
    if (rest.empty()) return std::nullopt;
    // Letters, digits, dots, hyphens, colons and brackets cover host names, IPv4, bracketed IPv6
    // and a port; a slash, and with it any path, is refused.
    for (char c : rest) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                      c == ':' || c == '[' || c == ']';
      if (!ok) return std::nullopt;
    }
    origins.emplace_back(origin);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return origins;
}

// An http or https URL with {z}, {x} and {y}, without quotes, spaces or
// control characters.
bool is_tile_template(std::string_view text) {
  if (!text.starts_with("https://") && !text.starts_with("http://"))
    return false;
  for (char c : text) {
    // Bytes up to 0x20 are the controls and the space; the unsigned view lets bytes of 0x80 and
    // above, as in UTF-8, pass.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>')
      return false;
  }
  // The placeholders may appear anywhere, in any order, and more than once.
  return text.find("{z}") != std::string_view::npos &&
         text.find("{x}") != std::string_view::npos &&
         text.find("{y}") != std::string_view::npos;
}

constexpr std::string_view kProgramFallback = "varnu-search";

// Uses the last path component of args[0]; an empty result, as when args[0] ends in "/", or
// invalid UTF-8 falls back to kProgramFallback.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return std::string(kProgramFallback);
  const std::string& arg0 = args[0];
  const std::size_t slash = arg0.rfind('/');
  std::string name = slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
  if (name.empty() || !is_valid_utf8(name))
    return std::string(kProgramFallback);
  return name;
}

// "--search-manifest <SEARCH_MANIFEST>"
std::string display_option(const OptionDef& def) {
  return "--" + std::string(def.name) + " <" + std::string(def.value_name) +
         ">";
}

// Lists only options without a default, which in kOptions are the manifest and the overlay; listen
// has a default and is left out.
std::string usage_line(const std::string& program) {
  std::string line = "Usage: " + program + " [OPTIONS]";
  for (const OptionDef& def : kOptions) {
    if (def.default_value == nullptr) line += " " + display_option(def);
  }
  return line;
}

// The environment's value for each option, in the order of kOptions.
std::array<const std::optional<std::string>*, kOptions.size()> env_values(
    const CliEnv& env) {
  // Pointers into env, valid only as long as env lives; the order must match kOptions, since
  // help_text and parse_cli index this array with kOptions indices.
  return {&env.search_manifest, &env.charger_overlay, &env.listen};
}

// Builds five blocks: the base options with --help, the limits, the operations, the compiled
// overlay and the web options. Within a block each left column is padded to the widest one plus
// two spaces, so a left column of 30 characters beside a widest of 34 gets 6 spaces. Environment
// values pass through lossy_utf8 and show as empty when unset.
std::string help_text(const std::string& program, const CliEnv& env) {
  const auto from_env = env_values(env);
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    const OptionDef& def = kOptions[i];
    std::string text = std::string(def.help) +
                       " [env: " + std::string(def.env_var) + "=" +
                       lossy_utf8(from_env[i]->value_or("")) + "]";
    if (def.default_value != nullptr)
      text += " [default: " + std::string(def.default_value) + "]";
    rows.emplace_back("      " + display_option(def), std::move(text));
  }
  rows.emplace_back("  -h, --help", "Print help");
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out = usage_line(program) + "\n\nOptions:\n";
  for (const auto& [left, right] : rows) {
    out += left;
    out.append(width - left.size() + 2, ' ');
    out += right + "\n";
  }
  // The limits, in a block of their own below.
  rows.clear();
  width = 0;
  for (std::size_t i = 0; i < kLimitOptions.size(); ++i) {
    const OptionDef& def = kLimitOptions[i];
    // Appends default_value without a null check, which holds because every limit has a default.
    rows.emplace_back("      " + display_option(def),
                      std::string(def.help) +
                          " [env: " + std::string(def.env_var) + "=" +
                          lossy_utf8(env.limits[i].value_or("")) +
                          "] [default: " + def.default_value + "]");
    width = std::max(width, rows.back().first.size());
  }
  out +=
      "\nLimits (sizes in bytes or with K, KiB, M, MiB, G, GiB; durations "
      "in seconds or with ms, s, m):\n";
  for (const auto& [left, right] : rows) {
    out += left;
    out.append(width - left.size() + 2, ' ');
    out += right + "\n";
  }
  // Operations, in a block of their own after the limits.
  rows.clear();
  width = 0;
  for (std::size_t i = 0; i < kOperationOptions.size(); ++i) {
    const OptionDef& def = kOperationOptions[i];
    std::string text = std::string(def.help) +
                       " [env: " + std::string(def.env_var) + "=" +
                       lossy_utf8(env.operations[i].value_or("")) + "]";
    if (def.default_value != nullptr)
      text += " [default: " + std::string(def.default_value) + "]";
    rows.emplace_back("      " + display_option(def), std::move(text));
    width = std::max(width, rows.back().first.size());
  }
  out += "\nOperations (each off unless given; BOOL is true or false):\n";
  for (const auto& [left, right] : rows) {
    out += left;
    out.append(width - left.size() + 2, ' ');
    out += right + "\n";
  }
  // The compiled overlay, after the operations.
  out += "\nCompiled charger overlay (off unless given):\n      " +
         display_option(kOverlayBinOption) + "  " +
         std::string(kOverlayBinOption.help) +
         " [env: " + std::string(kOverlayBinOption.env_var) + "=" +
         lossy_utf8(env.charger_overlay_bin.value_or("")) + "]\n";
  // The JSON port, in a block of its own, last.
  rows.clear();
  width = 0;
  for (std::size_t i = 0; i < kWebOptions.size(); ++i) {
    const OptionDef& def = kWebOptions[i];
    rows.emplace_back("      " + display_option(def),
                      std::string(def.help) +
                          " [env: " + std::string(def.env_var) + "=" +
                          lossy_utf8(env.web[i].value_or("")) + "]");
    width = std::max(width, rows.back().first.size());
  }
  out += "\nJSON over HTTP/1.1 and the map page (each off unless given):\n";
  for (const auto& [left, right] : rows) {
    out += left;
    out.append(width - left.size() + 2, ' ');
    out += right + "\n";
  }
  return out;
}

// Exit status 2, with the problem, the usage line and a pointer to --help in err; out stays empty
// and cli stays unset.
CliOutcome fail(const std::string& program, const std::string& problem) {
  CliOutcome outcome;
  outcome.exit_status = 2;
  outcome.err = "error: " + problem + "\n\n" + usage_line(program) +
                "\n\nFor more information, try '--help'.\n";
  return outcome;
}

// A decimal number of 1 to 19 digits followed by `unit` (possibly empty).
std::optional<uint64_t> number_with_unit(std::string_view text,
                                         std::string_view& unit) {
  // At most 19 digits keep the value below 10^19, under 2^64, so the loop cannot overflow. Leading
  // zeros count as digits, so "007" is 7; the unit is everything after the digits, and callers
  // compare it case-sensitively.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  if (digits == 0 || digits > 19) return std::nullopt;
  uint64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i)
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  unit = text.substr(digits);
  return value;
}

// "64MiB", "65536", "1G": a size in bytes, at least 1.
std::optional<uint64_t> parse_bytes(std::string_view text) {
  std::string_view unit;
  const std::optional<uint64_t> n = number_with_unit(text, unit);
  if (!n || *n == 0) return std::nullopt;
  // The unit becomes a power-of-two shift: "64MiB" is 64 << 20 = 67108864 bytes, and K and KiB
  // mean the same.
  int shift = 0;
  if (unit == "K" || unit == "KiB") {
    shift = 10;
  } else if (unit == "M" || unit == "MiB") {
    shift = 20;
  } else if (unit == "G" || unit == "GiB") {
    shift = 30;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  // Refuses values whose shift would push bits past 64 instead of letting them wrap.
  if (*n > (UINT64_MAX >> shift)) return std::nullopt;
  return *n << shift;
}

// "10", "10s", "500ms", "5m": a duration in milliseconds.
std::optional<uint64_t> parse_duration_ms(std::string_view text) {
  std::string_view unit;
  const std::optional<uint64_t> n = number_with_unit(text, unit);
  if (!n) return std::nullopt;
  uint64_t scale = 0;
  if (unit == "ms") {
    scale = 1;
  } else if (unit.empty() || unit == "s") {
    scale = 1000;
  } else if (unit == "m") {
    scale = 60000;
  } else {
    return std::nullopt;
  }
  // The bound is stricter than overflow needs: the product stays at most UINT64_MAX / 1000, so it
  // can still be multiplied by 1000 within 64 bits.
  if (*n > UINT64_MAX / scale / 1000) return std::nullopt;  // years: refused
  return *n * scale;
}

std::optional<uint64_t> parse_count(std::string_view text) {
  std::string_view unit;
  const std::optional<uint64_t> n = number_with_unit(text, unit);
  // Counts take no unit; leading zeros are allowed and 0 passes here.
  if (!n || !unit.empty()) return std::nullopt;
  return n;
}

// The reason `value` is refused for `def`, or "" when it is accepted.
std::string check_value(const OptionDef& def, const std::string& value) {
  // Every refusal quotes the value through lossy_utf8 and names the option as --name <VALUE_NAME>.
  const auto invalid = [&](std::string_view expected) {
    return "invalid value '" + lossy_utf8(value) + "' for '" +
           display_option(def) + "': " + std::string(expected);
  };
  switch (def.kind) {
    case Kind::kBytes:
      if (!parse_bytes(value))
        return invalid("expected a size of at least 1 byte, such as 64MiB");
      return "";
    case Kind::kDuration:
      if (!parse_duration_ms(value))
        return invalid("expected a duration such as 10s, 500ms or 5m");
      return "";
    case Kind::kCount:
      // Only max-connections refuses 0; descriptor-reserve may be 0.
      if (!parse_count(value) ||
          (def.name == "max-connections" && *parse_count(value) == 0))
        return invalid(def.name == "max-connections"
                           ? "expected a whole number of at least 1"
                           : "expected a whole number");
      return "";
    case Kind::kAddress:
      // The same parser builds the address later in parse_cli, so a value passing here converts
      // there without error.
      if (!parse_listen_address(value).ok())
        return invalid(
            "expected a literal IPv4:port or [IPv6]:port, such as "
            "127.0.0.1:9464");
      return "";
    case Kind::kBool:
      if (value != "true" && value != "false")
        return invalid("expected true or false");
      return "";
    case Kind::kOrigins:
      if (!parse_origins(value))
        return invalid(
            "expected * or comma-separated origins such as "
            "https://app.example,http://localhost:8080");
      return "";
    case Kind::kUrlTemplate:
      if (!is_tile_template(value))
        return invalid(
            "expected an http or https URL with {z}, {x} and {y}, such as "
            "https://tile.example/{z}/{x}/{y}.png");
      return "";
    case Kind::kPath:
    case Kind::kText:
      break;
  }
  // A path may otherwise be any nonempty byte string, while text such as --listen must be valid
  // UTF-8 and may be empty.
  if (def.kind == Kind::kPath && value.empty()) {
    return "a value is required for '" + display_option(def) +
           "' but none was supplied";
  }
  if (def.kind == Kind::kText && !is_valid_utf8(value)) {
    return "invalid UTF-8 in the value '" + lossy_utf8(value) + "' for '" +
           display_option(def) + "'";
  }
  return "";
}

// True iff `arg`, following an option that wants a value, is an option itself
// rather than that value. A lone "-" is a value.
bool looks_like_option(const std::string& arg) {
  // So "--listen -" takes "-" as its value, while "--listen -x" stops with a missing value; a
  // value starting with "-" must use the "=" form.
  return arg.size() > 1 && arg[0] == '-';
}

}  // namespace

CliEnv CliEnv::from_process() {
  // A variable that is set but empty becomes an empty string, not nullopt, so it still overrides
  // the default and is checked.
  const auto get = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // Positional initialisation follows the kOptions order.
  CliEnv env{get("VARNU_SEARCH_MANIFEST"), get("VARNU_SEARCH_CHARGER_OVERLAY"),
             get("VARNU_SEARCH_LISTEN")};
  for (std::size_t i = 0; i < kLimitOptions.size(); ++i) {
    env.limits[i] = get(std::string(kLimitOptions[i].env_var).c_str());
  }
  for (std::size_t i = 0; i < kOperationOptions.size(); ++i) {
    env.operations[i] = get(std::string(kOperationOptions[i].env_var).c_str());
  }
  env.charger_overlay_bin = get(std::string(kOverlayBinOption.env_var).c_str());
  for (std::size_t i = 0; i < kWebOptions.size(); ++i) {
    env.web[i] = get(std::string(kWebOptions[i].env_var).c_str());
  }
  return env;
}

CliOutcome parse_cli(const std::vector<std::string>& args, const CliEnv& env) {
  const std::string program = program_name(args);
  std::array<std::optional<std::string>, kAllOptions> given;
  bool options_ended = false;  // after "--" every argument is positional

  // args[0] is the program and is skipped. Arguments are handled left to right and the first
  // problem ends parsing, so a --help after a bad argument is never reached.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" no argument is accepted, since the program takes no positional ones; a second
    // "--" is refused as well.
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    // Also refuses a lone "-" and anything not starting with "-".
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      return fail(program,
                  "unexpected argument '" + lossy_utf8(arg) + "' found");
    }
    // Of the single-dash forms only "-h" exists; "-hx" or "-x" is refused.
    if (arg[1] != '-') {
      if (arg == "-h") {
        CliOutcome outcome;
        outcome.out = help_text(program, env);
        return outcome;
      }
      return fail(program,
                  "unexpected argument '" + lossy_utf8(arg) + "' found");
    }

    // Splits at the first "=", so "--listen=a=b" has the name "listen" and the value "a=b".
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(
        2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (name == "help") {
      if (eq != std::string::npos) {
        return fail(program, "unexpected value '" +
                                 lossy_utf8(arg.substr(eq + 1)) +
                                 "' for '--help' found; no more were expected");
      }
      CliOutcome outcome;
      outcome.out = help_text(program, env);
      return outcome;
    }
    std::size_t index = kAllOptions;
    // Names must match exactly, so "--charger-overlay" never selects charger-overlay-bin and
    // abbreviations are refused.
    for (std::size_t k = 0; k < kAllOptions; ++k) {
      if (option_at(k).name == name) index = k;
    }
    if (index == kAllOptions) {
      // The error shows only the part before "=", keeping the value out of it.
      const std::string shown =
          eq == std::string::npos ? arg : arg.substr(0, eq);
      return fail(program,
                  "unexpected argument '" + lossy_utf8(shown) + "' found");
    }
    const OptionDef& def = option_at(index);
    // Only repeats on the command line are refused; the environment is consulted later, and only
    // for options not given here.
    if (given[index]) {
      return fail(program, "the argument '" + display_option(def) +
                               "' cannot be used multiple times");
    }
    std::string value;
    // With "=" the value may be empty or start with "-"; otherwise the next argument is consumed
    // and i moves past it.
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      value = args[++i];
    } else {
      return fail(program, "a value is required for '" + display_option(def) +
                               "' but none was supplied");
    }
    if (std::string problem = check_value(def, value); !problem.empty()) {
      return fail(program, problem);
    }
    given[index] = std::move(value);
  }

  // Fall back on the environment, then on the default.
  const auto from_env = env_values(env);
  // With a compiled overlay, the JSON one may be left out.
  const bool overlay_bin = given[kOverlayBin] || env.charger_overlay_bin;
  // Collected rather than failing at once, so one error lists every missing required option.
  std::vector<const OptionDef*> missing;
  for (std::size_t k = 0; k < kAllOptions; ++k) {
    if (given[k]) continue;
    const OptionDef& def = option_at(k);
    // Each flat index maps to its table's slot in CliEnv, mirroring option_at.
    const std::optional<std::string>& env_value =
        k < kFirstLimit       ? *from_env[k]
        : k < kFirstOperation ? env.limits[k - kFirstLimit]
        : k < kOverlayBin     ? env.operations[k - kFirstOperation]
        : k == kOverlayBin    ? env.charger_overlay_bin
                              : env.web[k - kFirstWeb];
    // Environment values get the same checks as command-line ones, and the error names the
    // variable, as in "... (from VARNU_SEARCH_IDLE_TIMEOUT)".
    if (env_value) {
      if (std::string problem = check_value(def, *env_value);
          !problem.empty()) {
        return fail(program,
                    problem + " (from " + std::string(def.env_var) + ")");
      }
      given[k] = *env_value;
    } else if (def.default_value != nullptr) {
      given[k] = def.default_value;
    } else if (k < kFirstLimit && !(k == kChargerOverlay && overlay_bin)) {
      missing.push_back(&def);
    }
  }
  if (!missing.empty()) {
    std::string problem = "the following required arguments were not provided:";
    for (const OptionDef* def : missing)
      problem += "\n  " + display_option(*def);
    return fail(program, problem);
  }

  CliOutcome outcome;
  // given[0] is present because the manifest is required, and given[2] because listen has a
  // default; a missing charger overlay becomes an empty path.
  outcome.cli = Cli{std::filesystem::path(*given[0]),
                    std::filesystem::path(given[kChargerOverlay].value_or("")),
                    std::move(*given[2])};
  grpc_server::Limits& limits = outcome.cli->limits;
  const std::size_t first = kOptions.size();
  // The dereferences below cannot fail: every limit has a default and every stored string passed
  // check_value.
  limits.connection_memory =
      static_cast<std::size_t>(*parse_bytes(*given[first]));
  limits.process_memory =
      static_cast<std::size_t>(*parse_bytes(*given[first + 1]));
  limits.handshake_timeout =
      std::chrono::milliseconds(*parse_duration_ms(*given[first + 2]));
  limits.idle_timeout =
      std::chrono::milliseconds(*parse_duration_ms(*given[first + 3]));
  limits.max_connections =
      static_cast<std::size_t>(*parse_count(*given[first + 4]));
  limits.descriptor_reserve =
      static_cast<std::size_t>(*parse_count(*given[first + 5]));
  Cli& cli = *outcome.cli;
  // Operations and web options without a default stay unset in Cli; the two booleans always have a
  // value because their default is "false".
  if (const auto& v = given[kFirstOperation]) {
    cli.metrics_listen = parse_listen_address(*v).value();
  }
  if (const auto& v = given[kFirstOperation + 1]) {
    cli.drain_timeout = std::chrono::milliseconds(*parse_duration_ms(*v));
  }
  // Only the exact text "true" turns these on, matching the two spellings check_value accepts.
  cli.reload_on_sighup = *given[kFirstOperation + 2] == "true";
  cli.access_log = *given[kFirstOperation + 3] == "true";
  if (given[kOverlayBin])
    cli.charger_overlay_bin = std::filesystem::path(*given[kOverlayBin]);
  if (const auto& v = given[kFirstWeb]) {
    cli.http_listen = parse_listen_address(*v).value();
  }
  if (const auto& v = given[kFirstWeb + 1]) {
    cli.http_cors_origins = *parse_origins(*v);
  }
  if (const auto& v = given[kFirstWeb + 2]) cli.map_tiles = *v;
  return outcome;
}

namespace {

// A decimal number of 1 to `max_digits` digits, at most `max`. With
// `no_leading_zero`, "0" is the only number that may start with 0.
bool parse_decimal(std::string_view s, std::size_t max_digits, uint32_t max,
                   bool no_leading_zero, uint32_t& out) {
  // The digit limit bounds the loop, so with 5 digits the value stays below 100000 and cannot
  // overflow uint32_t. On failure out is left unchanged.
  if (s.empty() || s.size() > max_digits) return false;
  if (no_leading_zero && s.size() > 1 && s[0] == '0') return false;
  uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

}  // namespace

std::string ListenAddress::to_string() const {
  // Zero-filled and sized for the longest IPv6 text, so inet_ntop has room for either family.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  const std::string port_text = ":" + std::to_string(port);
  return is_v6 ? "[" + std::string(text) + "]" + port_text
               : std::string(text) + port_text;
}

routing_store::Result<ListenAddress> parse_listen_address(
    std::string_view text) {
  const routing_store::Error invalid("invalid socket address syntax");
  // The last colon separates the port, so colons inside an IPv6 address stay in the host; an
  // unbracketed "::1:80" leaves the host "::1", which the IPv4 parse below refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  ListenAddress address;
  uint32_t port = 0;
  // Ports 0 to 65535 with up to five digits; leading zeros are allowed here, so "080" is port 80,
  // and an empty port is refused.
  if (!parse_decimal(text.substr(colon + 1), 5, 65535, false, port))
    return invalid;
  address.port = static_cast<uint16_t>(port);
  const std::string_view host = text.substr(0, colon);
  // Brackets mark IPv6; the text between them goes to inet_pton, which accepts only literal
  // addresses, never host names.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    if (inner.empty() ||
        inet_pton(AF_INET6, inner.c_str(), address.bytes.data()) != 1)
      return invalid;
    address.is_v6 = true;
    return address;
  }
  // Dotted decimal, four parts, no leading zeros. inet_pton stops at a NUL,
  // and the whole host must be the address.
  const std::string v4(host);
  if (v4.find('\0') != std::string::npos ||
      inet_pton(AF_INET, v4.c_str(), address.bytes.data()) != 1)
    return invalid;
  return address;
}

}  // namespace varnu_search
