#pragma once

// The service's log output: one line per event on standard output,
//   2026-12-13T22:15:31.123456Z  INFO varnu_search: message name=value
// coloured with ANSI escapes unless NO_COLOR is set to a non-empty value, and
// filtered by the expression in VARNU_SEARCH_LOG (default "info").

#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/log.h"

namespace varnu_search {

inline constexpr char kLogFilterEnv[] = "VARNU_SEARCH_LOG";
inline constexpr char kLogTarget[] = "varnu_search";

// Which events are written. An expression is a comma-separated list of
// directives, each one of:
//   LEVEL          the level for every target without a directive of its own
//   TARGET         every level of the targets that start with TARGET
//   TARGET=LEVEL   LEVEL and the more severe ones for those targets
// LEVEL is trace, debug, info, warn, error or off (any case); TARGET is made of
// letters, digits and "_:.-". The directive with the longest matching target
// wins. The empty expression selects nothing. Immutable; thread-safe.
class LogFilter final {
 public:
  // nullopt when `expression` is not a valid filter.
  static std::optional<LogFilter> parse(std::string_view expression);

  // The filter "info".
  static LogFilter info();

  bool enabled(routing_store::LogLevel level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int max_level;  // 0 off, else a LogLevel value
  };

  LogFilter() = default;

  std::vector<Directive> directives_;  // longest target first
  int default_level_ = 0;
};

// One event as one line, ending in '\n'.
std::string format_log_line(
    const timespec& time, bool color, routing_store::LogLevel level,
    std::string_view target, std::string_view message,
    std::initializer_list<routing_store::LogField> fields);

// Writes events as whole lines to a file descriptor it does not own.
class LineLogSink final : public routing_store::LogSink {
 public:
  LineLogSink(int fd, bool color, LogFilter filter)
      : fd_(fd), color_(color), filter_(std::move(filter)) {}

  bool enabled(routing_store::LogLevel level,
               std::string_view target) const override;
  void write(
      routing_store::LogLevel level, std::string_view target,
      std::string_view message,
      std::initializer_list<routing_store::LogField> fields) const override;

 private:
  const int fd_;
  const bool color_;
  const LogFilter filter_;
  mutable std::mutex mu_;  // keeps lines from several threads whole
};

// The filter that the value of the filter variable gives: "info" when it is
// unset, not valid UTF-8 or not a valid expression.
LogFilter log_filter_from_env(const char* value);

// Reads NO_COLOR and VARNU_SEARCH_LOG once and installs a LineLogSink on
// standard output as the process-wide sink.
void init_logging();

}  // namespace varnu_search
