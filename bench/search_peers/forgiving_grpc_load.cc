// Load for the forgiving search end to end: typed queries (a file of
// "mode<TAB>query" lines, as forgiving_peers_bench --write-queries makes
// them) sent to a running service with the official gRPC C++ client, or run
// through Xapian's matching forgiving mode in process, for comparison in the
// same run:
//
//   forgiving_grpc_load --queries FILE --mode complete|typo|fold
//                       (--addr HOST:PORT | --xapian DIR)
//                       [--seconds 5] [--in-flight 4] [--limit 10]
//                       [--label TEXT]
//
// gRPC: one channel, the asynchronous API on one completion queue, `in-flight`
// calls outstanding at all times, each new call taking the next query of the
// mode (cycling), with the mode's options (complete_last_token, max_typos 1
// or fold_accents) and `limit`. Xapian: one thread, the same queries one after
// another. Both first run every query once untimed, then for `seconds`.
// Prints one line: calls, calls per second, p50 and p99 latency of single
// calls, and the calls that did not end with OK ("e2e ..." for forgiving.sh).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <xapian.h>

#include "typed_queries.h"
#include "varnu_search.grpc.pb.h"
#include "xapian_forgiving.h"

namespace {

using namespace varnu_bench;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "forgiving_grpc_load: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  std::string queries, addr, xapian, label = "-";
  TypedMode mode = TypedMode::kComplete;
  double seconds = 5;
  int in_flight = 4;
  int limit = 10;
};

Options parse(int argc, char** argv) {
  Options o;
  bool mode_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) fail("missing value for " + std::string(arg));
    const char* value = argv[++i];
    if (arg == "--queries") {
      o.queries = value;
    } else if (arg == "--addr") {
      o.addr = value;
    } else if (arg == "--xapian") {
      o.xapian = value;
    } else if (arg == "--label") {
      o.label = value;
    } else if (arg == "--mode") {
      const auto m = parse_mode(value);
      if (!m) fail(std::string("unknown mode ") + value);
      o.mode = *m;
      mode_given = true;
    } else if (arg == "--seconds") {
      o.seconds = std::max(0.1, std::atof(value));
    } else if (arg == "--in-flight") {
      o.in_flight = std::max(1, std::atoi(value));
    } else if (arg == "--limit") {
      o.limit = std::max(1, std::atoi(value));
    } else {
      fail("unknown option " + std::string(arg));
    }
  }
  if (o.queries.empty() || !mode_given || o.addr.empty() == o.xapian.empty())
    fail("--queries, --mode and one of --addr and --xapian are required");
  return o;
}

struct Tally {
  std::vector<double> latencies;  // seconds
  std::size_t errors = 0;
  double seconds = 0;

  void print(const Options& o, const char* engine) {
    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double p) {
      if (latencies.empty()) return 0.0;
      const auto i =
          static_cast<std::size_t>(p * static_cast<double>(latencies.size()));
      return latencies[std::min(i, latencies.size() - 1)] * 1e3;
    };
    std::printf(
        "e2e %s %s %s calls=%zu qps=%.1f p50=%.3f p99=%.3f errors=%zu\n",
        o.label.c_str(), engine, mode_name(o.mode), latencies.size(),
        static_cast<double>(latencies.size()) / seconds, pct(0.5), pct(0.99),
        errors);
  }
};

varnu_search::SearchLocationsRequest request(const TypedQuery& q, int limit) {
  varnu_search::SearchLocationsRequest r;
  r.set_query(q.text);
  r.set_limit(limit);
  const auto options = mode_options(q.mode);
  r.set_complete_last_token(options.complete_last_token);
  r.set_max_typos(options.max_typos);
  r.set_fold_accents(options.fold_accents);
  return r;
}

struct Call {
  grpc::ClientContext context;
  varnu_search::SearchLocationsResponse response;
  grpc::Status status;
  std::unique_ptr<
      grpc::ClientAsyncResponseReader<varnu_search::SearchLocationsResponse>>
      reader;
  Clock::time_point started;
};

void run_grpc(const Options& o, const std::vector<TypedQuery>& queries) {
  auto channel =
      grpc::CreateChannel(o.addr, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() +
                                 std::chrono::seconds(10)))
    fail("cannot connect to " + o.addr);
  auto stub = varnu_search::VarnuSearchService::NewStub(channel);
  for (const TypedQuery& q : queries) {  // untimed pass
    grpc::ClientContext context;
    varnu_search::SearchLocationsResponse response;
    const grpc::Status s =
        stub->SearchLocations(&context, request(q, o.limit), &response);
    if (!s.ok()) fail("\"" + q.text + "\": " + s.error_message());
  }

  grpc::CompletionQueue cq;
  std::size_t next = 0;
  const auto start_call = [&] {
    auto* call = new Call;
    call->started = Clock::now();
    call->reader = stub->PrepareAsyncSearchLocations(
        &call->context, request(queries[next++ % queries.size()], o.limit),
        &cq);
    call->reader->StartCall();
    call->reader->Finish(&call->response, &call->status, call);
  };
  Tally tally;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end =
      begin + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(o.seconds));
  for (int i = 0; i < o.in_flight; ++i) start_call();
  int outstanding = o.in_flight;
  Clock::time_point last = begin;
  void* tag = nullptr;
  bool ok = false;
  while (outstanding > 0 && cq.Next(&tag, &ok)) {
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    last = Clock::now();
    --outstanding;
    if (ok && call->status.ok()) {
      tally.latencies.push_back(
          std::chrono::duration<double>(last - call->started).count());
    } else {
      ++tally.errors;
    }
    if (last < end) {
      start_call();
      ++outstanding;
    }
  }
  tally.seconds = std::chrono::duration<double>(last - begin).count();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  tally.print(o, "service");
}

void run_xapian(const Options& o, const std::vector<TypedQuery>& queries) {
  XapianForgiving xapian(o.xapian);
  const XapianMode mode = xapian_mode(o.mode);
  const auto limit = static_cast<Xapian::doccount>(o.limit);
  for (const TypedQuery& q : queries) xapian.search(q.text, mode, limit);
  Tally tally;
  const Clock::time_point begin = Clock::now();
  Clock::time_point now = begin;
  for (std::size_t next = 0;
       std::chrono::duration<double>(now - begin).count() < o.seconds; ++next) {
    const Clock::time_point t0 = Clock::now();
    xapian.search(queries[next % queries.size()].text, mode, limit);
    now = Clock::now();
    tally.latencies.push_back(std::chrono::duration<double>(now - t0).count());
  }
  tally.seconds = std::chrono::duration<double>(now - begin).count();
  tally.print(o, "xapian");
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    std::vector<TypedQuery> queries;
    for (const TypedQuery& q : read_queries(o.queries))
      if (q.mode == o.mode) queries.push_back(q);
    if (queries.empty()) fail("no queries of that mode in " + o.queries);
    if (o.xapian.empty()) {
      run_grpc(o, queries);
    } else {
      run_xapian(o, queries);
    }
  } catch (const Xapian::Error& e) {
    fail("xapian: " + e.get_description());
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
