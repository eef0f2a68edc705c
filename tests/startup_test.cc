// The service binary started as a process: exit statuses, the reports on
// standard error and the log lines on standard output.

#include <signal.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "service_process.h"

namespace varnu_test {
namespace {

namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

// Splits at newlines with getline. A trailing newline adds no empty last element, empty text gives
// an empty vector, and a last line without a newline is still kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message part of a plain log line of the service, checking its layout.
std::string log_message(const std::string& line) {
  // Built once as a function-local static. regex_match must cover the whole line: a UTC timestamp
  // with six fractional digits, two spaces, the INFO level, the varnu_search target, then the
  // captured message. A coloured line fails it, because of its escape codes.
  static const std::regex layout(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO varnu_search: (.*)$)");
  std::smatch m;
  // A line that breaks the layout is returned as a marked string, not dropped. A comparison with
  // the expected messages then fails and shows the offending line.
  if (!std::regex_match(line, m, layout)) return "<bad line: " + line + ">";
  return m[1];
}

// Gives one entry per line, so a missing line, an extra line and a malformed line all show up in a
// single EXPECT_EQ against the expected messages.
std::vector<std::string> log_messages(const std::string& out) {
  std::vector<std::string> messages;
  for (const std::string& line : lines(out))
    messages.push_back(log_message(line));
  return messages;
}

// Each test gets its own temporary directory for the files its cases write, and the paths of the
// shared fixture.
class StartupTest : public testing::Test {
 protected:
  // A reference to what fixture() returns. Its manifest and overlay paths feed every spawn made
  // through options().
  const Fixture& f = fixture();
  TempDir dir;

  // The default "nowhere" is not a socket address. A process started with these options therefore
  // loads the manifest and overlay, logs twice, then exits 1 on the address. NO_COLOR=1 keeps the
  // log lines plain, so log_message can match them.
  SpawnOptions options(std::string listen = "nowhere") const {
    SpawnOptions o;
    o.args = {"--search-manifest", f.manifest.string(), "--charger-overlay",
              f.overlay.string(),  "--listen",          std::move(listen)};
    o.env = {{"NO_COLOR", "1"}};
    return o;
  }
};

// Each case spawns the binary with only its own arguments and environment, plus NO_COLOR=1. It
// then checks the status, standard error (whole or as a prefix) and the log messages on standard
// output.
TEST_F(StartupTest, ExitStatusesAndReports) {
  const std::string manifest = f.manifest.string(),
                    overlay = f.overlay.string();
  const std::string missing = (dir / "missing.json").string();
  // A manifest that has every field shown here but no text_file. It passes JSON parsing and
  // reaches the "missing text_file" report.
  write_file(
      dir / "no-text.json",
      R"({"schema_version": 1, "created_at": "2026-01-01T00:00:00Z", "source_label": "s", "target_db": "t",
                 "docs_file": "docs.bin", "lexical_file": "lex.bin", "doc_count": 0, "token_count": 0})");
  // Valid JSON, but an object where the overlay reader expects an array.
  write_file(dir / "object.json", R"({"id": 1})");
  // The first log line of any run whose manifest loads before a later step fails.
  const std::string loaded_core = "Core search loaded from " + manifest;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string
        err;  // the whole of standard error, or its start with `err_prefix`
    // Prefix matching is for reports whose tail is not fixed here: the usage text after a parse
    // error, or the column of a JSON type error.
    bool err_prefix;
    std::vector<std::string> messages;  // the log messages on standard output
  };
  // Status 2 cases fail in argument parsing, before anything loads. Status 1 cases fail later, and
  // their log lines show how far loading got. The missing-manifest case also names a missing
  // overlay, yet only the manifest error is reported, so the manifest is read first. An empty
  // VARNU_SEARCH_MANIFEST counts as a missing value (status 2). An empty VARNU_SEARCH_LISTEN
  // passes parsing and fails as an address (status 1).
  const Case cases[] = {
      {"help", {"--help"}, {}, 0, "", false, {}},
      {"unknown option before help",
       {"--bogus", "--help"},
       {},
       2,
       "error: unexpected argument '--bogus' found\n",
       true,
       {}},
      {"required options missing",
       {},
       {},
       2,
       "error: the following required arguments were not provided:",
       true,
       {}},
      {"empty manifest from the environment",
       {},
       {{"VARNU_SEARCH_MANIFEST", ""},
        {"VARNU_SEARCH_CHARGER_OVERLAY", overlay}},
       2,
       "error: a value is required for '--search-manifest <SEARCH_MANIFEST>'",
       true,
       {}},
      {"missing manifest: the overlay is not read",
       {"--search-manifest", missing, "--charger-overlay", missing},
       {},
       1,
       "Error: load search manifest " + missing +
           "\n\nCaused by:\n    0: Failed to read core search manifest: " +
           missing + "\n    1: No such file or directory (os error 2)\n",
       false,
       {}},
      {"manifest without text_file",
       {"--search-manifest", (dir / "no-text.json").string(),
        "--charger-overlay", overlay},
       {},
       1,
       "Error: search manifest missing text_file\n",
       false,
       {}},
      {"missing overlay",
       {"--search-manifest", manifest, "--charger-overlay", missing},
       {},
       1,
       "Error: Failed to read charger overlay records: " + missing +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n",
       false,
       {loaded_core}},
      {"missing compiled overlay",
       {"--search-manifest", manifest, "--charger-overlay-bin", missing},
       {},
       1,
       "Error: Failed to read compiled charger overlay: " + missing +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n",
       false,
       {loaded_core}},
      {"a JSON overlay given as a compiled one",
       {"--search-manifest", manifest, "--charger-overlay-bin", overlay},
       {},
       1,
       "Error: Failed to read compiled charger overlay: " + overlay +
           "\n\nCaused by:\n    not a compiled charger overlay (no "
           "\"VARNUOVL\" at its start)\n",
       false,
       {loaded_core}},
      {"overlay not an array",
       {"--search-manifest", manifest, "--charger-overlay",
        (dir / "object.json").string()},
       {},
       1,
       "Error: Failed to parse charger overlay records: " +
           (dir / "object.json").string() +
           "\n\nCaused by:\n    invalid type: map, expected a sequence at line "
           "1 column ",
       true,
       {loaded_core}},
      {"host name as listen address",
       {"--search-manifest", manifest, "--charger-overlay", overlay, "--listen",
        "localhost:50053"},
       {},
       1,
       "Error: invalid socket address syntax\n",
       false,
       {loaded_core, "Loaded 6 charger records"}},
      {"empty listen address from the environment",
       {},
       {{"VARNU_SEARCH_MANIFEST", manifest},
        {"VARNU_SEARCH_CHARGER_OVERLAY", overlay},
        {"VARNU_SEARCH_LISTEN", ""}},
       1,
       "Error: invalid socket address syntax\n",
       false,
       {loaded_core, "Loaded 6 charger records"}},
  };
  for (const Case& c : cases) {
    // All cases share this loop, so the trace puts the case name into any failure message.
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.args = c.args;
    o.env = c.env;
    // Appended after the case's own variables, so every case gets plain log lines.
    o.env.emplace_back("NO_COLOR", "1");
    const Exit exit = run(service_binary(), o);
    EXPECT_EQ(exit.status, c.status);
    if (c.err_prefix) {
      // substr clamps at the string's end, so a report shorter than the expected prefix simply
      // compares unequal.
      EXPECT_EQ(exit.err.substr(0, c.err.size()), c.err) << exit.err;
    } else {
      EXPECT_EQ(exit.err, c.err);
    }
    // Parse errors must also carry the usage line and the hint to '--help'. Prefix cases fix only
    // the start of the report.
    if (c.status == 2) {
      EXPECT_NE(exit.err.find("\nUsage: varnu-search [OPTIONS] "),
                std::string::npos)
          << exit.err;
      EXPECT_NE(exit.err.find("'--help'"), std::string::npos) << exit.err;
    }
    // Help goes to standard output. 29 is the length of "Usage: varnu-search [OPTIONS]" (7 + 12 +
    // 1 + 9).
    if (c.status == 0) {
      EXPECT_EQ(exit.out.substr(0, 29), "Usage: varnu-search [OPTIONS]");
    } else {
      // An empty expected vector means the process logged nothing before it failed.
      EXPECT_EQ(log_messages(exit.out), c.messages);
    }
  }
}

TEST_F(StartupTest, NoRunTimeIsStatus101) {
  // Worker threads take their stack size from this limit: no stack of a
  // terabyte can be had, so the run time cannot start its workers.
  SpawnOptions o = options();
  // 2^40 bytes, far beyond any stack that can be reserved.
  o.rlimit_stack = uint64_t{1} << 40;
  const Exit exit = run(service_binary(), o);
  EXPECT_EQ(exit.status, 101);
  EXPECT_NE(exit.err.find("Failed building the Runtime"), std::string::npos)
      << exit.err;
  EXPECT_NE(exit.err.find("(os error "), std::string::npos) << exit.err;
  // The failure comes before the first log line, so standard output stays empty.
  EXPECT_EQ(exit.out, "");
}

TEST_F(StartupTest, LogLinesInStartUpOrder) {
  RunningService service(f.manifest, f.overlay);
  // ASSERT, because the messages are only complete once the listening line has been written.
  ASSERT_TRUE(service.process().wait_for_output("listening"));
  // The logged address is the service's target(), the same address the test connects to.
  EXPECT_EQ(log_messages(service.process().out()),
            (std::vector<std::string>{
                "Core search loaded from " + f.manifest.string(),
                "Loaded 6 charger records",
                "varnu-search listening addr=" + service.target()}));
  // Serving: it stays up until killed, and dies of the signal.
  service.process().signal(SIGTERM);
  const Exit exit = service.process().wait();
  // Shutdown by the signal shows as exit.signal, not as an exit status, and nothing is written to
  // standard error.
  EXPECT_EQ(exit.signal, SIGTERM);
  EXPECT_EQ(exit.err, "");
}

// Counts the two INFO lines a run with options("nowhere") writes before it fails. Empty and "warn"
// filters, or switching the varnu_search target off, show none of them. An invalid directive or a
// non-UTF-8 value still shows both, in colour. An empty NO_COLOR still gives colour.
TEST_F(StartupTest, ColourAndFilterFromTheEnvironment) {
  // The four bytes ESC, '[', '2', 'm', compared with the first four bytes of each coloured line.
  const std::string info_line =
      "\x1b[2m";  // a dimmed timestamp starts every coloured line
  struct Case {
    const char* name;
    Env env;  // NO_COLOR is unset unless given
    std::size_t want_lines;
    bool want_colour;
  };
  const Case cases[] = {
      {"NO_COLOR unset", {}, 2, true},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, 2, true},
      {"NO_COLOR set", {{"NO_COLOR", "1"}}, 2, false},
      {"empty filter selects nothing", {{"VARNU_SEARCH_LOG", ""}}, 0, false},
      {"warn", {{"VARNU_SEARCH_LOG", "warn"}}, 0, false},
      {"service target off",
       {{"VARNU_SEARCH_LOG", "info,varnu_search=off"}},
       0,
       false},
      {"service target on",
       {{"VARNU_SEARCH_LOG", "off,varnu_search=info"}},
       2,
       true},
      {"invalid expression: info",
       {{"VARNU_SEARCH_LOG", "varnu_search=loud"}},
       2,
       true},
      {"not UTF-8: info", {{"VARNU_SEARCH_LOG", "\xff"}}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o =
        options("nowhere");  // loads, logs twice, then fails on the address
    // Replaces the whole environment, dropping the NO_COLOR=1 that options() set. NO_COLOR is
    // present only where a case lists it.
    o.env = c.env;
    const Exit exit = run(service_binary(), o);
    EXPECT_EQ(exit.status, 1);
    const std::vector<std::string> got = lines(exit.out);
    EXPECT_EQ(got.size(), c.want_lines) << exit.out;
    for (const std::string& line : got) {
      // Any escape byte counts as colour, so a plain line must contain none.
      EXPECT_EQ(line.find('\x1b') != std::string::npos, c.want_colour) << line;
      if (c.want_colour) {
        EXPECT_EQ(line.substr(0, 4), info_line);
        // The level and the target each carry their own escape sequences, so coloured lines never
        // fit log_message's plain layout.
        EXPECT_NE(
            line.find("\x1b[32m INFO\x1b[0m \x1b[2mvarnu_search:\x1b[0m "),
            std::string::npos)
            << line;
      }
    }
  }
}

// The server library logs through the same sink, under its own target.
TEST_F(StartupTest, ServerLibraryEventsShareTheLog) {
  // The filter turns on trace events for the grpc_server target and keeps info elsewhere.
  RunningService service(f.manifest, f.overlay,
                         {{"VARNU_SEARCH_LOG", "info,grpc_server=trace"}});
  // A grpc-timeout of nine digits is ignored, with a TRACE event.
  call_and_leave(service.port(),
                 "/varnu_search.VarnuSearchService/GetChargingStationsInBox",
                 "", {{"grpc-timeout", "123456789S"}});
  // The event is written some time after the call, so the test waits for it before taking a
  // snapshot of the output.
  ASSERT_TRUE(
      service.process().wait_for_output("Error parsing `grpc-timeout` header"));
  const std::string out = service.process().out();
  const std::size_t at = out.find("Error parsing `grpc-timeout` header");
  // rfind gives the newline before the message and find the one after it. On the first line rfind
  // yields npos, and npos + 1 wraps to 0; the length arithmetic wraps to the right value too.
  const std::string line = out.substr(
      out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
  // Unlike the service's own lines, the timestamp is matched loosely, the level is TRACE with one
  // space, and the header value is logged as a field after the message.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(^\S+Z TRACE grpc_server: Error parsing `grpc-timeout` header value=123456789S$)")))
      << line;
}

TEST_F(StartupTest, ListenAddresses) {
  // IPv6 loopback.
  {
    // With v6 set, the logged address is the IPv6 loopback in brackets, followed by the service's
    // port.
    RunningService service(f.manifest, f.overlay, {}, /*v6=*/true);
    ASSERT_TRUE(service.process().wait_for_output("listening"));
    EXPECT_NE(
        service.process().out().find("varnu-search listening addr=[::1]:" +
                                     std::to_string(service.port())),
        std::string::npos);
  }
  // Port 0: the line shows port 0, and the system picks a port that serves.
  {
    // A bare Process rather than RunningService, because the port is not known until the system
    // picks it.
    Process process(service_binary(), options("127.0.0.1:0"));
    ASSERT_TRUE(process.wait_for_output("listening"));
    // The log line repeats the configured port 0. The bound port has to come from listening_port,
    // and it must be nonzero and accept connections.
    EXPECT_NE(process.out().find("varnu-search listening addr=127.0.0.1:0\n"),
              std::string::npos);
    const uint16_t port = listening_port(process);
    EXPECT_NE(port, 0);
    EXPECT_TRUE(process.wait_for_port(port));
  }
  // A second instance on a port in use loads everything, logs, then fails to
  // bind.
  {
    RunningService first(f.manifest, f.overlay);
    // run waits for the second process to exit while the first keeps serving on the same target.
    const Exit second = run(service_binary(), options(first.target()));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "Error: transport error\n\nCaused by:\n    0: error creating "
              "server listener\n"
              "    1: Address already in use (os error 98)\n");
    // The listening line is written before the bind fails, so it appears even though the second
    // instance never serves.
    EXPECT_EQ(log_messages(second.out),
              (std::vector<std::string>{
                  "Core search loaded from " + f.manifest.string(),
                  "Loaded 6 charger records",
                  "varnu-search listening addr=" + first.target()}));
    // The failed bind of the second instance leaves the first running.
    EXPECT_TRUE(first.process().running());
  }
}

TEST_F(StartupTest, SettingsFromTheEnvironmentAndRelativePaths) {
  // Only environment variables, and a manifest given relative to the working
  // directory: the index files resolve against the manifest's directory.
  const uint16_t port = free_port();
  SpawnOptions o;
  // The working directory is the manifest directory's parent. The manifest is named as that
  // directory plus file name, so it resolves only against the working directory.
  o.cwd = f.manifest.parent_path().parent_path();
  o.argv0 = "varnu-search";
  o.env = {
      {"VARNU_SEARCH_MANIFEST",
       (f.manifest.parent_path().filename() / f.manifest.filename()).string()},
      {"VARNU_SEARCH_CHARGER_OVERLAY", f.overlay.string()},
      {"VARNU_SEARCH_LISTEN", "127.0.0.1:" + std::to_string(port)},
      {"NO_COLOR", "1"}};
  Process process(service_binary(), o);
  // Reaching the port shows that the index files were found next to the relative manifest.
  // Standard error is printed if the service does not come up.
  ASSERT_TRUE(process.wait_for_port(port)) << process.err();
  // The log repeats the manifest path as given, still relative.
  EXPECT_NE(process.out().find(
                "Core search loaded from index/core-search-manifest.json\n"),
            std::string::npos)
      << process.out();
}

}  // namespace
}  // namespace varnu_test
