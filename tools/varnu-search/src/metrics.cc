/*
 * Keeps per-method gRPC call counts and latency histograms plus process-wide counters and gauges,
 * all in relaxed atomics, and renders them as Prometheus text. The constructor lays out one
 * MethodSeries per given path plus a last catch-all series with an empty path. Each finished call
 * goes through series_for to one of them, where call_finished bumps a status-code counter, one
 * latency bucket, the count and the sum. render() loads each atomic once and turns per-bucket
 * counts into cumulative ones, so it takes no lock but may mix values read moments apart.
 */
#include "metrics.h"

#include <time.h>

#include <charconv>
#include <cmath>

namespace varnu_search {

namespace {

double now_unix_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

// A sample value: the shortest text in fixed notation that reads back as the
// same double.
void append_number(std::string& out, double value) {
  // to_chars spells infinity differently from the exposition format, so both signs get the
  // format's own text first.
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[400];  // the longest double in fixed notation fits
  const auto result =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // With no precision given, fixed to_chars writes the shortest digits that read back exactly, so
  // the bucket bound 0.0025 prints as 0.0025 and 10 as 10.
  out.append(buf, result.ptr);
}

void append_number(std::string& out, uint64_t value) {
  out += std::to_string(value);
}

// A label value as the exposition format wants it: backslash, double quote
// and line feed escaped.
std::string label_value(std::string_view text) {
  // Escapes only lengthen the text, so its own size is a lower bound for the reserve.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void header(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Indexed by numeric gRPC status code, 0 through 16, so its 17 entries match kCodes; index 2 is
// UNKNOWN, which call_finished uses for out-of-range codes.
constexpr std::string_view kCodeNames[] = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

}  // namespace

std::string_view status_code_name(grpc_server::StatusCode code) {
  const int value = static_cast<int>(code);
  // A negative code or one above 16 is named UNKNOWN rather than indexing past the table.
  if (value < 0 || value >= static_cast<int>(std::size(kCodeNames)))
    return "UNKNOWN";
  return kCodeNames[value];
}

// One method's series; each latency bucket counts only the calls that fell into its own range, not
// a running total.
struct Metrics::MethodSeries {
  std::string path;    // empty for unknown
  std::string labels;  // grpc_service="...",grpc_method="..."
  std::array<std::atomic<uint64_t>, kCodes> calls{};
  std::array<std::atomic<uint64_t>, kLatencyBuckets.size()> buckets{};
  std::atomic<uint64_t> count{0};
  // Sum of durations in ticks of CallRecord::duration, which render() divides by 1e9 as
  // nanoseconds.
  std::atomic<uint64_t> sum_ns{0};
};

// One series more than there are methods: the extra, last one is the catch-all for unknown calls
// and keeps an empty path.
Metrics::Metrics(const std::vector<std::string>& methods, std::string version)
    : methods_(new MethodSeries[methods.size() + 1]),
      method_count_(methods.size() + 1),
      version_(std::move(version)),
      start_time_(now_unix_seconds()) {
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const std::string& path = methods[i];
    // Splits at the last slash: "/pkg.Svc/Get" has it at 8, giving service substr(1, 7) =
    // "pkg.Svc" and method "Get"; with no slash the whole path is the method, and a slash only at
    // the start leaves the service empty.
    const std::size_t slash = path.rfind('/');
    const std::string service = slash == std::string::npos || slash == 0
                                    ? ""
                                    : path.substr(1, slash - 1);
    const std::string method =
        slash == std::string::npos ? path : path.substr(slash + 1);
    methods_[i].path = path;
    methods_[i].labels = "grpc_service=\"" + label_value(service) +
                         "\",grpc_method=\"" + label_value(method) + "\"";
  }
  // The catch-all's path stays empty, which render() uses to tell it apart from the named methods.
  methods_[methods.size()].labels =
      "grpc_service=\"unknown\",grpc_method=\"unknown\"";
}

Metrics::~Metrics() = default;

Metrics::MethodSeries& Metrics::series_for(
    const grpc_server::CallRecord& call) {
  if (call.known_method) {
    // A linear scan over the named series that stops before the catch-all; a call flagged unknown,
    // or a path not in the list, lands in the last series.
    for (std::size_t i = 0; i + 1 < method_count_; ++i) {
      if (methods_[i].path == call.path) return methods_[i];
    }
  }
  return methods_[method_count_ - 1];
}

void Metrics::call_started() {
  in_flight_.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::call_finished(const grpc_server::CallRecord& call) {
  // Paired with call_started; the counter is signed and render() clamps it at zero.
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  MethodSeries& s = series_for(call);
  const int code = static_cast<int>(call.code);
  // A code outside 0..16 is counted as UNKNOWN, index 2.
  s.calls[code >= 0 && code < static_cast<int>(kCodes) ? code : 2].fetch_add(
      1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(call.duration).count();
  // Only the first bucket whose bound is at least the duration is bumped, so 0.003 s lands in the
  // 0.005 bucket; a call over 10 s bumps none and shows only through count in +Inf.
  for (std::size_t b = 0; b < kLatencyBuckets.size(); ++b) {
    if (seconds <= kLatencyBuckets[b]) {
      s.buckets[b].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  s.count.fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds zero to the sum.
  s.sum_ns.fetch_add(static_cast<uint64_t>(std::max<int64_t>(
                         0, static_cast<int64_t>(call.duration.count()))),
                     std::memory_order_relaxed);
}

void Metrics::connection_opened() {
  connections_open_.fetch_add(1, std::memory_order_relaxed);
  connections_total_.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::connection_closed() {
  connections_open_.fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::bytes_read(std::size_t n) {
  bytes_read_.fetch_add(n, std::memory_order_relaxed);
}

void Metrics::bytes_written(std::size_t n) {
  bytes_written_.fetch_add(n, std::memory_order_relaxed);
}

void Metrics::set_charger_records(uint64_t n) {
  charger_records_.store(static_cast<int64_t>(n), std::memory_order_relaxed);
}

void Metrics::set_index_documents(uint64_t n) {
  index_documents_.store(static_cast<int64_t>(n), std::memory_order_relaxed);
}

void Metrics::overlay_reloaded(bool ok, double unix_seconds) {
  if (ok) {
    reloads_ok_.fetch_add(1, std::memory_order_relaxed);
    overlay_loaded_at_.store(unix_seconds, std::memory_order_relaxed);
  } else {
    reloads_failed_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string Metrics::render() const {
  // Each atomic is read with the same relaxed order the writers use.
  const auto load = [](const auto& a) {
    return a.load(std::memory_order_relaxed);
  };
  std::string out;
  out.reserve(8192);

  header(out, "varnu_search_grpc_calls_total", "counter",
         "gRPC calls answered, by method and status code.");
  for (std::size_t i = 0; i < method_count_; ++i) {
    const MethodSeries& s = methods_[i];
    for (std::size_t code = 0; code < kCodes; ++code) {
      const uint64_t n = load(s.calls[code]);
      // Every method shows its OK series, even before its first call.
      if (n == 0 && (code != 0 || s.path.empty())) continue;
      out += "varnu_search_grpc_calls_total{";
      out += s.labels;
      out += ",grpc_code=\"";
      out += kCodeNames[code];
      out += "\"} ";
      append_number(out, n);
      out += '\n';
    }
  }

  header(out, "varnu_search_grpc_call_duration_seconds", "histogram",
         "Time from a call's first request header to the end of its answer.");
  for (std::size_t i = 0; i < method_count_; ++i) {
    const MethodSeries& s = methods_[i];
    const uint64_t count = load(s.count);
    // The catch-all's histogram is left out until it has seen a call; named methods always show
    // theirs.
    if (count == 0 && s.path.empty()) continue;
    // Per-range counts are summed here into the cumulative le counts: stored counts 2, 0, 3 print
    // as 2, 2, 5.
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kLatencyBuckets.size(); ++b) {
      cumulative += load(s.buckets[b]);
      out += "varnu_search_grpc_call_duration_seconds_bucket{";
      out += s.labels;
      out += ",le=\"";
      append_number(out, kLatencyBuckets[b]);
      out += "\"} ";
      append_number(out, cumulative);
      out += '\n';
    }
    // The buckets were read one by one: +Inf is never below the last one.
    const uint64_t total = std::max(count, cumulative);
    out += "varnu_search_grpc_call_duration_seconds_bucket{";
    out += s.labels;
    out += ",le=\"+Inf\"} ";
    append_number(out, total);
    out += "\nvarnu_search_grpc_call_duration_seconds_sum{";
    out += s.labels;
    out += "} ";
    // The nanosecond sum printed in seconds: 1500000 becomes 0.0015.
    append_number(out, static_cast<double>(load(s.sum_ns)) / 1e9);
    out += "\nvarnu_search_grpc_call_duration_seconds_count{";
    out += s.labels;
    out += "} ";
    append_number(out, total);
    out += '\n';
  }

  const auto gauge = [&](std::string_view name, std::string_view type,
                         std::string_view help, double value) {
    header(out, name, type, help);
    out += name;
    out += ' ';
    append_number(out, value);
    out += '\n';
  };
  const auto counter = [&](std::string_view name, std::string_view help,
                           uint64_t value) {
    header(out, name, "counter", help);
    out += name;
    out += ' ';
    append_number(out, value);
    out += '\n';
  };
  // in_flight_ and connections_open_ are signed, so a decrement seen before its increment could
  // take them below zero; they print as 0 then.
  gauge("varnu_search_grpc_calls_in_flight", "gauge",
        "Request streams begun and not yet ended.",
        static_cast<double>(std::max<int64_t>(0, load(in_flight_))));
  gauge("varnu_search_connections_open", "gauge",
        "HTTP/2 connections being served.",
        static_cast<double>(std::max<int64_t>(0, load(connections_open_))));
  counter("varnu_search_connections_total", "HTTP/2 connections served.",
          load(connections_total_));
  counter("varnu_search_received_bytes_total",
          "Bytes read from the gRPC connections.", load(bytes_read_));
  counter("varnu_search_sent_bytes_total",
          "Bytes written to the gRPC connections.", load(bytes_written_));
  // -1, the initial value, means the figure was never set, and the family is left out.
  if (const int64_t n = load(charger_records_); n >= 0) {
    gauge("varnu_search_charger_records", "gauge",
          "Records of the charger overlay in force.", static_cast<double>(n));
  }
  if (const int64_t n = load(index_documents_); n >= 0) {
    gauge("varnu_search_index_documents", "gauge",
          "Documents of the location search index.", static_cast<double>(n));
  }
  // Both result series are written on every scrape, even at zero.
  header(out, "varnu_search_charger_overlay_reloads_total", "counter",
         "Reloads of the charger overlay, by result.");
  out += "varnu_search_charger_overlay_reloads_total{result=\"success\"} ";
  append_number(out, load(reloads_ok_));
  out += "\nvarnu_search_charger_overlay_reloads_total{result=\"failure\"} ";
  append_number(out, load(reloads_failed_));
  out += '\n';
  // Zero until a successful reload, so until then the overlay counts as loaded at process start.
  const double loaded_at = load(overlay_loaded_at_);
  gauge("varnu_search_charger_overlay_loaded_timestamp_seconds", "gauge",
        "When the charger overlay in force was loaded, in Unix seconds.",
        loaded_at > 0 ? loaded_at : start_time_);
  gauge("process_start_time_seconds", "gauge",
        "Start time of the process since the Unix epoch in seconds.",
        start_time_);
  header(out, "varnu_search_build_info", "gauge",
         "The build of the service, as labels; the value is always 1.");
  out += "varnu_search_build_info{version=\"";
  out += label_value(version_);
  out += "\",compiler=\"";
  // __VERSION__ is the compiler's version string macro, escaped like any other label value.
  out += label_value(__VERSION__);
  out += "\"} 1\n";
  return out;
}

}  // namespace varnu_search
