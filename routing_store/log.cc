#include "routing_store/log.h"

#include <atomic>

namespace routing_store {

namespace {

// Set once at start-up and never released: the sink lives as long as the
// process, so readers need no reference count.
std::atomic<const LogSink*> g_sink{nullptr};

}  // namespace

void set_log_sink(std::shared_ptr<const LogSink> sink) {
  static std::shared_ptr<const LogSink> keep;
  keep = std::move(sink);
  g_sink.store(keep.get(), std::memory_order_release);
}

bool log_enabled(LogLevel level, std::string_view target) {
  const LogSink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields) {
  const LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->enabled(level, target))
    sink->write(level, target, message, fields);
}

}  // namespace routing_store
