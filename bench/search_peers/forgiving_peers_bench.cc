// The service's forgiving search against Xapian's forgiving modes
// (xapian_forgiving.h), in process, on the same documents and queries typed
// as drivers type them (typed_queries.h):
//
//   forgiving_peers_bench --manifest PATH --xapian DIR
//                         (--input JSONL | --queries FILE)
//                         [--per-mode 50] [--seed 1] [--modes
//                         complete,typo,fold]
//                         [--rounds 5] [--limit 10] [--label TEXT]
//                         [--clock wall|cpu] [--write-queries FILE]
//
// The queries are made from random documents of the builder's input (--input,
// `per-mode` per mode with the seed) or read from a file of "mode<TAB>query"
// lines (--queries); --write-queries saves them in that form (for
// forgiving_grpc_load). Each mode has its own options: complete: the
// service's completion of the last token, Xapian's QueryParser FLAG_PARTIAL;
// typo: the service's max_typos 1, Xapian's one-edit expansion; fold: the
// service's fold_accents, Xapian's folded terms. Both sides return `limit`
// hits (10 by default, as an app's list shows) and read each hit's text;
// Xapian takes its default get_mset(0, limit), which need not count every
// match, where the service scores every candidate.
//
// First an untimed pass, per mode: how many queries each side answers with
// at least one hit, and for how many the two top lists share a document (by
// key). They rank differently by design, so the answers are not required to
// be equal. Then, per mode, `rounds` rounds each running the mode's queries
// through one side and then the other, the side that goes first
// alternating. Reported per mode and side: queries per second (median over
// rounds), p50 and p99 of all single calls, and the ratio of q/s; then the
// three queries of each mode that are slowest for the service; the last
// lines ("row ...") are a machine-readable summary for forgiving.sh.
//
// Run it pinned to one core (taskset); it is single-threaded.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

#include "core_search_index/index.h"
#include "core_search_index/search.h"
#include "input_line.h"
#include "typed_queries.h"
#include "xapian_forgiving.h"

namespace {

namespace cs = routing_store::core_search;
using core_search_index::CoreSearchRuntime;
using core_search_index::IndexSwitch;
using namespace varnu_bench;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "forgiving_peers_bench: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  std::string manifest, xapian, input, queries, write_queries;
  std::vector<TypedMode> modes{std::begin(kSpeedModes), std::end(kSpeedModes)};
  std::size_t per_mode = 50;
  uint64_t seed = 1;
  int rounds = 5;
  std::size_t limit = 10;
  std::string label = "-";
  bool cpu_clock = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) fail("missing value for " + std::string(arg));
    const char* value = argv[++i];
    if (arg == "--manifest") {
      o.manifest = value;
    } else if (arg == "--xapian") {
      o.xapian = value;
    } else if (arg == "--input") {
      o.input = value;
    } else if (arg == "--queries") {
      o.queries = value;
    } else if (arg == "--write-queries") {
      o.write_queries = value;
    } else if (arg == "--per-mode") {
      o.per_mode = static_cast<std::size_t>(std::max(1, std::atoi(value)));
    } else if (arg == "--seed") {
      o.seed = std::strtoull(value, nullptr, 10);
    } else if (arg == "--rounds") {
      o.rounds = std::max(1, std::atoi(value));
    } else if (arg == "--limit") {
      o.limit = static_cast<std::size_t>(std::max(1, std::atoi(value)));
    } else if (arg == "--label") {
      o.label = value;
    } else if (arg == "--modes") {
      o.modes.clear();
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto name = rest.substr(0, comma);
        const auto mode = parse_mode(name);
        if (!mode) fail("unknown mode " + std::string(name));
        o.modes.push_back(*mode);
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      }
    } else if (arg == "--clock") {
      const std::string_view clock = value;
      if (clock != "wall" && clock != "cpu") fail("--clock takes wall or cpu");
      o.cpu_clock = clock == "cpu";
    } else {
      fail("unknown option " + std::string(arg));
    }
  }
  if (o.manifest.empty() || o.xapian.empty() ||
      o.input.empty() == o.queries.empty())
    fail("--manifest, --xapian and one of --input and --queries are required");
  return o;
}

// The texts of the builder's input, in line order.
std::vector<std::string> read_texts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (varnu_index_build::is_blank_line(line)) continue;
    auto doc = varnu_index_build::parse_document_line(line.data(), line.size());
    if (!doc.ok()) fail(path + ": " + doc.error().message());
    out.emplace_back(doc.value().text);
  }
  return out;
}

double now_seconds(bool cpu_clock) {
  if (cpu_clock) {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) +
           static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}

struct Side {
  std::vector<double> calls;          // seconds per call, all rounds
  std::vector<double> round_seconds;  // one per round
  double qps(std::size_t n) const {
    return static_cast<double>(n) / percentile(round_seconds, 0.5);
  }
};

class Peers {
 public:
  Peers(const Options& o)
      : runtime_(load(o.manifest)), indexes_(runtime_), xapian_(o.xapian) {
    // The term dictionary and the document figures, which the service
    // makes on its first searches, made before anything is timed.
    const auto index = indexes_.current();
    if (!index->terms().ok()) fail("cannot make the term dictionary");
    (void)index->figures(core_search_index::FiguresMaking::kNow);
  }

  std::vector<uint64_t> service(const TypedQuery& q, std::size_t limit) const {
    core_search_index::SearchQuery query;
    query.text = q.text;
    query.limit = limit;
    query.forgiving = mode_options(q.mode);
    auto hits = core_search_index::search(*indexes_.current(), query);
    if (!hits.ok())
      fail("search \"" + q.text + "\": " + hits.error().message());
    std::vector<uint64_t> keys;
    for (const auto& h : hits.value()) keys.push_back(h.doc_key);
    return keys;
  }

  std::size_t xapian(const TypedQuery& q, std::size_t limit) {
    return xapian_
        .search(q.text, xapian_mode(q.mode),
                static_cast<Xapian::doccount>(limit))
        .size();
  }

  std::vector<uint64_t> xapian_keys(const TypedQuery& q, std::size_t limit) {
    std::vector<uint64_t> keys;
    for (const Xapian::docid id : xapian_.search(
             q.text, xapian_mode(q.mode), static_cast<Xapian::doccount>(limit)))
      keys.push_back(xapian_.key(id));
    return keys;
  }

  std::size_t alphabet() const { return xapian_.alphabet_size(); }
  Xapian::doccount documents() const { return xapian_.db().get_doccount(); }

 private:
  static CoreSearchRuntime load(const std::string& manifest) {
    auto r = CoreSearchRuntime::load_from_manifest(manifest);
    if (!r.ok()) fail(r.error().message());
    return std::move(r).value();
  }

  CoreSearchRuntime runtime_;
  IndexSwitch indexes_;
  XapianForgiving xapian_;
};

// The three queries of a mode with the slowest median call for the
// service, as lines "mode "query": service ms, Xapian ms". `service` and
// `xapian` hold round after round of one call per query.
void slowest(const std::vector<TypedQuery>& queries,
             const std::vector<double>& service,
             const std::vector<double>& xapian, std::vector<std::string>& out) {
  const std::size_t n = queries.size();
  const auto med = [n](const std::vector<double>& calls, std::size_t q) {
    std::vector<double> v;
    for (std::size_t i = q; i < calls.size(); i += n) v.push_back(calls[i]);
    return percentile(v, 0.5) * 1e3;
  };
  std::vector<std::pair<double, std::size_t>> order;
  for (std::size_t q = 0; q < n; ++q) order.emplace_back(med(service, q), q);
  std::sort(order.begin(), order.end(), std::greater<>());
  for (std::size_t k = 0; k < std::min<std::size_t>(3, n); ++k) {
    const std::size_t q = order[k].second;
    char line[256];
    std::snprintf(line, sizeof line, "%-8s %-28s service %8.3f  Xapian %8.3f",
                  mode_name(queries[q].mode),
                  ("\"" + queries[q].text + "\"").c_str(), order[k].first,
                  med(xapian, q));
    out.push_back(line);
  }
}

int run(const Options& o) {
  std::vector<TypedQuery> all;
  if (!o.queries.empty()) {
    all = read_queries(o.queries);
  } else {
    const std::vector<std::string> texts = read_texts(o.input);
    Rng rng(o.seed);
    for (const TypedMode mode : o.modes) {
      auto made = make_queries(texts, mode, o.per_mode, rng);
      if (made.size() < o.per_mode)
        std::fprintf(stderr, "only %zu %s queries\n", made.size(),
                     mode_name(mode));
      all.insert(all.end(), made.begin(), made.end());
    }
  }
  if (!o.write_queries.empty()) write_queries(o.write_queries, all);

  Peers peers(o);
  std::printf(
      "%s: %u documents, Xapian alphabet %zu scalar values, limit %zu\n",
      o.label.c_str(), peers.documents(), peers.alphabet(), o.limit);
  std::printf("%-8s %7s | %11s %8s %8s | %11s %8s %8s | %6s | %s\n", "mode",
              "queries", "service q/s", "p50 ms", "p99 ms", "Xapian q/s",
              "p50 ms", "p99 ms", "ratio",
              "found (service, Xapian, both; top lists share a document)");
  std::vector<std::string> rows, slow;
  for (const TypedMode mode : o.modes) {
    std::vector<TypedQuery> queries;
    for (const TypedQuery& q : all)
      if (q.mode == mode) queries.push_back(q);
    if (queries.empty()) continue;
    const std::size_t n = queries.size();

    std::size_t s_found = 0, x_found = 0, both = 0, shared = 0;
    for (const TypedQuery& q : queries) {
      const std::vector<uint64_t> s = peers.service(q, o.limit);
      const std::vector<uint64_t> x = peers.xapian_keys(q, o.limit);
      s_found += !s.empty();
      x_found += !x.empty();
      both += !s.empty() && !x.empty();
      const std::set<uint64_t> xs(x.begin(), x.end());
      shared += std::any_of(s.begin(), s.end(),
                            [&](uint64_t k) { return xs.count(k) > 0; });
    }

    Side service, xapian;
    std::size_t sink = 0;
    const auto pass = [&](Side& side, bool is_service) {
      double total = 0;
      for (const TypedQuery& q : queries) {
        const double t0 = now_seconds(o.cpu_clock);
        sink += is_service ? peers.service(q, o.limit).size()
                           : peers.xapian(q, o.limit);
        const double s = now_seconds(o.cpu_clock) - t0;
        side.calls.push_back(s);
        total += s;
      }
      side.round_seconds.push_back(total);
    };
    for (int r = 0; r < o.rounds; ++r) {
      if (r % 2 == 0) {
        pass(service, true);
        pass(xapian, false);
      } else {
        pass(xapian, false);
        pass(service, true);
      }
    }
    if (sink == 0)
      std::fprintf(stderr, "no hits at all for %s\n", mode_name(mode));
    const double sq = service.qps(n), xq = xapian.qps(n);
    const double s50 = percentile(service.calls, 0.5) * 1e3;
    const double s99 = percentile(service.calls, 0.99) * 1e3;
    const double x50 = percentile(xapian.calls, 0.5) * 1e3;
    const double x99 = percentile(xapian.calls, 0.99) * 1e3;
    std::printf(
        "%-8s %7zu | %11.1f %8.3f %8.3f | %11.1f %8.3f %8.3f | %6.2f | %zu, "
        "%zu, %zu; %zu\n",
        mode_name(mode), n, sq, s50, s99, xq, x50, x99, sq / xq, s_found,
        x_found, both, shared);
    char row[512];
    std::snprintf(row, sizeof row,
                  "row %s %s queries=%zu service_qps=%.1f service_p50=%.3f "
                  "service_p99=%.3f xapian_qps=%.1f xapian_p50=%.3f "
                  "xapian_p99=%.3f ratio=%.2f service_found=%zu "
                  "xapian_found=%zu both=%zu shared=%zu",
                  o.label.c_str(), mode_name(mode), n, sq, s50, s99, xq, x50,
                  x99, sq / xq, s_found, x_found, both, shared);
    rows.push_back(row);
    slowest(queries, service.calls, xapian.calls, slow);
  }
  std::printf(
      "(%d alternating rounds per mode; q/s: median of rounds; p50, p99: all "
      "calls; ratio: service q/s / Xapian q/s)\n",
      o.rounds);
  std::printf("slowest queries for the service (median ms per call):\n");
  for (const std::string& line : slow) std::printf("  %s\n", line.c_str());
  for (const std::string& r : rows) std::printf("%s\n", r.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    return run(options);
  } catch (const Xapian::Error& e) {
    fail("xapian: " + e.get_description());
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
