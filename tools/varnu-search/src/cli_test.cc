/*
 * Checks parse_cli and parse_listen_address by feeding in argument vectors and CliEnv records and
 * comparing the whole CliOutcome: the parsed Cli fields, the exit status and the exact text sent
 * to standard output and standard error. A local helper prepends argument zero, so each case lists
 * only options, and most tables run under SCOPED_TRACE so a failure names its case. The tests pin
 * four things. The command line beats the environment, which beats the default. Arguments are read
 * left to right and the first problem wins. Help blocks come in the order options, Limits,
 * Operations, Compiled charger overlay, then JSON over HTTP/1.1. Every rejection has the shape
 * "error: ", problem, blank line, usage line, hint.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace varnu_search {
namespace {

// The usage line that follows the problem in every rejection and opens the help. Its program name
// is the last component of argument zero, which is "varnu-search" for the path that parse()
// prepends.
const std::string kUsage =
    "Usage: varnu-search [OPTIONS] --search-manifest <SEARCH_MANIFEST> "
    "--charger-overlay "
    "<CHARGER_OVERLAY>";

// Wraps parse_cli so that cases hold only options. args is taken by value because insert changes
// it, and env defaults to every variable unset.
CliOutcome parse(std::vector<std::string> args, const CliEnv& env = {}) {
  args.insert(args.begin(), "/usr/local/bin/varnu-search");
  return parse_cli(args, env);
}

// Each Case gives args, an env in the field order manifest, overlay, listen, and the Cli wanted.
// Only the first three Cli fields are compared.
TEST(CliTest, ValuesFromArgumentsEnvironmentAndDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    CliEnv env;
    Cli want;
  };
  // Only the first '=' splits name from value, so "c=d.json" survives whole. Precedence is per
  // option: in "command line wins" the overlay still comes from the environment. A lone "-" after
  // an option is its value, and a final "--" with nothing after it is accepted.
  const Case cases[] = {
      {"next argument",
       {"--search-manifest", "m.json", "--charger-overlay", "c.json",
        "--listen", "[::1]:1"},
       {},
       {"m.json", "c.json", "[::1]:1"}},
      {"joined by =",
       {"--listen=1.2.3.4:5", "--charger-overlay=c=d.json",
        "--search-manifest=m"},
       {},
       {"m", "c=d.json", "1.2.3.4:5"}},
      {"default listen",
       {"--search-manifest", "m", "--charger-overlay", "c"},
       {},
       {"m", "c", "0.0.0.0:50053"}},
      {"environment only",
       {},
       {"em", "ec", "127.0.0.1:7"},
       {"em", "ec", "127.0.0.1:7"}},
      {"command line wins",
       {"--search-manifest", "m", "--listen", "1.1.1.1:1"},
       {"em", "ec", "2.2.2.2:2"},
       {"m", "ec", "1.1.1.1:1"}},
      // listen may be empty here; start-up rejects it after loading.
      {"empty listen from env", {}, {"m", "c", ""}, {"m", "c", ""}},
      {"empty listen joined",
       {"--listen=", "--search-manifest=m", "--charger-overlay=c"},
       {},
       {"m", "c", ""}},
      {"lone dash is a value",
       {"--search-manifest", "-", "--charger-overlay", "c"},
       {},
       {"-", "c", "0.0.0.0:50053"}},
      {"non-UTF-8 path bytes kept",
       {"--search-manifest", "a\xff.json", "--charger-overlay", "c"},
       {},
       {"a\xff.json", "c", "0.0.0.0:50053"}},
      {"trailing double dash",
       {"--search-manifest=m", "--charger-overlay=c", "--"},
       {},
       {"m", "c", "0.0.0.0:50053"}},
  };
  // Every case must parse cleanly; the ASSERT stops a case before got.cli is dereferenced, and the
  // streamed err shows why it failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliOutcome got = parse(c.args, c.env);
    ASSERT_TRUE(got.cli) << got.err;
    // Paths are compared through native(), so the raw bytes, including the 0xff byte in one case,
    // must match exactly.
    EXPECT_EQ(got.cli->search_manifest.native(),
              c.want.search_manifest.native());
    EXPECT_EQ(got.cli->charger_overlay.native(),
              c.want.charger_overlay.native());
    EXPECT_EQ(got.cli->listen, c.want.listen);
    // A successful parse writes nothing to either stream.
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
  }
}

// Each problem is only the text after "error: "; the loop rebuilds the rest of the report around
// it.
TEST(CliTest, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    CliEnv env;
    std::string problem;  // the text after "error: "
  };
  // Both required paths come from the environment, so a case fails only through its own arguments;
  // listen stays unset.
  const CliEnv full_env{"m", "c", std::nullopt};
  // Missing required options are listed together, one per line, indented two spaces. An argument
  // that looks like an option is never taken as a value. An empty value, joined or separate,
  // counts as none, and an environment source adds "(from VAR)". Repeats are caught across both
  // spellings. Unknown names are echoed without their "=value", matched case-sensitively and never
  // by prefix. After "--", even "--help" is unexpected. Invalid UTF-8 in listen is rejected and
  // echoed with the bad bytes replaced, while paths keep theirs.
  const Case cases[] = {
      {{},
       {},
       "the following required arguments were not provided:\n  "
       "--search-manifest <SEARCH_MANIFEST>\n"
       "  --charger-overlay <CHARGER_OVERLAY>"},
      {{"--search-manifest", "m"},
       {},
       "the following required arguments were not provided:\n  "
       "--charger-overlay <CHARGER_OVERLAY>"},
      {{"--search-manifest"},
       full_env,
       "a value is required for '--search-manifest <SEARCH_MANIFEST>' but none "
       "was supplied"},
      {{"--search-manifest", "--listen", "x"},
       full_env,
       "a value is required for '--search-manifest <SEARCH_MANIFEST>' but none "
       "was supplied"},
      {{"--charger-overlay="},
       full_env,
       "a value is required for '--charger-overlay <CHARGER_OVERLAY>' but none "
       "was supplied"},
      {{"--charger-overlay", ""},
       full_env,
       "a value is required for '--charger-overlay <CHARGER_OVERLAY>' but none "
       "was supplied"},
      {{},
       {"", "c", std::nullopt},
       "a value is required for '--search-manifest <SEARCH_MANIFEST>' but none "
       "was supplied (from "
       "VARNU_SEARCH_MANIFEST)"},
      {{"--listen", "a", "--listen=a"},
       full_env,
       "the argument '--listen <LISTEN>' cannot be used multiple times"},
      {{"--search-manifest=x", "--search-manifest", "x"},
       full_env,
       "the argument '--search-manifest <SEARCH_MANIFEST>' cannot be used "
       "multiple times"},
      {{"--verbose"}, full_env, "unexpected argument '--verbose' found"},
      {{"--listen-address=1"},
       full_env,
       "unexpected argument '--listen-address' found"},
      {{"--Listen", "x"}, full_env, "unexpected argument '--Listen' found"},
      {{"-v"}, full_env, "unexpected argument '-v' found"},
      {{"extra"}, full_env, "unexpected argument 'extra' found"},
      {{"-"}, full_env, "unexpected argument '-' found"},
      {{"--", "--help"}, full_env, "unexpected argument '--help' found"},
      {{"--help=yes"},
       full_env,
       "unexpected value 'yes' for '--help' found; no more were expected"},
      {{"--listen", "\xc3(:1"},
       full_env,
       "invalid UTF-8 in the value '\xef\xbf\xbd(:1' for '--listen <LISTEN>'"},
      {{},
       {"m", "c", "\xff"},
       "invalid UTF-8 in the value '\xef\xbf\xbd' for '--listen <LISTEN>' "
       "(from VARNU_SEARCH_LISTEN)"},
      // Arguments are read left to right: the first problem is the one
      // reported.
      {{"--bogus", "--help"}, full_env, "unexpected argument '--bogus' found"},
      {{"--listen", "a", "--listen", "b", "--bogus"},
       full_env,
       "the argument '--listen <LISTEN>' cannot be used multiple times"},
  };
  // Every case must fail the same way, whatever it got wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    CliOutcome got = parse(c.args, c.env);
    EXPECT_FALSE(got.cli);
    // Every rejection exits 2 and writes only to standard error.
    EXPECT_EQ(got.exit_status, 2);
    EXPECT_EQ(got.out, "");
    // The whole report is compared, so any change to its wording, blank lines or final newline
    // breaks every case.
    EXPECT_EQ(got.err, "error: " + c.problem + "\n\n" + kUsage +
                           "\n\nFor more information, try '--help'.\n");
  }
}

// In the third argument list, "--help" comes after "--listen x" and before "--bogus". Help is
// reached first and ends parsing, so "--bogus" and the missing manifest are never reported.
TEST(CliTest, HelpListsEveryOptionWithItsEnvironmentValue) {
  // Help wins over problems that come after it and over missing required
  // options.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"},
        {"-h"},
        {"--listen", "x", "--help", "--bogus"}}) {
    // Only the overlay variable is set. Help shows its value after "=", while unset variables show
    // nothing after "=".
    CliOutcome got =
        parse(args, CliEnv{std::nullopt, "/srv/ev.json", std::nullopt});
    EXPECT_FALSE(got.cli);
    // Help exits 0 and writes to standard output only.
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.err, "");
    // The limits follow in a block of their own, after the options.
    EXPECT_EQ(got.out.substr(0, got.out.find("\nLimits")),
              kUsage +
                  "\n\nOptions:\n"
                  "      --search-manifest <SEARCH_MANIFEST>  Path to "
                  "`core-search-manifest.json` "
                  "[env: VARNU_SEARCH_MANIFEST=]\n"
                  "      --charger-overlay <CHARGER_OVERLAY>  Path to charger "
                  "overlay JSON records file "
                  "[env: VARNU_SEARCH_CHARGER_OVERLAY=/srv/ev.json]\n"
                  "      --listen <LISTEN>                    Listen address "
                  "[env: VARNU_SEARCH_LISTEN=] "
                  "[default: 0.0.0.0:50053]\n"
                  "  -h, --help                               Print help\n");
    // Checks that the limits block exists and that its descriptions are aligned to a column of
    // their own.
    EXPECT_NE(got.out.find("\n      --idle-timeout <DURATION>       Time a "),
              std::string::npos)
        << got.out;
  }
}

// Limits have defaults, take sizes and durations with units, and follow the same precedence as the
// paths.
TEST(CliTest, LimitsComeFromArgumentsEnvironmentOrDefaults) {
  const std::vector<std::string> required = {"--search-manifest", "m",
                                             "--charger-overlay", "c"};
  CliOutcome defaults = parse(required);
  ASSERT_TRUE(defaults.cli);
  const grpc_server::Limits& d = defaults.cli->limits;
  // The defaults are 64u << 20 = 67108864 bytes per connection and 512 MiB for the process.
  EXPECT_EQ(d.connection_memory, 64u << 20);
  EXPECT_EQ(d.process_memory, 512u << 20);
  EXPECT_EQ(d.handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.idle_timeout, std::chrono::minutes(5));
  EXPECT_EQ(d.max_connections, 10000u);
  EXPECT_EQ(d.descriptor_reserve, 128u);

  std::vector<std::string> args = required;
  // "1KiB" gives 1024 bytes and a bare "G" gives 2 << 30, so both suffixes are binary. A bare "0"
  // is accepted for the idle timeout, unlike a zero size.
  for (const char* arg : {"--connection-memory=1KiB", "--process-memory", "2G",
                          "--handshake-timeout=250ms", "--idle-timeout", "0",
                          "--max-connections=3"}) {
    args.emplace_back(arg);
  }
  // Index order for env.limits: 0 connection memory, 1 process memory, 2 handshake, 3 idle, 4 max
  // connections, 5 descriptor reserve.
  CliEnv env;
  env.limits[1] = "1M";  // loses to the command line
  // Set only in the environment, so this value reaches the result.
  env.limits[5] = "7";   // descriptor reserve
  env.limits[3] = "9m";  // loses too
  CliOutcome given = parse(args, env);
  ASSERT_TRUE(given.cli) << given.err;
  const grpc_server::Limits& g = given.cli->limits;
  EXPECT_EQ(g.connection_memory, 1024u);
  EXPECT_EQ(g.process_memory, std::size_t{2} << 30);
  EXPECT_EQ(g.handshake_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(g.idle_timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(g.max_connections, 3u);
  EXPECT_EQ(g.descriptor_reserve, 7u);
}

// Sizes below 1 and an unaccepted "12TB" share one message. "5h" gets the duration message, a
// count of 0 is refused, and a repeated limit is a duplicate like any other option.
TEST(CliTest, BadLimitValuesAreRejected) {
  const struct {
    std::vector<std::string> args;
    CliEnv env;
    std::string problem;
  } cases[] = {
      {{"--connection-memory", "0"},
       {},
       "invalid value '0' for '--connection-memory <BYTES>': expected a size "
       "of at least 1 byte, such as 64MiB"},
      {{"--process-memory=12TB"},
       {},
       "invalid value '12TB' for '--process-memory <BYTES>': expected a size "
       "of at least 1 byte, such as 64MiB"},
      {{"--idle-timeout=5h"},
       {},
       "invalid value '5h' for '--idle-timeout <DURATION>': expected a "
       "duration such as 10s, 500ms or 5m"},
      {{"--max-connections=0"},
       {},
       "invalid value '0' for '--max-connections <COUNT>': expected a whole "
       "number of at least 1"},
      {{"--max-connections", "1", "--max-connections", "2"},
       {},
       "the argument '--max-connections <COUNT>' cannot be used multiple "
       "times"},
      {{},
       [] {
         // A variable set to "" is a given, invalid value rather than an unset one, so it is
         // reported with its source instead of falling back to the default.
         CliEnv env;
         env.limits[2] = "";
         return env;
       }(),
       "invalid value '' for '--handshake-timeout <DURATION>': expected a "
       "duration such as 10s, 500ms or 5m (from "
       "VARNU_SEARCH_HANDSHAKE_TIMEOUT)"},
  };
  for (const auto& c : cases) {
    // The required options come first, so each failure comes from the limit alone.
    std::vector<std::string> args = {"--search-manifest", "m",
                                     "--charger-overlay", "c"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliOutcome got = parse(args, c.env);
    // c.problem is streamed because this loop has no SCOPED_TRACE to name the case.
    EXPECT_FALSE(got.cli) << c.problem;
    EXPECT_EQ(got.exit_status, 2);
    EXPECT_EQ(got.err, "error: " + c.problem + "\n\n" + kUsage +
                           "\n\nFor more information, try '--help'.\n");
  }
}

// The four operation options start off and are then set from arguments and the environment, with
// the same precedence as the paths.
TEST(CliTest, OperationsAreOffUnlessGiven) {
  const std::vector<std::string> required = {"--search-manifest", "m",
                                             "--charger-overlay", "c"};
  CliOutcome defaults = parse(required);
  ASSERT_TRUE(defaults.cli);
  // Unset operations give empty optionals and false bools.
  EXPECT_FALSE(defaults.cli->metrics_listen);
  EXPECT_FALSE(defaults.cli->drain_timeout);
  EXPECT_FALSE(defaults.cli->reload_on_sighup);
  EXPECT_FALSE(defaults.cli->access_log);

  std::vector<std::string> args = required;
  // A drain timeout with no unit, "30", is read as 30 seconds (see the check on drain_timeout). A
  // BOOL takes its value from the next argument like any option.
  for (const char* arg : {"--metrics-listen=[::1]:9464", "--drain-timeout",
                          "30", "--access-log", "true"}) {
    args.emplace_back(arg);
  }
  CliEnv env;
  // Index order for env.operations: 0 metrics listen, 1 drain timeout, 2 reload on SIGHUP, 3
  // access log.
  env.operations[0] = "127.0.0.1:1";  // loses to the command line
  env.operations[2] = "true";         // reload on SIGHUP
  env.operations[3] = "false";        // loses too
  CliOutcome given = parse(args, env);
  ASSERT_TRUE(given.cli) << given.err;
  ASSERT_TRUE(given.cli->metrics_listen);
  // Text from to_string wraps IPv6 in brackets.
  EXPECT_EQ(given.cli->metrics_listen->to_string(), "[::1]:9464");
  EXPECT_EQ(given.cli->drain_timeout, std::chrono::seconds(30));
  EXPECT_TRUE(given.cli->reload_on_sighup);
  EXPECT_TRUE(given.cli->access_log);

  // Host names are refused because listen addresses must be literal. "yes" is not a BOOL, and a
  // BOOL option with no value is an error, not a flag.
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } bad[] = {
      {{"--metrics-listen", "localhost:9464"},
       "invalid value 'localhost:9464' for '--metrics-listen <ADDR>': "
       "expected a literal IPv4:port or [IPv6]:port, such as 127.0.0.1:9464"},
      {{"--drain-timeout=soon"},
       "invalid value 'soon' for '--drain-timeout <DURATION>': expected a "
       "duration such as 10s, 500ms or 5m"},
      {{"--access-log", "yes"},
       "invalid value 'yes' for '--access-log <BOOL>': expected true or "
       "false"},
      {{"--reload-on-sighup"},
       "a value is required for '--reload-on-sighup <BOOL>' but none was "
       "supplied"},
  };
  for (const auto& c : bad) {
    std::vector<std::string> bad_args = required;
    bad_args.insert(bad_args.end(), c.args.begin(), c.args.end());
    CliOutcome got = parse(bad_args);
    EXPECT_FALSE(got.cli) << c.problem;
    EXPECT_EQ(got.exit_status, 2);
    EXPECT_EQ(got.err, "error: " + c.problem + "\n\n" + kUsage +
                           "\n\nFor more information, try '--help'.\n");
  }
}

TEST(CliTest, HelpListsOperationsAfterLimits) {
  CliEnv env;
  // A drain timeout of "20s" in the environment must appear in the help as "=20s".
  env.operations[1] = "20s";
  const std::string out = parse({"--help"}, env).out;
  // The block is cut from its heading to the next heading, "\nCompiled charger overlay", so its
  // exact text is checked and it must follow the Limits block.
  const std::size_t block = out.find(
      "\nOperations (each off unless given; BOOL is true or false):\n");
  ASSERT_NE(block, std::string::npos) << out;
  EXPECT_GT(block, out.find("\nLimits"));
  const std::size_t after = out.find("\nCompiled charger overlay");
  ASSERT_GT(after, block) << out;
  EXPECT_EQ(out.substr(block, after - block),
            "\nOperations (each off unless given; BOOL is true or false):\n"
            "      --metrics-listen <ADDR>     Serve Prometheus metrics at "
            "GET /metrics over HTTP/1.1 on this IP:port "
            "[env: VARNU_SEARCH_METRICS_LISTEN=]\n"
            "      --drain-timeout <DURATION>  On SIGTERM or SIGINT stop "
            "accepting, send GOAWAY, let calls in flight finish for at most "
            "this long, then exit 0 (unset: the signal ends the process at "
            "once) [env: VARNU_SEARCH_DRAIN_TIMEOUT=20s]\n"
            "      --reload-on-sighup <BOOL>   On SIGHUP read the charger "
            "overlay again and replace the store if the file is valid "
            "[env: VARNU_SEARCH_RELOAD_ON_SIGHUP=] [default: false]\n"
            "      --access-log <BOOL>         Log one line per call under "
            "the log target `access` [env: VARNU_SEARCH_ACCESS_LOG=] "
            "[default: false]\n");
}

// A compiled overlay stands in for the JSON one, which may then be left
// out; without either, the report is the one of a missing --charger-overlay.
TEST(CliTest, CompiledOverlayStandsInForTheJsonOne) {
  // Without the compiled option, charger_overlay_bin stays empty.
  CliOutcome plain =
      parse({"--search-manifest", "m", "--charger-overlay", "c"});
  ASSERT_TRUE(plain.cli);
  EXPECT_FALSE(plain.cli->charger_overlay_bin);

  // The JSON overlay may be left out here; charger_overlay then stays an empty path.
  CliOutcome bin =
      parse({"--search-manifest", "m", "--charger-overlay-bin", "/srv/ev.bin"});
  ASSERT_TRUE(bin.cli) << bin.err;
  EXPECT_EQ(bin.cli->charger_overlay_bin, std::filesystem::path("/srv/ev.bin"));
  EXPECT_TRUE(bin.cli->charger_overlay.empty());

  CliEnv env;
  env.charger_overlay_bin = "/env/ev.bin";
  // From the environment alone, the compiled path still stands in for the JSON one.
  CliOutcome from_env = parse({"--search-manifest", "m"}, env);
  ASSERT_TRUE(from_env.cli) << from_env.err;
  EXPECT_EQ(from_env.cli->charger_overlay_bin,
            std::filesystem::path("/env/ev.bin"));
  // Both paths are kept side by side, and the command-line "b" beats "/env/ev.bin".
  CliOutcome both = parse({"--search-manifest", "m", "--charger-overlay", "c",
                           "--charger-overlay-bin=b"},
                          env);
  ASSERT_TRUE(both.cli) << both.err;
  EXPECT_EQ(both.cli->charger_overlay, std::filesystem::path("c"));
  EXPECT_EQ(both.cli->charger_overlay_bin, std::filesystem::path("b"));

  // With neither overlay, the report names only --charger-overlay. An empty compiled path is
  // refused like any other empty path.
  const struct {
    std::vector<std::string> args;
    CliEnv env;
    std::string problem;
  } bad[] = {
      {{"--search-manifest", "m"},
       {},
       "the following required arguments were not provided:\n"
       "  --charger-overlay <CHARGER_OVERLAY>"},
      {{"--search-manifest", "m", "--charger-overlay-bin="},
       {},
       "a value is required for '--charger-overlay-bin <CHARGER_OVERLAY_BIN>' "
       "but none was supplied"},
      {{"--search-manifest", "m"},
       [] {
         // Set but empty, so it is reported with "(from VARNU_SEARCH_CHARGER_OVERLAY_BIN)" rather
         // than ignored.
         CliEnv e;
         e.charger_overlay_bin = "";
         return e;
       }(),
       "a value is required for '--charger-overlay-bin <CHARGER_OVERLAY_BIN>' "
       "but none was supplied (from VARNU_SEARCH_CHARGER_OVERLAY_BIN)"},
  };
  for (const auto& c : bad) {
    CliOutcome got = parse(c.args, c.env);
    EXPECT_FALSE(got.cli) << c.problem;
    EXPECT_EQ(got.exit_status, 2);
    EXPECT_EQ(got.err, "error: " + c.problem + "\n\n" + kUsage +
                           "\n\nFor more information, try '--help'.\n");
  }

  // env still holds "/env/ev.bin", which the block must show. The block sits after Operations and
  // before the JSON port block.
  const std::string help = parse({"--help"}, env).out;
  const std::size_t block = help.find("\nCompiled charger overlay");
  ASSERT_NE(block, std::string::npos) << help;
  EXPECT_GT(block, help.find("\nOperations"));
  const std::size_t web = help.find("\nJSON over HTTP/1.1");
  ASSERT_GT(web, block) << help;
  EXPECT_EQ(help.substr(block, web - block),
            "\nCompiled charger overlay (off unless given):\n"
            "      --charger-overlay-bin <CHARGER_OVERLAY_BIN>  Serve the "
            "charger stations from this compiled overlay (made by "
            "varnu-overlay-build) instead of reading --charger-overlay, which "
            "may then be left out; --reload-on-sighup maps it again "
            "[env: VARNU_SEARCH_CHARGER_OVERLAY_BIN=/env/ev.bin]\n");
}

// The block is read to the end of the output, so nothing may follow it.
TEST(CliTest, HelpListsTheJsonPortLast) {
  CliEnv env;
  // Index order for env.web: 0 HTTP listen, 1 CORS origins, 2 map tiles.
  env.web[0] = "127.0.0.1:8080";
  const std::string out = parse({"--help"}, env).out;
  const std::size_t block = out.find("\nJSON over HTTP/1.1");
  ASSERT_NE(block, std::string::npos) << out;
  EXPECT_GT(block, out.find("\nOperations"));
  EXPECT_EQ(
      out.substr(block),
      "\nJSON over HTTP/1.1 and the map page (each off unless given):\n"
      "      --http-listen <ADDR>           Serve every unary method as "
      "JSON over HTTP/1.1, and the map page at /, on this IP:port "
      "[env: VARNU_SEARCH_HTTP_LISTEN=127.0.0.1:8080]\n"
      "      --http-cors-origins <ORIGINS>  Comma-separated origins "
      "(such as https://app.example) whose pages may call the JSON "
      "port, or * for any (unset: no CORS headers) "
      "[env: VARNU_SEARCH_HTTP_CORS_ORIGINS=]\n"
      "      --map-tiles <URL-TEMPLATE>     Tile layer of the map page, "
      "such as https://tile.example/{z}/{x}/{y}.png (unset: a coordinate "
      "grid, no request to another host) [env: VARNU_SEARCH_MAP_TILES=]\n");
}

TEST(CliTest, JsonPortOptions) {
  const std::vector<std::string> required = {"--search-manifest", "m",
                                             "--charger-overlay", "c"};
  CliOutcome defaults = parse(required);
  ASSERT_TRUE(defaults.cli);
  EXPECT_FALSE(defaults.cli->http_listen);
  // Unset JSON options give an empty optional, an empty list and an empty template.
  EXPECT_TRUE(defaults.cli->http_cors_origins.empty());
  EXPECT_EQ(defaults.cli->map_tiles, "");

  std::vector<std::string> args = required;
  // The origin list is split at commas, and the space after the comma is dropped, giving two
  // entries. A template may hold extra placeholders such as {s} as long as {z}, {x} and {y} are
  // present.
  for (const char* arg :
       {"--http-listen", "127.0.0.1:8080", "--http-cors-origins",
        "https://a.example, http://localhost:3000",
        "--map-tiles=https://{s}.tile.example/{z}/{x}/{y}.png"})
    args.emplace_back(arg);
  CliEnv env;
  env.web[0] = "127.0.0.1:1";  // loses to the command line
  CliOutcome given = parse(args, env);
  ASSERT_TRUE(given.cli) << given.err;
  EXPECT_EQ(given.cli->http_listen->to_string(), "127.0.0.1:8080");
  EXPECT_EQ(
      given.cli->http_cors_origins,
      (std::vector<std::string>{"https://a.example", "http://localhost:3000"}));
  EXPECT_EQ(given.cli->map_tiles, "https://{s}.tile.example/{z}/{x}/{y}.png");
  // A bare "*" becomes a list of one entry.
  CliEnv from_env;
  from_env.web[0] = "[::1]:8080";
  from_env.web[1] = "*";
  CliOutcome env_only = parse(required, from_env);
  ASSERT_TRUE(env_only.cli) << env_only.err;
  EXPECT_EQ(env_only.cli->http_listen->to_string(), "[::1]:8080");
  EXPECT_EQ(env_only.cli->http_cors_origins, std::vector<std::string>{"*"});

  // An origin with a path and a list with a trailing comma are refused. A template lacking {y} is
  // refused, and so is a non-http scheme that holds all three placeholders.
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } bad[] = {
      {{"--http-listen", "localhost:8080"},
       "invalid value 'localhost:8080' for '--http-listen <ADDR>': expected "
       "a literal IPv4:port or [IPv6]:port, such as 127.0.0.1:9464"},
      {{"--http-cors-origins", "https://a.example/path"},
       "invalid value 'https://a.example/path' for '--http-cors-origins "
       "<ORIGINS>': expected * or comma-separated origins such as "
       "https://app.example,http://localhost:8080"},
      {{"--http-cors-origins=a.example,"},
       "invalid value 'a.example,' for '--http-cors-origins <ORIGINS>': "
       "expected * or comma-separated origins such as "
       "https://app.example,http://localhost:8080"},
      {{"--map-tiles", "https://t.example/{z}/{x}.png"},
       "invalid value 'https://t.example/{z}/{x}.png' for '--map-tiles "
       "<URL-TEMPLATE>': expected an http or https URL with {z}, {x} and "
       "{y}, such as https://tile.example/{z}/{x}/{y}.png"},
      {{"--map-tiles", "javascript:{z}{x}{y}"},
       "invalid value 'javascript:{z}{x}{y}' for '--map-tiles "
       "<URL-TEMPLATE>': expected an http or https URL with {z}, {x} and "
       "{y}, such as https://tile.example/{z}/{x}/{y}.png"},
  };
  for (const auto& c : bad) {
    std::vector<std::string> bad_args = required;
    bad_args.insert(bad_args.end(), c.args.begin(), c.args.end());
    CliOutcome got = parse(bad_args);
    EXPECT_FALSE(got.cli) << c.problem;
    EXPECT_EQ(got.exit_status, 2);
    EXPECT_EQ(got.err, "error: " + c.problem + "\n\n" + kUsage +
                           "\n\nFor more information, try '--help'.\n");
  }
}

// The usage line names the last component of argument zero only when it is a non-empty, readable
// name. An unreadable byte elsewhere in the path does not matter. A trailing slash, a bad byte in
// the last component or no argument zero gives "varnu-search".
TEST(CliTest, ProgramNameIsLastComponentOfArgumentZero) {
  const struct {
    std::vector<std::string> args;
    std::string usage_start;
  } cases[] = {
      {{"./build/vs"}, "Usage: vs [OPTIONS]"},
      {{"varnu"}, "Usage: varnu [OPTIONS]"},
      {{"/opt/\xff/bin/vs"}, "Usage: vs [OPTIONS]"},
      {{"/opt/bin/v\xff"}, "Usage: varnu-search [OPTIONS]"},
      {{"/opt/bin/"}, "Usage: varnu-search [OPTIONS]"},
      {{}, "Usage: varnu-search [OPTIONS]"},
  };
  for (const auto& c : cases) {
    // Without the required options the report shows the usage line.
    CliOutcome got = parse_cli(c.args, {});
    EXPECT_NE(got.err.find("\n\n" + c.usage_start + " --search-manifest"),
              std::string::npos)
        << got.err;
  }
}

}  // namespace
}  // namespace varnu_search

namespace varnu_search {
namespace {

// Accepted addresses come back in canonical form. IPv6 is compressed and lower-cased, eight groups
// "0:...:1" become "::1", and mapped IPv4 keeps its dotted tail. Leading zeros are allowed in the
// port ("00080" gives 80) but not in IPv4 octets.
TEST(ListenAddressTest, LiteralAddressesOnly) {
  const struct {
    std::string_view text;
    // The rejected inputs include short, long, hex and zero-padded dotted forms, and ports that
    // are signed or above 65535. They also include an embedded NUL, kept in the view by its
    // explicit length of 11. Unbracketed IPv6, brackets with no port, IPv4 in brackets, a zone
    // suffix and stray spaces are refused too.
    const char* want;  // nullptr: "invalid socket address syntax"
  } cases[] = {
      {"0.0.0.0:50053", "0.0.0.0:50053"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:50053", "[::1]:50053"},
      {"[::]:1", "[::]:1"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[2001:DB8::A]:443", "[2001:db8::a]:443"},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
      {"1.2.3.4:00080", "1.2.3.4:80"},
      {"", nullptr},
      {"localhost:50053", nullptr},
      {"0.0.0.0", nullptr},
      {"0.0.0.0:", nullptr},
      {"0.0.0.0:65536", nullptr},
      {"0.0.0.0:-1", nullptr},
      {"0.0.0.0:+1", nullptr},
      {"0.0.0.0:123456", nullptr},
      {"1.2.3:80", nullptr},
      {"1.2.3.4.5:80", nullptr},
      {"1.2.3.256:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"127.1:80", nullptr},
      {"0x7f.0.0.1:80", nullptr},
      {std::string_view("1.2.3.4\0:80", 11), nullptr},
      {"1..3.4:80", nullptr},
      {"1.2.3.4.:80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"::1:50053", nullptr},
      {"[::1]", nullptr},
      {"[]:80", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"[::1%lo]:80", nullptr},
      {"[::1]:80 ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    routing_store::Result<ListenAddress> got = parse_listen_address(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok());
      // Each failure carries exactly one message in its chain, the same for every kind of bad
      // input.
      EXPECT_EQ(got.error().chain(),
                std::vector<std::string>{"invalid socket address syntax"});
    } else {
      ASSERT_TRUE(got.ok());
      // Successes are compared through to_string, so each case checks the parse and the printed
      // form together.
      EXPECT_EQ(got.value().to_string(), c.want);
    }
  }
}

}  // namespace
}  // namespace varnu_search
