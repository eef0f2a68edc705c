// varnu-search: location search and charging stations in a box over gRPC.
//
// Start-up, in this order: the run time, logging, the command line, the index
// runtime, the charger store, the listen address, the service, the listener.
// Then the workers serve until the process is killed, or, with
// --drain-timeout, until SIGTERM or SIGINT has drained the server.
// Exit statuses: 0 help or a finished drain, 1 a start-up step failed (report
// on stderr), 2 a rejected command line, 101 no run time.

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>

#include "access_log.h"
#include "charger_store.h"
#include "cli.h"
#include "core_search_index/core_search_runtime.h"
#include "core_search_index/doc_file.h"
#include "core_search_index/index.h"
#include "core_search_index/stale_builds.h"
#include "drain.h"
#include "geo_service.h"
#include "grpc_server/runtime.h"
#include "grpc_server/server.h"
#include "grpc_server/service_set.h"
#include "http1/server.h"
#include "json_gateway/gateway.h"
#include "json_gateway/transcoder.h"
#include "logging.h"
#include "metrics.h"
#include "metrics_endpoint.h"
#include "overlay_reload.h"
#include "proto/health.h"
#include "proto/reflection.h"
#include "proto/service_adapter.h"
#include "routing_store/error.h"
#include "routing_store/file.h"
#include "routing_store/log.h"
#include "search_service.h"
#include "web/page.h"

namespace {

using routing_store::Error;
using routing_store::Result;

asio::ip::tcp::endpoint to_endpoint(
    const varnu_search::ListenAddress& address) {
  if (address.is_v6) return {asio::ip::address_v6(address.bytes), address.port};
  asio::ip::address_v4::bytes_type v4;
  std::memcpy(v4.data(), address.bytes.data(), v4.size());
  return {asio::ip::address_v4(v4), address.port};
}

// Lets the process open as many descriptors as the system allows it: each
// connection takes one and each search opens files. Best effort.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

#ifndef VARNU_SEARCH_VERSION
#define VARNU_SEARCH_VERSION "unknown"
#endif

// The number of documents of the index: its docs file holds one fixed-size
// record per document. Nullopt when the file cannot be looked at.
std::optional<uint64_t> index_documents(
    const varnu_search::CoreSearchRuntime& index) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(index.docs_path(), ec);
  if (ec) return std::nullopt;
  return size / core_search_index::kDocRecordSize;
}

// The JSON port: every unary method of `served` that the compiled
// descriptors describe, under its gRPC path and the routes of its http
// rules, the map page and the API description, with the gRPC port's limits.
Result<std::shared_ptr<http1::Server>> bind_json_port(
    grpc_server::Runtime& run_time, const varnu_search::Cli& cli,
    std::shared_ptr<const grpc_server::Service> served) {
  const std::vector<std::string> paths = served->methods();
  Result<std::shared_ptr<const json_gateway::Transcoder>> transcoder =
      json_gateway::Transcoder::create(proto::compiled_descriptor_set(), paths,
                                       web::http_rules());
  if (!transcoder.ok()) return std::move(transcoder).error();
  std::vector<std::string> json_paths;
  for (const json_gateway::JsonMethod& method : transcoder.value()->methods())
    json_paths.push_back(method.path);
  auto gateway = std::make_shared<const json_gateway::Gateway>(
      std::move(served), std::move(transcoder).value(),
      web::static_files(cli.map_tiles, json_paths), cli.http_cors_origins,
      run_time.blocking_executor());
  http1::ServerLimits limits;
  limits.max_head = 16384;
  limits.max_body = std::min(limits.max_body, cli.limits.connection_memory);
  limits.max_buffered = cli.limits.process_memory;
  limits.header_timeout = cli.limits.handshake_timeout;
  limits.idle_timeout = cli.limits.idle_timeout;
  limits.max_connections = cli.limits.max_connections;
  return http1::Server::bind(run_time.accept_context(), run_time.context(),
                             to_endpoint(*cli.http_listen), limits,
                             std::move(gateway));
}

// Start-up after the command line: index, chargers, listen address, service,
// listener, then serving. Returns when a step fails, or once a drain has
// ended.
Result<void> serve(grpc_server::Runtime& run_time,
                   const varnu_search::Cli& cli) {
  using varnu_search::kLogTarget;

  Result<varnu_search::CoreSearchRuntime> loaded =
      core_search_index::CoreSearchRuntime::load_from_manifest(
          cli.search_manifest);
  if (!loaded.ok()) return std::move(loaded).error();
  auto index = std::make_shared<const varnu_search::CoreSearchRuntime>(
      std::move(loaded).value());
  routing_store::log(routing_store::LogLevel::kInfo, kLogTarget,
                     "Core search loaded from " +
                         routing_store::display_path(cli.search_manifest));
  // Builds of missing bucket indexes that a killed process left unfinished.
  if (const std::size_t removed =
          core_search_index::remove_stale_index_builds(index->bucket_dir())) {
    routing_store::log(
        routing_store::LogLevel::kInfo, kLogTarget,
        "Removed unfinished bucket index builds",
        {{"count", std::to_string(removed)},
         {"dir", routing_store::display_path(index->bucket_dir())}});
  }

  // A compiled overlay, when given, stands in for the JSON one.
  const std::filesystem::path& overlay_path =
      cli.charger_overlay_bin ? *cli.charger_overlay_bin : cli.charger_overlay;
  const varnu_search::OverlayFormat overlay_format =
      cli.charger_overlay_bin ? varnu_search::OverlayFormat::kCompiled
                              : varnu_search::OverlayFormat::kJson;
  Result<varnu_search::ChargerStore> store =
      varnu_search::ChargerStore::load(overlay_path, overlay_format);
  if (!store.ok()) return std::move(store).error();
  auto chargers = std::make_shared<const varnu_search::ChargerStore>(
      std::move(store).value());
  const std::size_t charger_records = chargers->size();

  Result<varnu_search::ListenAddress> address =
      varnu_search::parse_listen_address(cli.listen);
  if (!address.ok()) return std::move(address).error();
  routing_store::log(routing_store::LogLevel::kInfo, kLogTarget,
                     "varnu-search listening",
                     {{"addr", address.value().to_string()}});

  // Searches take the index in force from the switch, which opens it on the
  // first search and again whenever the files behind its paths change.
  auto index_switch =
      std::make_shared<const core_search_index::IndexSwitch>(*index);
  // With reloads, calls take the charger store from a slot that a reload
  // replaces; without, the service holds the one store for good.
  std::shared_ptr<varnu_search::ChargerStoreSlot> charger_slot;
  std::shared_ptr<const varnu_search::SearchServiceImpl> service;
  std::shared_ptr<const varnu_search::GeoServiceImpl> geo_service;
  if (cli.reload_on_sighup) {
    charger_slot =
        std::make_shared<varnu_search::ChargerStoreSlot>(std::move(chargers));
    service = std::make_shared<const varnu_search::SearchServiceImpl>(
        index_switch, charger_slot);
    geo_service = std::make_shared<const varnu_search::GeoServiceImpl>(
        std::move(index_switch), charger_slot);
  } else {
    service = std::make_shared<const varnu_search::SearchServiceImpl>(
        index_switch, chargers);
    geo_service = std::make_shared<const varnu_search::GeoServiceImpl>(
        std::move(index_switch), std::move(chargers));
  }
  auto adapter = std::make_shared<const proto::VarnuSearchServiceServer>(
      std::move(service));
  auto geo_adapter = std::make_shared<const proto::VarnuGeoServiceServer>(
      std::move(geo_service));
  // Beside the service on the same port: health checking and server
  // reflection over the compiled-in descriptors of all three.
  Result<proto::DescriptorIndex> descriptors =
      proto::DescriptorIndex::parse(proto::compiled_descriptor_set());
  if (!descriptors.ok()) return std::move(descriptors).error();
  auto descriptor_index = std::make_shared<const proto::DescriptorIndex>(
      std::move(descriptors).value());
  // When the server drains: set_all(NOT_SERVING) as it starts, end_watches()
  // before it waits for the calls in progress.
  auto health = std::make_shared<proto::HealthStatus>();
  auto services = std::make_shared<const grpc_server::ServiceSet>(
      std::vector<std::shared_ptr<const grpc_server::Service>>{
          std::move(adapter),
          std::move(geo_adapter),
          std::make_shared<const proto::HealthService>(health),
          std::make_shared<const proto::ReflectionService>(
              proto::kReflectionV1Prefix, descriptor_index),
          std::make_shared<const proto::ReflectionService>(
              proto::kReflectionV1AlphaPrefix, descriptor_index),
      });

  // What an operator sees: metrics, the access log.
  std::shared_ptr<varnu_search::Metrics> metrics;
  std::vector<std::shared_ptr<grpc_server::Observer>> observers;
  if (cli.metrics_listen) {
    metrics = std::make_shared<varnu_search::Metrics>(services->methods(),
                                                      VARNU_SEARCH_VERSION);
    metrics->set_charger_records(charger_records);
    if (const std::optional<uint64_t> docs = index_documents(*index))
      metrics->set_index_documents(*docs);
    observers.push_back(metrics);
  }
  if (cli.access_log)
    observers.push_back(std::make_shared<varnu_search::AccessLog>());
  std::shared_ptr<grpc_server::Observer> observer;
  if (observers.size() == 1) {
    observer = observers.front();
  } else if (observers.size() > 1) {
    observer = std::make_shared<grpc_server::ObserverList>(observers);
  }

  raise_descriptor_limit();
  const std::shared_ptr<const grpc_server::Service> served = services;
  Result<std::shared_ptr<grpc_server::Server>> bound =
      grpc_server::Server::bind(run_time, to_endpoint(address.value()),
                                std::move(services), cli.limits, observer);
  if (!bound.ok()) return std::move(bound).error();
  const std::shared_ptr<grpc_server::Server> server = bound.value();
  // Serving from the first accepted connection on.
  health->set("", proto::ServingStatus::kServing);
  health->set(std::string(proto::kServiceName), proto::ServingStatus::kServing);
  health->set(std::string(proto::kGeoServiceName),
              proto::ServingStatus::kServing);

  std::shared_ptr<varnu_search::MetricsEndpoint> metrics_endpoint;
  if (metrics) {
    routing_store::log(routing_store::LogLevel::kInfo, kLogTarget,
                       "Metrics listening",
                       {{"addr", cli.metrics_listen->to_string()}});
    Result<std::shared_ptr<varnu_search::MetricsEndpoint>> endpoint =
        varnu_search::MetricsEndpoint::bind(
            run_time.context(), to_endpoint(*cli.metrics_listen),
            [metrics] { return metrics->render(); });
    if (!endpoint.ok()) return std::move(endpoint).error();
    metrics_endpoint = endpoint.value();
  }

  // The same calls as JSON over HTTP/1.1, and the map page.
  std::shared_ptr<http1::Server> http_server;
  if (cli.http_listen) {
    Result<std::shared_ptr<http1::Server>> http =
        bind_json_port(run_time, cli, served);
    if (!http.ok()) return std::move(http).error();
    http_server = http.value();
    routing_store::log(routing_store::LogLevel::kInfo, kLogTarget,
                       "JSON over HTTP listening",
                       {{"addr", cli.http_listen->to_string()}});
  }

  // Signals become operations only when asked for; otherwise they keep their
  // default actions.
  std::optional<asio::signal_set> signals;
  if (cli.drain_timeout || charger_slot) signals.emplace(run_time.context());
  std::shared_ptr<varnu_search::Drain> drain;
  if (cli.drain_timeout) {
    drain = std::make_shared<varnu_search::Drain>(
        run_time.context(), server, *cli.drain_timeout,
        [&run_time] { run_time.stop(); });
    // Health checks see the drain first; open watches end now, or the
    // drain would wait for them.
    drain->on_drain([health] {
      health->set_all(proto::ServingStatus::kNotServing);
      health->end_watches();
    });
    signals->add(SIGTERM);
    signals->add(SIGINT);
  }
  std::shared_ptr<varnu_search::OverlayReloader> reloader;
  if (charger_slot) {
    reloader = std::make_shared<varnu_search::OverlayReloader>(
        overlay_path, charger_slot, run_time.blocking_executor(),
        [metrics](bool ok, std::size_t records) {
          if (!metrics) return;
          timespec now{};
          clock_gettime(CLOCK_REALTIME, &now);
          metrics->overlay_reloaded(ok,
                                    static_cast<double>(now.tv_sec) +
                                        static_cast<double>(now.tv_nsec) / 1e9);
          metrics->set_charger_records(records);
        },
        overlay_format);
    signals->add(SIGHUP);
  }
  std::function<void()> await_signal = [&] {
    signals->async_wait([&](const asio::error_code& ec, int signal_number) {
      if (ec) return;
      if (signal_number == SIGHUP) {
        reloader->request();
      } else {
        drain->begin();
      }
      await_signal();
    });
  };
  if (signals) await_signal();

  server->start();
  if (metrics_endpoint) metrics_endpoint->start();
  if (http_server) http_server->start();
  run_time.join();  // without a drain the workers never stop
  if (!drain) return Error("the run time stopped");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Fixed allocator thresholds, so that memory a hostile client made the
  // service hold goes back to the system once freed: blocks of 256 KiB and
  // more (partial request messages, write batches) are mapped on their own and
  // unmapped on free, and a heap keeps at most 1 MiB free at its top. glibc
  // otherwise raises both after the first large block is freed, and a thread's
  // heap then keeps megabytes that malloc_trim cannot return.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);

  // Writing to a connection the peer has closed is an error of that
  // connection, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  Result<std::unique_ptr<grpc_server::Runtime>> run_time =
      grpc_server::Runtime::create();
  if (!run_time.ok()) {
    (void)routing_store::write_all(
        STDERR_FILENO,
        "Failed building the Runtime: " + run_time.error().message() + "\n");
    return 101;
  }

  varnu_search::init_logging();

  std::vector<std::string> args(argv, argv + argc);
  varnu_search::CliOutcome cli =
      varnu_search::parse_cli(args, varnu_search::CliEnv::from_process());
  if (!cli.cli) {
    (void)routing_store::write_all(STDOUT_FILENO, cli.out);
    (void)routing_store::write_all(STDERR_FILENO, cli.err);
    return cli.exit_status;
  }

  const Result<void> served = serve(*run_time.value(), *cli.cli);
  if (served.ok()) return 0;  // drained
  (void)routing_store::write_all(STDERR_FILENO, served.error().report());
  return 1;
}
