// varnu-grpc-load: mixed unary calls with the official gRPC C++ client, for
// the replica, scale-out and soak runs.
//
//   varnu-grpc-load --target HOST:PORT [--threads N] [--seconds S]
//       [--mix KIND:WEIGHT,...] [--queries FILE] [--service-config FILE]
//       [--report-every S] [--deadline-ms MS] [--seed N]
//   varnu-grpc-load compare --target HOST:PORT --against HOST:PORT
//       --queries FILE [--seed N] [--count N]
//
// Load: THREADS threads (each on a channel and connection of its own) call
// for SECONDS seconds; every REPORT_EVERY seconds and at the end it prints a
// line with the calls, the errors by code and p50/p99 per kind of call. The
// kinds of call are the rows of kCalls: exact, forgiving, box (search
// service), nearest, route, reverse (geography service); a new method is one
// row (and, for a new service, its stub in Stubs). Exits 0 iff every call
// succeeded.
//
// Compare: sends the same calls (COUNT of each kind, drawn with SEED) to both
// targets and compares the answers byte for byte; exits 0 iff all are equal.
//
// --service-config takes a gRPC service config in its standard JSON form (for
// example deploy/grpc-client-service-config.json, the retry policy).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "varnu_geo.grpc.pb.h"
#include "varnu_search.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one call needs: the stubs of one channel and the drawn request data.
struct Stubs {
  std::unique_ptr<varnu_search::VarnuSearchService::Stub> search;
  std::unique_ptr<varnu_search::VarnuGeoService::Stub> geo;

  explicit Stubs(const std::shared_ptr<grpc::Channel>& channel)
      : search(varnu_search::VarnuSearchService::NewStub(channel)),
        geo(varnu_search::VarnuGeoService::NewStub(channel)) {}
};

struct Draw {
  std::mt19937_64& rng;
  const std::vector<std::string>& queries;

  const std::string& query() {
    return queries[std::uniform_int_distribution<size_t>(
        0, queries.size() - 1)(rng)];
  }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
};

// One call: fills `answer` with the serialized response when it succeeds.
using CallFn = std::function<grpc::Status(Stubs&, Draw&, grpc::ClientContext&,
                                          std::string& answer)>;

struct CallKind {
  const char* name;
  CallFn call;
};

// A query as a driver types it: the last word cut after 2 to 6 bytes (at a
// character's end), or one ASCII letter replaced by another.
std::string forgiving_form(Draw& draw, const std::string& query) {
  std::string q = query;
  if (draw.below(2) == 0) {
    size_t start = q.find_last_of(' ');
    start = start == std::string::npos ? 0 : start + 1;
    size_t keep = 2 + static_cast<size_t>(draw.below(5));
    // Whole characters only: no cut inside a UTF-8 sequence.
    while (start + keep < q.size() &&
           (static_cast<unsigned char>(q[start + keep]) & 0xC0) == 0x80) {
      ++keep;
    }
    if (q.size() - start > keep) q.resize(start + keep);
  } else {
    std::vector<size_t> letters;
    for (size_t i = 0; i < q.size(); ++i) {
      if (q[i] >= 'a' && q[i] <= 'z') letters.push_back(i);
    }
    if (!letters.empty()) {
      q[letters[static_cast<size_t>(
          draw.below(static_cast<int>(letters.size())))]] =
          static_cast<char>('a' + draw.below(26));
    }
  }
  return q;
}

// One unary call through `stub`; the answer serialized when it succeeds.
template <typename Stub, typename Request, typename Response>
grpc::Status unary(Stub& stub,
                   grpc::Status (Stub::*method)(grpc::ClientContext*,
                                                const Request&, Response*),
                   grpc::ClientContext& context, const Request& request,
                   std::string& answer) {
  Response response;
  grpc::Status status = (stub.*method)(&context, request, &response);
  if (status.ok()) answer = response.SerializeAsString();
  return status;
}

// A point in central Europe, where scripts/gen-overlay.py puts its stations.
varnu_search::LatLng station_area_point(Draw& draw) {
  varnu_search::LatLng p;
  p.set_latitude(draw.uniform(46.0, 53.5));
  p.set_longitude(draw.uniform(6.0, 17.0));
  return p;
}

// A point among the addresses of one of the largest towns of
// scripts/gen-synthetic-addresses.py, which lie within 0.025 degrees of
// latitude and 0.035 of longitude of its centre.
varnu_search::LatLng address_point(Draw& draw) {
  static constexpr double kTowns[][2] = {
      {52.52, 13.40}, {48.86, 2.35}, {51.51, -0.13}, {40.42, -3.70},
      {41.90, 12.50}, {53.55, 9.99}, {48.21, 16.37}, {41.39, 2.17},
      {48.14, 11.58}, {45.46, 9.19}, {52.37, 4.90},  {45.76, 4.84},
      {52.49, -1.89}, {50.94, 6.96}, {40.85, 14.27}, {47.37, 8.54},
  };
  const auto& town = kTowns[draw.below(static_cast<int>(std::size(kTowns)))];
  varnu_search::LatLng p;
  p.set_latitude(town[0] + draw.uniform(-0.025, 0.025));
  p.set_longitude(town[1] + draw.uniform(-0.035, 0.035));
  return p;
}

const std::vector<CallKind>& call_kinds() {
  using namespace varnu_search;
  using Search = VarnuSearchService::Stub;
  using Geo = VarnuGeoService::Stub;
  static const std::vector<CallKind> kCalls = {
      {"exact",
       [](Stubs& s, Draw& d, grpc::ClientContext& c, std::string& a) {
         SearchLocationsRequest r;
         r.set_query(d.query());
         r.set_limit(10);
         return unary(*s.search, &Search::SearchLocations, c, r, a);
       }},
      {"forgiving",
       [](Stubs& s, Draw& d, grpc::ClientContext& c, std::string& a) {
         SearchLocationsRequest r;
         r.set_query(forgiving_form(d, d.query()));
         r.set_limit(10);
         r.set_complete_last_token(true);
         r.set_max_typos(1);
         r.set_fold_accents(true);
         return unary(*s.search, &Search::SearchLocations, c, r, a);
       }},
      {"box",
       [](Stubs& s, Draw& d, grpc::ClientContext& c, std::string& a) {
         // Central Europe, where scripts/gen-overlay.py puts its stations.
         ChargingStationBoxRequest r;
         double lat = d.uniform(46.0, 53.5), lon = d.uniform(6.0, 17.0);
         r.set_min_latitude(lat);
         r.set_min_longitude(lon);
         r.set_max_latitude(lat + 0.2);
         r.set_max_longitude(lon + 0.3);
         r.set_max_results(50);
         return unary(*s.search, &Search::GetChargingStationsInBox, c, r, a);
       }},
      {"nearest",
       [](Stubs& s, Draw& d, grpc::ClientContext& c, std::string& a) {
         NearestChargingStationsRequest r;
         *r.mutable_point() = station_area_point(d);
         r.set_max_results(10);
         return unary(*s.geo, &Geo::GetNearestChargingStations, c, r, a);
       }},
      {"route",
       [](Stubs& s, Draw& d, grpc::ClientContext& c, std::string& a) {
         // Three legs of up to 40 km each, with a 2 km corridor.
         RouteChargingStationsRequest r;
         LatLng p = station_area_point(d);
         for (int leg = 0; leg <= 3; ++leg) {
           *r.add_points() = p;
           p.set_latitude(
               std::clamp(p.latitude() + d.uniform(-0.25, 0.25), 46.0, 53.5));
           p.set_longitude(
               std::clamp(p.longitude() + d.uniform(-0.35, 0.35), 6.0, 17.0));
         }
         r.set_corridor_m(2000);
         r.set_max_results(50);
         return unary(*s.geo, &Geo::GetChargingStationsAlongRoute, c, r, a);
       }},
      {"reverse",
       [](Stubs& s, Draw& d, grpc::ClientContext& c, std::string& a) {
         WhatIsHereRequest r;
         *r.mutable_point() = address_point(d);
         r.set_radius_m(500);
         r.set_limit(5);
         return unary(*s.geo, &Geo::WhatIsHere, c, r, a);
       }},
  };
  return kCalls;
}

struct Options {
  std::string target;
  std::string against;
  int threads = 8;
  double seconds = 10;
  double report_every = 0;
  int deadline_ms = 5000;
  uint64_t seed = 1;
  int count = 200;
  std::vector<std::pair<size_t, int>> mix;  // kind, weight
  std::vector<std::string> queries;
  std::string service_config;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "varnu-grpc-load: %s\n", message.c_str());
  std::exit(2);
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<grpc::Channel> open_channel(const Options& o,
                                            const std::string& target) {
  grpc::ChannelArguments args;
  // One connection per channel, not one shared by the whole process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (!o.service_config.empty()) {
    args.SetServiceConfigJSON(o.service_config);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  }
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                   args);
}

// Latencies and outcomes of one kind of call in one report interval.
struct Tally {
  std::vector<double> ms;
  std::map<std::string, uint64_t> errors;  // code name -> count
};

const char* code_name(grpc::StatusCode code) {
  static const char* kNames[] = {"OK",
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
                                 "UNAUTHENTICATED"};
  int c = static_cast<int>(code);
  return c >= 0 && c <= 16 ? kNames[c] : "?";
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Prints one line: "t=12s calls=N errors=CODE:n,... exact p50/p99 ms ...".
void report(const char* label, double t, std::vector<Tally>& tallies) {
  uint64_t calls = 0;
  std::map<std::string, uint64_t> errors;
  std::string per_kind;
  char buf[160];
  for (size_t k = 0; k < tallies.size(); ++k) {
    Tally& tally = tallies[k];
    uint64_t n = tally.ms.size();
    calls += n;
    for (auto& [code, count] : tally.errors) {
      errors[code] += count;
      calls += count;
    }
    if (n == 0 && tally.errors.empty()) continue;
    std::snprintf(buf, sizeof buf, " %s=%llu p50=%.2fms p99=%.2fms",
                  call_kinds()[k].name, static_cast<unsigned long long>(n),
                  percentile(tally.ms, 0.5), percentile(tally.ms, 0.99));
    per_kind += buf;
  }
  std::string error_text;
  for (auto& [code, count] : errors) {
    error_text +=
        (error_text.empty() ? "" : ",") + code + ":" + std::to_string(count);
  }
  std::printf("%s t=%.0fs calls=%llu errors=%s%s\n", label, t,
              static_cast<unsigned long long>(calls),
              error_text.empty() ? "none" : error_text.c_str(),
              per_kind.c_str());
  std::fflush(stdout);
}

int run_load(const Options& o) {
  int total_weight = 0;
  for (auto& [kind, weight] : o.mix) total_weight += weight;
  std::mutex mutex;
  std::vector<Tally> interval(call_kinds().size()), whole(call_kinds().size());
  std::atomic<bool> stop{false};
  const Clock::time_point start = Clock::now();

  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(o.seed * 1000003 + static_cast<uint64_t>(t));
      Draw draw{rng, o.queries};
      Stubs stubs(open_channel(o, o.target));
      std::string answer;
      while (!stop.load(std::memory_order_relaxed)) {
        int pick = draw.below(total_weight);
        size_t kind = 0;
        for (auto& [k, weight] : o.mix) {
          if (pick < weight) {
            kind = k;
            break;
          }
          pick -= weight;
        }
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::milliseconds(o.deadline_ms));
        Clock::time_point begin = Clock::now();
        grpc::Status status =
            call_kinds()[kind].call(stubs, draw, context, answer);
        double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - begin)
                .count();
        std::lock_guard<std::mutex> lock(mutex);
        for (auto* tallies : {&interval, &whole}) {
          if (status.ok()) {
            (*tallies)[kind].ms.push_back(ms);
          } else {
            ++(*tallies)[kind].errors[code_name(status.error_code())];
          }
        }
        if (!status.ok() && whole[kind].errors.size() < 4) {
          std::fprintf(stderr, "%s: %s %s\n", call_kinds()[kind].name,
                       code_name(status.error_code()),
                       status.error_message().c_str());
        }
      }
    });
  }

  const auto end = start + std::chrono::duration<double>(o.seconds);
  auto next_report = o.report_every > 0
                         ? start + std::chrono::duration<double>(o.report_every)
                         : end;
  while (Clock::now() < end) {
    std::this_thread::sleep_until(std::min(next_report, end));
    if (o.report_every > 0 && Clock::now() >= next_report &&
        next_report < end) {
      std::lock_guard<std::mutex> lock(mutex);
      report("interval",
             std::chrono::duration<double>(Clock::now() - start).count(),
             interval);
      interval.assign(call_kinds().size(), Tally{});
      next_report += std::chrono::duration<double>(o.report_every);
    }
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  if (o.report_every > 0) {
    report("interval",
           std::chrono::duration<double>(Clock::now() - start).count(),
           interval);
  }
  bool failed = false;
  for (auto& tally : whole) failed = failed || !tally.errors.empty();
  report("total", std::chrono::duration<double>(Clock::now() - start).count(),
         whole);
  return failed ? 1 : 0;
}

int run_compare(const Options& o) {
  Options plain = o;
  plain.service_config.clear();
  Stubs a(open_channel(plain, o.target));
  Stubs b(open_channel(plain, o.against));
  int differences = 0, total = 0;
  for (auto& [kind, weight] : o.mix) {
    // The same draws for both targets.
    std::mt19937_64 rng_a(o.seed), rng_b(o.seed);
    Draw draw_a{rng_a, o.queries}, draw_b{rng_b, o.queries};
    for (int i = 0; i < o.count; ++i) {
      std::string answer_a, answer_b;
      grpc::ClientContext ca, cb;
      grpc::Status sa = call_kinds()[kind].call(a, draw_a, ca, answer_a);
      grpc::Status sb = call_kinds()[kind].call(b, draw_b, cb, answer_b);
      ++total;
      if (sa.error_code() != sb.error_code() ||
          sa.error_message() != sb.error_message() || answer_a != answer_b) {
        if (++differences <= 5) {
          std::fprintf(stderr, "%s call %d differs: %s/%s, %zu/%zu bytes\n",
                       call_kinds()[kind].name, i, code_name(sa.error_code()),
                       code_name(sb.error_code()), answer_a.size(),
                       answer_b.size());
        }
      }
    }
  }
  std::printf("compare: %d of %d identical\n", total - differences, total);
  return differences == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool compare = false;
  std::string mix = "exact:4,forgiving:2,box:4";
  std::string queries_path;
  int i = 1;
  if (argc > 1 && std::string(argv[1]) == "compare") {
    compare = true;
    i = 2;
  }
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--target") {
      o.target = value();
    } else if (arg == "--against") {
      o.against = value();
    } else if (arg == "--threads") {
      o.threads = std::atoi(value().c_str());
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (arg == "--report-every") {
      o.report_every = std::atof(value().c_str());
    } else if (arg == "--deadline-ms") {
      o.deadline_ms = std::atoi(value().c_str());
    } else if (arg == "--seed") {
      o.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--count") {
      o.count = std::atoi(value().c_str());
    } else if (arg == "--mix") {
      mix = value();
    } else if (arg == "--queries") {
      queries_path = value();
    } else if (arg == "--service-config") {
      o.service_config = read_whole(value());
    } else {
      fail("unknown argument " + arg);
    }
  }
  if (o.target.empty()) fail("--target is required");
  if (compare && o.against.empty()) fail("compare needs --against");
  std::stringstream mix_in(mix);
  for (std::string item; std::getline(mix_in, item, ',');) {
    size_t colon = item.find(':');
    std::string name = item.substr(0, colon);
    int weight =
        colon == std::string::npos ? 1 : std::atoi(item.c_str() + colon + 1);
    size_t k = 0;
    while (k < call_kinds().size() && name != call_kinds()[k].name) ++k;
    if (k == call_kinds().size()) fail("unknown kind of call " + name);
    if (weight > 0) o.mix.emplace_back(k, weight);
  }
  if (o.mix.empty() || o.threads < 1) fail("nothing to call");
  if (!queries_path.empty()) {
    std::ifstream in(queries_path);
    if (!in) fail("cannot read " + queries_path);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) o.queries.push_back(line);
    }
  }
  if (o.queries.empty()) o.queries = {"Bahnhofstrasse Zürich"};
  return compare ? run_compare(o) : run_load(o);
}
