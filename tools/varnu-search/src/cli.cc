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

enum class Kind { kPath, kText };

struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // shown as <VALUE_NAME>
  std::string_view env_var;
  std::string_view help;
  const char* default_value;  // nullptr: required
  Kind kind;
};

constexpr std::array<OptionDef, 3> kOptions = {{
    {"search-manifest", "SEARCH_MANIFEST", "VARNU_SEARCH_MANIFEST",
     "Path to `core-search-manifest.json`", nullptr, Kind::kPath},
    {"charger-overlay", "CHARGER_OVERLAY", "VARNU_SEARCH_CHARGER_OVERLAY",
     "Path to charger overlay JSON records file", nullptr, Kind::kPath},
    {"listen", "LISTEN", "VARNU_SEARCH_LISTEN", "Listen address",
     kDefaultListen, Kind::kText},
}};

constexpr std::string_view kProgramFallback = "varnu-search";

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
  return {&env.search_manifest, &env.charger_overlay, &env.listen};
}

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
  return out;
}

CliOutcome fail(const std::string& program, const std::string& problem) {
  CliOutcome outcome;
  outcome.exit_status = 2;
  outcome.err = "error: " + problem + "\n\n" + usage_line(program) +
                "\n\nFor more information, try '--help'.\n";
  return outcome;
}

// The reason `value` is refused for `def`, or "" when it is accepted.
std::string check_value(const OptionDef& def, const std::string& value) {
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
  return arg.size() > 1 && arg[0] == '-';
}

}  // namespace

CliEnv CliEnv::from_process() {
  const auto get = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return CliEnv{get("VARNU_SEARCH_MANIFEST"),
                get("VARNU_SEARCH_CHARGER_OVERLAY"),
                get("VARNU_SEARCH_LISTEN")};
}

CliOutcome parse_cli(const std::vector<std::string>& args, const CliEnv& env) {
  const std::string program = program_name(args);
  std::array<std::optional<std::string>, 3> given;
  bool options_ended = false;  // after "--" every argument is positional

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      return fail(program,
                  "unexpected argument '" + lossy_utf8(arg) + "' found");
    }
    if (arg[1] != '-') {
      if (arg == "-h") {
        CliOutcome outcome;
        outcome.out = help_text(program, env);
        return outcome;
      }
      return fail(program,
                  "unexpected argument '" + lossy_utf8(arg) + "' found");
    }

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
    std::size_t index = kOptions.size();
    for (std::size_t k = 0; k < kOptions.size(); ++k) {
      if (kOptions[k].name == name) index = k;
    }
    if (index == kOptions.size()) {
      const std::string shown =
          eq == std::string::npos ? arg : arg.substr(0, eq);
      return fail(program,
                  "unexpected argument '" + lossy_utf8(shown) + "' found");
    }
    const OptionDef& def = kOptions[index];
    if (given[index]) {
      return fail(program, "the argument '" + display_option(def) +
                               "' cannot be used multiple times");
    }
    std::string value;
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
  std::vector<const OptionDef*> missing;
  for (std::size_t k = 0; k < kOptions.size(); ++k) {
    if (given[k]) continue;
    const OptionDef& def = kOptions[k];
    if (*from_env[k]) {
      if (std::string problem = check_value(def, **from_env[k]);
          !problem.empty()) {
        return fail(program,
                    problem + " (from " + std::string(def.env_var) + ")");
      }
      given[k] = **from_env[k];
    } else if (def.default_value != nullptr) {
      given[k] = def.default_value;
    } else {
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
  outcome.cli = Cli{std::filesystem::path(*given[0]),
                    std::filesystem::path(*given[1]), std::move(*given[2])};
  return outcome;
}

namespace {

// A decimal number of 1 to `max_digits` digits, at most `max`. With
// `no_leading_zero`, "0" is the only number that may start with 0.
bool parse_decimal(std::string_view s, std::size_t max_digits, uint32_t max,
                   bool no_leading_zero, uint32_t& out) {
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
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  const std::string port_text = ":" + std::to_string(port);
  return is_v6 ? "[" + std::string(text) + "]" + port_text
               : std::string(text) + port_text;
}

routing_store::Result<ListenAddress> parse_listen_address(
    std::string_view text) {
  const routing_store::Error invalid("invalid socket address syntax");
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  ListenAddress address;
  uint32_t port = 0;
  if (!parse_decimal(text.substr(colon + 1), 5, 65535, false, port))
    return invalid;
  address.port = static_cast<uint16_t>(port);
  const std::string_view host = text.substr(0, colon);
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
