/*
 * Turns a filter expression into a default level plus directives keyed by target prefix, and
 * decides with it which events pass. Each event is formatted as one timestamped, optionally
 * coloured line. LineLogSink formats outside a mutex and writes under it. init_logging reads
 * NO_COLOR and the filter variable and installs the sink. log_filter_from_env falls back to info
 * when the value is missing, not UTF-8 or not parsable. parse sorts directives longest target
 * first so that enabled can stop at the first prefix that matches.
 */
#include "logging.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "routing_store/file.h"
#include "routing_store/utf8.h"

namespace varnu_search {

using routing_store::LogField;
using routing_store::LogLevel;

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// 0 for "off", a LogLevel value for a level name, -1 otherwise.
int parse_level(std::string_view word) {
  // enabled passes a level when it is <= the limit, so these values need larger to mean more
  // verbose. "off" is 0 and passes nothing.
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"off", 0},
      {"error", static_cast<int>(LogLevel::kError)},
      {"warn", static_cast<int>(LogLevel::kWarn)},
      {"info", static_cast<int>(LogLevel::kInfo)},
      {"debug", static_cast<int>(LogLevel::kDebug)},
      {"trace", static_cast<int>(LogLevel::kTrace)},
  };
  for (const auto& [name, level] : kNames) {
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
          // Only the input is lowered, so "WARN" and "Warn" both match the lower-case table.
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return level;
    }
  }
  return -1;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '.' ||
           c == '-';
  });
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      // Each name is padded to five characters so the columns line up.
      return " WARN";
    case LogLevel::kInfo:
      return " INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "\x1b[31m";  // red
    case LogLevel::kWarn:
      return "\x1b[33m";  // yellow
    case LogLevel::kInfo:
      return "\x1b[32m";  // green
    case LogLevel::kDebug:
      return "\x1b[34m";  // blue
    case LogLevel::kTrace:
      return "\x1b[35m";  // magenta
  }
  return "";
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view expression) {
  LogFilter filter;
  while (true) {
    // An empty directive, as in "info,,x", is skipped. An empty expression leaves default 0 and no
    // directives, so nothing is enabled.
    const std::size_t comma = expression.find(',');
    const std::string_view directive = trim_blanks(expression.substr(0, comma));
    if (!directive.empty()) {
      const std::size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        // A bare level sets the default, and the last one given wins. Any other bare word must be
        // a valid target and gets every level, up to trace.
        if (const int level = parse_level(directive); level >= 0) {
          filter.default_level_ = level;
        } else if (valid_target(directive)) {
          filter.directives_.push_back(
              {std::string(directive), static_cast<int>(LogLevel::kTrace)});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = directive.substr(0, eq);
        // "x=" gives parse_level("") = -1 and is refused.
        const int level = parse_level(directive.substr(eq + 1));
        if (!valid_target(target) || level < 0) return std::nullopt;
        filter.directives_.push_back({std::string(target), level});
      }
    }
    if (comma == std::string_view::npos) break;
    expression.remove_prefix(comma + 1);
  }
  // Longest target first; among equal targets the later directive wins.
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  return filter;
}

LogFilter LogFilter::info() {
  LogFilter filter;
  filter.default_level_ = static_cast<int>(LogLevel::kInfo);
  return filter;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  int max_level = default_level_;
  for (const Directive& d : directives_) {
    // A plain prefix test: target "varnu" also covers "varnu_search".
    if (target.substr(0, d.target.size()) == d.target) {
      max_level = d.max_level;
      break;
    }
  }
  return static_cast<int>(level) <= max_level;
}

std::string format_log_line(const timespec& time, bool color, LogLevel level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<LogField> fields) {
  tm utc{};
  // UTC calendar fields.
  gmtime_r(&time.tv_sec, &utc);
  char stamp[48];
  // Microseconds come from tv_nsec / 1000, so a stamp with a four-digit year is 27 characters
  // long.
  const int stamp_len = std::snprintf(
      stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ",
      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
      utc.tm_sec, static_cast<long>(time.tv_nsec / 1000));
  std::string line;
  line.reserve(64 + target.size() + message.size());
  // Every escape sequence is closed with kReset, so the colour does not spill into the next part
  // of the line.
  if (color) line += kDim;
  line.append(stamp, static_cast<std::size_t>(stamp_len));
  if (color) line += kReset;
  line += ' ';
  if (color) line += level_colour(level);
  line += level_name(level);
  if (color) line += kReset;
  line += ' ';
  if (color) line += kDim;
  line += target;
  line += ':';
  if (color) line += kReset;
  line += ' ';
  line += message;
  // Fields are appended as name=value, with no quoting or escaping.
  for (const LogField& field : fields) {
    line += ' ';
    line += field.first;
    line += '=';
    line += field.second;
  }
  line += '\n';
  return line;
}

bool LineLogSink::enabled(LogLevel level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void LineLogSink::write(LogLevel level, std::string_view target,
                        std::string_view message,
                        std::initializer_list<LogField> fields) const {
  timespec now{};
  // The time is taken and the line formatted before locking, so the mutex covers only the write.
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string line =
      format_log_line(now, color_, level, target, message, fields);
  std::lock_guard<std::mutex> lock(mu_);
  // A failing log has nowhere to be reported.
  (void)routing_store::write_all(fd_, line);
}

LogFilter log_filter_from_env(const char* value) {
  if (value == nullptr || !routing_store::is_valid_utf8(value))
    return LogFilter::info();
  std::optional<LogFilter> filter = LogFilter::parse(value);
  return filter ? std::move(*filter) : LogFilter::info();
}

void init_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  // Colour stays on unless NO_COLOR is set to a non-empty value.
  const bool color = no_color == nullptr || no_color[0] == '\0';
  routing_store::set_log_sink(std::make_shared<LineLogSink>(
      STDOUT_FILENO, color, log_filter_from_env(std::getenv(kLogFilterEnv))));
}

}  // namespace varnu_search
