#pragma once

// The service's metrics in the Prometheus text format: calls by method and
// status code, latency histograms by method, calls in flight, connections,
// bytes on the sockets, what the service has loaded, start time and build.
//
// Thread-safe: the server reports from its I/O workers and the service sets
// its gauges from any thread, all through relaxed atomics; render() reads
// them without stopping anybody, so one scrape may see a call counted in one
// series and not yet in another.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grpc_server/observer.h"

namespace varnu_search {

// Upper bounds of the latency histogram's buckets, in seconds (+Inf apart).
inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
    0.1,    0.25,  0.5,    1,     2.5,  5,     10};

class Metrics final : public grpc_server::Observer {
 public:
  // `methods`: the full paths ("/package.Service/Method") that get series of
  // their own; calls to any other path count under the method "unknown".
  // `version`: the build's version, shown in varnu_search_build_info.
  Metrics(const std::vector<std::string>& methods, std::string version);
  ~Metrics() override;

  void call_started() override;
  void call_finished(const grpc_server::CallRecord& call) override;
  void connection_opened() override;
  void connection_closed() override;
  void bytes_read(std::size_t n) override;
  void bytes_written(std::size_t n) override;

  // What the service has loaded.
  void set_charger_records(uint64_t n);
  void set_index_documents(uint64_t n);
  // A reload of the charger overlay ended; when it succeeded, at
  // `unix_seconds`.
  void overlay_reloaded(bool ok, double unix_seconds);

  // The whole exposition, one scrape.
  std::string render() const;

 private:
  static constexpr std::size_t kCodes = 17;
  struct MethodSeries;

  MethodSeries& series_for(const grpc_server::CallRecord& call);

  std::unique_ptr<MethodSeries[]> methods_;  // the given ones, then unknown
  std::size_t method_count_;                 // including unknown
  const std::string version_;
  const double start_time_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> connections_open_{0};
  std::atomic<uint64_t> connections_total_{0};
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<uint64_t> bytes_written_{0};
  std::atomic<int64_t> charger_records_{-1};  // -1: not known
  std::atomic<int64_t> index_documents_{-1};
  std::atomic<uint64_t> reloads_ok_{0};
  std::atomic<uint64_t> reloads_failed_{0};
  std::atomic<double> overlay_loaded_at_{0};
};

// The name Prometheus clients use for each gRPC status code ("OK",
// "INVALID_ARGUMENT", ...), or "UNKNOWN" for a code outside 0..16.
std::string_view status_code_name(grpc_server::StatusCode code);

}  // namespace varnu_search
