// The service's location search against Xapian, in process, on the same
// documents and the same queries:
//
//   search_peers_bench --manifest PATH --xapian DIR --queries FILE
//                      [--rounds N] [--limit N] [--slowest N] [--label TEXT]
//                      [--only service|xapian] [--clock wall|cpu]
//
// Xapian runs in exact-count mode: an AND of the query's tokens, BM25,
// get_mset(0, limit, doccount), so that every match is counted as the service
// scores every candidate; the data (text) of each returned document is read.
// Both sides tokenise the query inside the timed call.
//
// First an untimed pass checks, for every query, that the service's candidate
// set (the intersection of its postings) equals Xapian's full match set, and
// that both return min(limit, matches) hits; any difference ends the run with
// status 1. Then `rounds` rounds, each running the whole list through one side
// and then the other, the side that goes first alternating. Reported per side:
// queries per second (median over rounds), p50 and p99 of all single calls,
// and the slowest queries by the service's median time. The last line is a
// machine-readable summary ("row ...") for bench/search_peers/run.sh.
// --only times one side alone (after the same check), for profiling it.
// --clock cpu times each call by the thread's processor time instead of the
// wall clock: on a busy machine, time spent waiting for the processor then
// counts for neither side.
//
// Run it pinned to one core (taskset); it is single-threaded.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

#include "core_search_index/bucket_index.h"
#include "core_search_index/doc_figures.h"
#include "core_search_index/index.h"
#include "core_search_index/search.h"
#include "routing_store/core_search/tokens.h"

namespace {

namespace cs = routing_store::core_search;
using core_search_index::CoreSearchRuntime;
using core_search_index::IndexSwitch;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "search_peers_bench: %s\n", message.c_str());
  std::exit(1);
}

// The service's search, as one call: the index in force, as the service
// takes it for each call, and the search over it; the only entry into the
// search pipeline that the benchmark times. Returns the number of hits.
std::size_t run_search(const IndexSwitch& indexes, const std::string& query,
                       int32_t limit) {
  core_search_index::SearchQuery q;
  q.text = query;
  q.limit = static_cast<std::size_t>(limit);
  auto hits = core_search_index::search(*indexes.current(), q);
  if (!hits.ok()) fail("search \"" + query + "\": " + hits.error().message());
  return hits.value().size();
}

// Xapian's side of the same call. Returns the number of hits.
std::size_t run_xapian(const Xapian::Database& db, const std::string& query,
                       int32_t limit) {
  const std::vector<std::string> tokens = cs::query_tokens_for_and(query);
  Xapian::Enquire enquire(db);
  enquire.set_query(
      Xapian::Query(Xapian::Query::OP_AND, tokens.begin(), tokens.end()));
  const Xapian::MSet mset = enquire.get_mset(
      0, static_cast<Xapian::doccount>(limit), db.get_doccount());
  std::size_t bytes = 0;
  for (auto it = mset.begin(); it != mset.end(); ++it)
    bytes += it.get_document().get_data().size();
  if (bytes == 0 && !mset.empty()) fail("empty document data in Xapian");
  return mset.size();
}

// The documents that hold every token of the query, by the service's own
// postings, ascending.
std::vector<uint32_t> service_matches(const CoreSearchRuntime& runtime,
                                      const std::string& query) {
  std::vector<uint32_t> out;
  bool first = true;
  for (const std::string& token : cs::query_tokens_for_and(query)) {
    auto list = core_search_index::find_postings(runtime.bucket_dir(), token);
    if (!list.ok())
      fail("postings of " + token + ": " + list.error().message());
    out = first ? std::move(list).value()
                : core_search_index::intersect_postings(out, list.value());
    first = false;
  }
  return out;
}

// Xapian's full match set as the service's doc numbers, ascending, and its
// count of matches, which must be exact.
std::vector<uint32_t> xapian_matches(const Xapian::Database& db,
                                     const std::string& query) {
  const std::vector<std::string> tokens = cs::query_tokens_for_and(query);
  Xapian::Enquire enquire(db);
  enquire.set_query(
      Xapian::Query(Xapian::Query::OP_AND, tokens.begin(), tokens.end()));
  const Xapian::MSet mset =
      enquire.get_mset(0, db.get_doccount(), db.get_doccount());
  if (mset.get_matches_lower_bound() != mset.get_matches_upper_bound() ||
      mset.get_matches_estimated() != mset.size())
    fail("Xapian's count of \"" + query + "\" is not exact");
  std::vector<uint32_t> out;
  out.reserve(mset.size());
  for (auto it = mset.begin(); it != mset.end(); ++it)
    out.push_back(static_cast<uint32_t>(*it - 1));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> read_queries(const char* path) {
  std::ifstream in(path);
  if (!in) fail(std::string("cannot open ") + path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    line = line.substr(b, line.find_last_not_of(" \t\r") + 1 - b);
    out.push_back(line);
  }
  if (out.empty()) fail(std::string("no queries in ") + path);
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Seconds per call of one side: times[query][round].
struct Side {
  const char* name;
  std::vector<std::vector<double>> times;
  std::vector<double> round_seconds;

  std::vector<double> all() const {
    std::vector<double> out;
    for (const auto& q : times) out.insert(out.end(), q.begin(), q.end());
    return out;
  }
  double qps(std::size_t queries) const {
    return static_cast<double>(queries) / median(round_seconds);
  }
};

struct Options {
  const char* manifest = nullptr;
  const char* xapian = nullptr;
  const char* queries = nullptr;
  int rounds = 5;
  int32_t limit = 100;
  int slowest = 5;
  std::string label = "-";
  std::string only;  // empty: both sides
  bool cpu_clock = false;
};

// Seconds of the chosen clock.
double now_seconds(bool cpu_clock) {
  if (cpu_clock) {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) +
           static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (i + 1 >= argc) fail(std::string("missing value for ") + arg);
    const char* value = argv[++i];
    if (!std::strcmp(arg, "--manifest")) {
      o.manifest = value;
    } else if (!std::strcmp(arg, "--xapian")) {
      o.xapian = value;
    } else if (!std::strcmp(arg, "--queries")) {
      o.queries = value;
    } else if (!std::strcmp(arg, "--rounds")) {
      o.rounds = std::max(1, std::atoi(value));
    } else if (!std::strcmp(arg, "--limit")) {
      o.limit = std::max(1, std::atoi(value));
    } else if (!std::strcmp(arg, "--slowest")) {
      o.slowest = std::max(0, std::atoi(value));
    } else if (!std::strcmp(arg, "--label")) {
      o.label = value;
    } else if (!std::strcmp(arg, "--only")) {
      o.only = value;
      if (o.only != "service" && o.only != "xapian")
        fail("--only takes service or xapian");
    } else if (!std::strcmp(arg, "--clock")) {
      const std::string_view clock = value;
      if (clock != "wall" && clock != "cpu") fail("--clock takes wall or cpu");
      o.cpu_clock = clock == "cpu";
    } else {
      fail(std::string("unknown option ") + arg);
    }
  }
  if (!o.manifest || !o.xapian || !o.queries)
    fail("--manifest, --xapian and --queries are required");
  return o;
}

int run(const Options& o) {
  auto runtime = CoreSearchRuntime::load_from_manifest(o.manifest);
  if (!runtime.ok()) fail(runtime.error().message());
  const CoreSearchRuntime& rt = runtime.value();
  const IndexSwitch indexes(rt);
  const Xapian::Database db(o.xapian);
  const std::vector<std::string> queries = read_queries(o.queries);
  const std::size_t n = queries.size();

  // The figures of the documents, which the service makes on its first
  // search in the background, made here before anything is timed.
  {
    const double t0 = now_seconds(false);
    const auto figures =
        indexes.current()->figures(core_search_index::FiguresMaking::kNow);
    std::printf("document figures: %s in %.0f ms\n",
                figures ? "made" : "not made", (now_seconds(false) - t0) * 1e3);
  }

  // Untimed: the match sets agree, and both sides answer as many hits.
  std::vector<std::size_t> matches(n);
  for (std::size_t q = 0; q < n; ++q) {
    const std::vector<uint32_t> ours = service_matches(rt, queries[q]);
    if (ours != xapian_matches(db, queries[q]))
      fail("match sets differ for \"" + queries[q] + "\"");
    matches[q] = ours.size();
    const std::size_t want =
        std::min(ours.size(), static_cast<std::size_t>(o.limit));
    if (run_search(indexes, queries[q], o.limit) != want ||
        run_xapian(db, queries[q], o.limit) != want)
      fail("hit counts differ for \"" + queries[q] + "\"");
    if (ours.empty())
      std::fprintf(stderr, "warning: no match for \"%s\"\n",
                   queries[q].c_str());
  }
  std::printf("%s: %u documents, %zu queries, match sets agree\n",
              o.label.c_str(), db.get_doccount(), n);

  Side service{"service", std::vector<std::vector<double>>(n), {}};
  Side xapian{"xapian", std::vector<std::vector<double>>(n), {}};
  std::size_t sink = 0;
  auto pass = [&](Side& side, bool is_service) {
    double total = 0;
    for (std::size_t q = 0; q < n; ++q) {
      const double t0 = now_seconds(o.cpu_clock);
      sink += is_service ? run_search(indexes, queries[q], o.limit)
                         : run_xapian(db, queries[q], o.limit);
      const double s = now_seconds(o.cpu_clock) - t0;
      side.times[q].push_back(s);
      total += s;
    }
    side.round_seconds.push_back(total);
  };
  if (!o.only.empty()) {
    Side& side = o.only == "service" ? service : xapian;
    for (int r = 0; r < o.rounds; ++r) pass(side, o.only == "service");
    std::printf("%s alone: %.1f q/s, p50 %.3f ms, p99 %.3f ms\n", side.name,
                side.qps(n), median(side.all()) * 1e3,
                percentile(side.all(), 0.99) * 1e3);
    return 0;
  }
  for (int r = 0; r < o.rounds; ++r) {
    if (r % 2 == 0) {
      pass(service, true);
      pass(xapian, false);
    } else {
      pass(xapian, false);
      pass(service, true);
    }
  }
  if (sink == 0 && o.rounds > 0) std::fprintf(stderr, "no hits at all\n");

  const double s_qps = service.qps(n), x_qps = xapian.qps(n);
  const double s50 = median(service.all()) * 1e3;
  const double s99 = percentile(service.all(), 0.99) * 1e3;
  const double x50 = median(xapian.all()) * 1e3;
  const double x99 = percentile(xapian.all(), 0.99) * 1e3;
  std::printf(
      "%d rounds, limit %d, median of rounds (q/s) and of all calls "
      "(p50, p99)\n",
      o.rounds, o.limit);
  std::printf("  %-8s %10s %10s %10s\n", "", "q/s", "p50 ms", "p99 ms");
  std::printf("  %-8s %10.1f %10.3f %10.3f\n", "service", s_qps, s50, s99);
  std::printf("  %-8s %10.1f %10.3f %10.3f\n", "xapian", x_qps, x50, x99);
  std::printf("  service/xapian q/s: %.2f\n", s_qps / x_qps);

  std::vector<std::size_t> order(n);
  for (std::size_t q = 0; q < n; ++q) order[q] = q;
  std::vector<double> s_med(n), x_med(n);
  for (std::size_t q = 0; q < n; ++q) {
    s_med[q] = median(service.times[q]) * 1e3;
    x_med[q] = median(xapian.times[q]) * 1e3;
  }
  std::stable_sort(
      order.begin(), order.end(),
      [&](std::size_t a, std::size_t b) { return s_med[a] > s_med[b]; });
  const std::size_t shown = std::min(n, static_cast<std::size_t>(o.slowest));
  std::printf("slowest queries for the service (median ms per call):\n");
  std::printf("  %-32s %9s %10s %10s %7s\n", "query", "matches", "service",
              "xapian", "xap/svc");
  for (std::size_t k = 0; k < shown; ++k) {
    const std::size_t q = order[k];
    std::printf("  %-32s %9zu %10.3f %10.3f %7.2f\n", queries[q].c_str(),
                matches[q], s_med[q], x_med[q], x_med[q] / s_med[q]);
  }
  std::printf(
      "row %s service_qps=%.1f service_p50=%.3f service_p99=%.3f "
      "xapian_qps=%.1f xapian_p50=%.3f xapian_p99=%.3f ratio=%.2f\n",
      o.label.c_str(), s_qps, s50, s99, x_qps, x50, x99, s_qps / x_qps);
  for (std::size_t k = 0; k < shown; ++k) {
    const std::size_t q = order[k];
    std::printf("slow %s \"%s\" matches=%zu service=%.3f xapian=%.3f\n",
                o.label.c_str(), queries[q].c_str(), matches[q], s_med[q],
                x_med[q]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    return run(options);
  } catch (const Xapian::Error& e) {
    fail("xapian: " + e.get_description());
  }
}
