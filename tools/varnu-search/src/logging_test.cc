/*
 * Checks that LogFilter::parse accepts level and target=level expressions and that enabled()
 * answers from them, that log_filter_from_env falls back to an info filter for null or rejected
 * values, and that format_log_line lays out the plain and coloured line.
 */
#include "logging.h"

#include <gtest/gtest.h>

namespace varnu_search {
namespace {

using routing_store::LogLevel;

TEST(LogFilterTest, Expressions) {
  // One row per check: the expression parsed, the level and target asked about, and whether
  // enabled() must say yes.
  struct Case {
    const char* expression;
    LogLevel level;
    const char* target;
    bool want;
  };
  // Levels are read without regard to case and items are trimmed; a target matches by prefix, as
  // "varnu" covers "varnu_other", a bare target enables every level for it, and of two directives
  // for the same target the later one holds.
  const Case cases[] = {
      {"info", LogLevel::kInfo, "varnu_search", true},
      {"info", LogLevel::kDebug, "varnu_search", false},
      {"info", LogLevel::kError, "grpc_server", true},
      {"DEBUG", LogLevel::kDebug, "grpc_server", true},
      {"debug", LogLevel::kTrace, "grpc_server", false},
      {"trace", LogLevel::kTrace, "anything", true},
      {"warn", LogLevel::kInfo, "varnu_search", false},
      {"off", LogLevel::kError, "varnu_search", false},
      // Target directives; the longest matching target wins over the bare
      // level.
      {"grpc_server=trace", LogLevel::kTrace, "grpc_server", true},
      {"grpc_server=trace", LogLevel::kError, "varnu_search", false},
      {"error,grpc_server=debug", LogLevel::kDebug, "grpc_server", true},
      {"error,grpc_server=debug", LogLevel::kWarn, "varnu_search", false},
      {"debug,varnu_search=off", LogLevel::kError, "varnu_search", false},
      {"debug,varnu_search=off", LogLevel::kDebug, "grpc_server", true},
      {"varnu=info,varnu_search=warn", LogLevel::kInfo, "varnu_search", false},
      {"varnu=info,varnu_search=warn", LogLevel::kInfo, "varnu_other", true},
      {"grpc_server", LogLevel::kTrace, "grpc_server", true},
      {" info , grpc_server=trace ", LogLevel::kTrace, "grpc_server", true},
      {"info,warn", LogLevel::kInfo, "x", false},  // the last bare level wins
      {"x=info,x=error", LogLevel::kInfo, "x", false},
      // The empty expression is valid and selects nothing.
      {"", LogLevel::kError, "varnu_search", false},
      {",", LogLevel::kError, "varnu_search", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    std::optional<LogFilter> filter = LogFilter::parse(c.expression);
    // ASSERT rather than EXPECT, so that a rejected expression ends the test before the empty
    // optional is dereferenced.
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->enabled(c.level, c.target), c.want);
  }
}

TEST(LogFilterTest, InvalidOrNonUtf8ValueFallsBackToInfo) {
  // Each value breaks the grammar: a missing target or level, an unknown level, a space, brackets,
  // two '=' signs, and a byte that is not UTF-8.
  for (const char* value : {"=info", "grpc_server=loud", "a b", "x=", "[span]",
                            "x=info=debug", "\xff"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(LogFilter::parse(value));
    const LogFilter filter = log_filter_from_env(value);
    EXPECT_TRUE(filter.enabled(LogLevel::kInfo, "varnu_search"));
    EXPECT_FALSE(filter.enabled(LogLevel::kDebug, "grpc_server"));
  }
  // Without the variable the default is info, but an empty value is a valid expression and so
  // turns every target off.
  EXPECT_TRUE(
      log_filter_from_env(nullptr).enabled(LogLevel::kInfo, "varnu_search"));
  EXPECT_FALSE(
      log_filter_from_env("").enabled(LogLevel::kError, "varnu_search"));
}

TEST(LogLineTest, PlainAndColouredLayout) {
  const timespec t{1797200131, 123456789};  // 2026-12-13T22:15:31.123456789Z
  // Nanoseconds are cut to microseconds, so .123456789 prints .123456; the level is right-aligned
  // to five characters and fields follow the message as key=value.
  EXPECT_EQ(
      format_log_line(t, false, LogLevel::kInfo, "varnu_search",
                      "varnu-search listening", {{"addr", "[::1]:50053"}}),
      "2026-12-13T22:15:31.123456Z  INFO varnu_search: varnu-search listening "
      "addr=[::1]:50053\n");
  EXPECT_EQ(format_log_line(t, false, LogLevel::kError, "grpc_server",
                            "accept error: x", {}),
            "2026-12-13T22:15:31.123456Z ERROR grpc_server: accept error: x\n");
  // 999 ns truncates to .000000 rather than rounding up, and an empty field value still prints its
  // '='.
  EXPECT_EQ(format_log_line({0, 999}, false, LogLevel::kWarn, "t", "m",
                            {{"a", "1"}, {"b", ""}}),
            "1970-01-01T00:00:00.000000Z  WARN t: m a=1 b=\n");
  EXPECT_EQ(format_log_line(t, true, LogLevel::kDebug, "varnu_search", "m", {}),
            "\x1b[2m2026-12-13T22:15:31.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
            "\x1b[2mvarnu_search:\x1b[0m m\n");
}

}  // namespace
}  // namespace varnu_search
