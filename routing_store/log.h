#pragma once

// The process-wide log sink. Libraries log through these functions under a
// target of their own; the service installs the sink (format, filter) once at
// start-up. Without a sink nothing is written. Thread-safe.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace routing_store {

enum class LogLevel { kError = 1, kWarn, kInfo, kDebug, kTrace };

// A name=value field of a log event.
using LogField = std::pair<std::string_view, std::string>;

class LogSink {
 public:
  virtual ~LogSink() = default;
  // True iff events of `level` from `target` are written.
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  // Writes one event as one whole line.
  virtual void write(LogLevel level, std::string_view target,
                     std::string_view message,
                     std::initializer_list<LogField> fields) const = 0;
};

// Installs the process-wide sink; call once, before logging from other threads.
void set_log_sink(std::shared_ptr<const LogSink> sink);

bool log_enabled(LogLevel level, std::string_view target);

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});

}  // namespace routing_store
