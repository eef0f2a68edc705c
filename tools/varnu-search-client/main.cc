// varnu-search-client: calls a running varnu-search service.
//
//   varnu-search-client [--addr HOST:PORT] search QUERY [--limit N] [--near
//   LAT,LON,RADIUS_M] [--complete] [--typos N] [--fold] [--forgiving]
//   varnu-search-client [--addr HOST:PORT] box MIN_LON MIN_LAT MAX_LON
//   MAX_LAT [--max N]
//   varnu-search-client [--addr HOST:PORT] nearest LAT,LON [--max N]
//   [--within M] [filters]
//   varnu-search-client [--addr HOST:PORT] route LAT,LON LAT,LON... |
//   --polyline TEXT [--precision 5|6] [--corridor M] [--max N] [filters]
//   varnu-search-client [--addr HOST:PORT] here LAT,LON [--radius M]
//   [--limit N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "varnu_geo.grpc.pb.h"
#include "varnu_search.grpc.pb.h"

namespace {

// Printed by --help and after each usage error.
constexpr const char* kUsage =
    "Usage: varnu-search-client [--addr HOST:PORT] search QUERY [--limit N] "
    "[--near LAT,LON,RADIUS_M]\n"
    "           [--complete] [--typos N] [--fold] [--forgiving] "
    "[--importance]\n"
    "       varnu-search-client [--addr HOST:PORT] box MIN_LON MIN_LAT MAX_LON "
    "MAX_LAT [--max N]\n"
    "\n"
    "Calls the varnu-search service (default address 127.0.0.1:50053) and "
    "prints the answer:\n"
    "  search  SearchLocations: the best hits for QUERY, best first (limit 1 "
    "to 100, default 10);\n"
    "          --near focuses the score on a point within a radius in "
    "metres;\n"
    "          --complete completes the last word as typed, --typos N allows "
    "N edits\n"
    "          (1: words of 5+ characters, 2: also two in words of 9+), "
    "--fold ignores\n"
    "          accents (ü as u, ß as ss); --forgiving is all three with "
    "--typos 2;\n"
    "          --importance ranks an exact search by importance (forgiving "
    "ones always are)\n"
    "  box     GetChargingStationsInBox: the stations inside the box, in file "
    "order\n"
    "          (at most N, default 800)\n"
    "       varnu-search-client [--addr HOST:PORT] nearest LAT,LON [--max N] "
    "[--within M] [filters]\n"
    "       varnu-search-client [--addr HOST:PORT] route LAT,LON LAT,LON... | "
    "--polyline TEXT\n"
    "           [--precision 5|6] [--corridor M] [--max N] [filters]\n"
    "       varnu-search-client [--addr HOST:PORT] here LAT,LON [--radius M] "
    "[--limit N]\n"
    "  nearest GetNearestChargingStations: the stations nearest the point, "
    "nearest first\n"
    "          (at most N, default 10; within M metres, default 50000)\n"
    "  route   GetChargingStationsAlongRoute: the stations within the "
    "corridor (default\n"
    "          2000 m) of the route, by how far along it they lie (at most N, "
    "default 100)\n"
    "  filters --min-kw KW, --plug NAME, --fast-dc, --fast-ac, --operator "
    "NAME,\n"
    "          --exclude NAME (--plug, --operator and --exclude may be "
    "repeated)\n"
    "  here    WhatIsHere: the places of the index nearest the point (within "
    "M metres,\n"
    "          default 100; at most N, default 5)\n";

// Exit status 2 for a command-line error. report() gives 1 for a failed call.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// The whole text must be consumed: "12abc" and "" fail. strtod also skips leading whitespace.
bool parse_double(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

// A value outside the int32 range is refused instead of being truncated.
bool parse_int(const std::string& text, int32_t& out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size() || value < INT32_MIN ||
      value > INT32_MAX)
    return false;
  out = static_cast<int32_t>(value);
  return true;
}

// Only these codes get a name. Others print "status", with the numeric code next to it in
// report().
const char* code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    default:
      return "status";
  }
}

int report(const grpc::Status& status) {
  std::fprintf(stderr, "error: %s (%d): %s\n", code_name(status.error_code()),
               static_cast<int>(status.error_code()),
               status.error_message().c_str());
  return 1;
}

// The %c catches trailing text: "1,2" converts two items and passes, while "1,2x" converts three
// and fails.
bool parse_point(const std::string& text, varnu_search::LatLng* point) {
  double lat = 0, lon = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%lf,%lf%c", &lat, &lon, &tail) != 2)
    return false;
  point->set_latitude(lat);
  point->set_longitude(lon);
  return true;
}

// Reads a filter option at args[i] (and its value); false when args[i] is
// none. `error` is set when it is one but its value is bad.
bool parse_filter_option(const std::vector<std::string>& args, std::size_t& i,
                         varnu_search::ChargingStationFilter* filter,
                         std::string& error) {
  const std::string& a = args[i];
  if (a == "--fast-dc") {
    filter->set_fast_dc(true);
    return true;
  }
  if (a == "--fast-ac") {
    filter->set_fast_ac(true);
    return true;
  }
  if (a != "--min-kw" && a != "--plug" && a != "--operator" &&
      a != "--exclude") {
    return false;
  }
  // A filter option with no value left is still recognized, so true is returned along with the
  // error.
  if (i + 1 >= args.size()) {
    error = "'" + a + "' needs a value";
    return true;
  }
  const std::string& value = args[++i];
  if (a == "--min-kw") {
    double kw = 0;
    // kw is set even when parsing failed, but the caller stops on the error before any call is
    // made.
    if (!parse_double(value, kw)) error = "'" + value + "' is not a number";
    filter->set_min_power_kw(kw);
  } else if (a == "--plug") {
    filter->add_plugs(value);
  } else if (a == "--operator") {
    filter->add_operators(value);
  } else {
    filter->add_excluded_operators(value);
  }
  return true;
}

// Route results add the offset along the route after the distance.
void print_stations(const varnu_search::NearbyChargingStationsResponse& r,
                    bool along_route) {
  std::printf("%d stations\n", r.stations_size());
  for (const auto& s : r.stations()) {
    std::printf("%lld  %.7f,%.7f  %6.1f kW  %9.1f m",
                static_cast<long long>(s.id()), s.latitude(), s.longitude(),
                s.power_kw(), s.distance_m());
    if (along_route) std::printf("  at %10.1f m", s.route_offset_m());
    std::printf("  %s", s.name().c_str());
    for (const auto& o : s.connector_offers()) {
      std::printf("  %s x%u %.0f kW", o.plug().c_str(), o.count(),
                  o.power_kw());
    }
    if (s.is_fast_dc()) std::printf("  fast DC");
    if (s.is_fast_ac()) std::printf("  fast AC");
    std::printf("\n");
  }
}

// Builds its own stub on the same address and uses main's context, whose 30 s deadline covers the
// one call each command makes.
int geo_command(const std::string& addr, const std::vector<std::string>& args,
                grpc::ClientContext& context) {
  auto geo = varnu_search::VarnuGeoService::NewStub(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  const std::string& command = args[0];
  if (command == "nearest") {
    varnu_search::NearestChargingStationsRequest request;
    if (args.size() < 2 || !parse_point(args[1], request.mutable_point()))
      return usage_error("nearest needs LAT,LON");
    // Filters are tried first. Any other option must be a "--max N" or "--within M" pair, and the
    // final ++i skips its value.
    for (std::size_t i = 2; i < args.size(); ++i) {
      std::string error;
      if (parse_filter_option(args, i, request.mutable_filter(), error)) {
        if (!error.empty()) return usage_error(error);
        continue;
      }
      if (i + 1 >= args.size())
        return usage_error("unexpected '" + args[i] + "'");
      int32_t max = 0;
      double within = 0;
      if (args[i] == "--max" && parse_int(args[i + 1], max)) {
        request.set_max_results(max);
      } else if (args[i] == "--within" && parse_double(args[i + 1], within)) {
        request.set_max_distance_m(within);
      } else {
        return usage_error("unexpected '" + args[i] + " " + args[i + 1] + "'");
      }
      ++i;
    }
    varnu_search::NearbyChargingStationsResponse response;
    const grpc::Status status =
        geo->GetNearestChargingStations(&context, request, &response);
    if (!status.ok()) return report(status);
    print_stations(response, false);
    return 0;
  }
  if (command == "route") {
    varnu_search::RouteChargingStationsRequest request;
    std::size_t i = 1;
    varnu_search::LatLng point;
    // Leading LAT,LON arguments become route points until the first argument that is not a point.
    // Options follow from there.
    for (; i < args.size() && parse_point(args[i], &point); ++i)
      *request.add_points() = point;
    for (; i < args.size(); ++i) {
      std::string error;
      if (parse_filter_option(args, i, request.mutable_filter(), error)) {
        if (!error.empty()) return usage_error(error);
        continue;
      }
      if (i + 1 >= args.size())
        return usage_error("unexpected '" + args[i] + "'");
      int32_t number = 0;
      double corridor = 0;
      // The polyline text is passed as given, with no check here.
      if (args[i] == "--polyline") {
        request.set_encoded_polyline(args[i + 1]);
      } else if (args[i] == "--precision" && parse_int(args[i + 1], number)) {
        request.set_polyline_precision(number);
      } else if (args[i] == "--max" && parse_int(args[i + 1], number)) {
        request.set_max_results(number);
      } else if (args[i] == "--corridor" &&
                 parse_double(args[i + 1], corridor)) {
        request.set_corridor_m(corridor);
      } else {
        return usage_error("unexpected '" + args[i] + " " + args[i + 1] + "'");
      }
      ++i;
    }
    varnu_search::NearbyChargingStationsResponse response;
    const grpc::Status status =
        geo->GetChargingStationsAlongRoute(&context, request, &response);
    if (!status.ok()) return report(status);
    print_stations(response, true);
    return 0;
  }
  varnu_search::WhatIsHereRequest request;
  if (args.size() < 2 || !parse_point(args[1], request.mutable_point()))
    return usage_error("here needs LAT,LON");
  // "here" takes only name-value pairs, so i advances by two.
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size())
      return usage_error("unexpected '" + args[i] + "'");
    int32_t limit = 0;
    double radius = 0;
    if (args[i] == "--limit" && parse_int(args[i + 1], limit)) {
      request.set_limit(limit);
    } else if (args[i] == "--radius" && parse_double(args[i + 1], radius)) {
      request.set_radius_m(radius);
    } else {
      return usage_error("unexpected '" + args[i] + " " + args[i + 1] + "'");
    }
  }
  varnu_search::WhatIsHereResponse response;
  const grpc::Status status = geo->WhatIsHere(&context, request, &response);
  if (!status.ok()) return report(status);
  std::printf("%d places\n", response.places_size());
  for (int i = 0; i < response.places_size(); ++i) {
    const auto& place = response.places(i);
    std::printf(
        "%3d. %s\n     %.1f m lat=%.7f lon=%.7f key=%llu ref=%d "
        "codes=%d/%d\n",
        i + 1, place.text().c_str(), place.distance_m(), place.latitude(),
        place.longitude(), static_cast<unsigned long long>(place.doc_key()),
        place.ref_index(), place.code_a(), place.code_b());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string addr = "127.0.0.1:50053";
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // --addr is recognized only as the first argument, either as "--addr X" or as "--addr=X".
  // substr(7) drops the "--addr=" prefix.
  if (args.size() >= 2 && args[0] == "--addr") {
    addr = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (!args.empty() && args[0].starts_with("--addr=")) {
    addr = args[0].substr(7);
    args.erase(args.begin());
  }
  if (args.empty())
    return usage_error(
        "a command is required: search, box, nearest, route or here");

  auto stub = varnu_search::VarnuSearchService::NewStub(
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  // One context serves the single call. Its deadline is counted from this moment.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(30));

  // The geo commands are handled by geo_command, which uses its own stub.
  if (args[0] == "nearest" || args[0] == "route" || args[0] == "here")
    return geo_command(addr, args, context);

  if (args[0] == "search") {
    if (args.size() < 2) return usage_error("search needs a QUERY");
    varnu_search::SearchLocationsRequest request;
    request.set_query(args[1]);
    // Default limit, replaced by a later --limit.
    request.set_limit(10);
    // Options are parsed two at a time. Each valueless switch decrements i, so the loop advances
    // by one for it.
    for (std::size_t i = 2; i < args.size(); i += 2) {
      // Switches without a value.
      if (args[i] == "--importance") {
        request.set_rank_by_importance(true);
        --i;
        continue;
      }
      if (args[i] == "--complete" || args[i] == "--fold" ||
          args[i] == "--forgiving") {
        // --complete sets only completion, --fold only accent folding, and --forgiving both plus
        // two typos. A later --typos wins: "--forgiving --typos 1" sends 1.
        if (args[i] != "--fold") request.set_complete_last_token(true);
        if (args[i] != "--complete") request.set_fold_accents(true);
        if (args[i] == "--forgiving") request.set_max_typos(2);
        --i;
        continue;
      }
      if (i + 1 >= args.size())
        return usage_error("'" + args[i] + "' needs a value");
      int32_t limit = 0;
      double lat = 0, lon = 0, radius = 0;
      if (args[i] == "--typos" && parse_int(args[i + 1], limit)) {
        request.set_max_typos(limit);
      } else if (args[i] == "--limit" && parse_int(args[i + 1], limit)) {
        request.set_limit(limit);
      } else if (args[i] == "--near" &&
                 std::sscanf(args[i + 1].c_str(), "%lf,%lf,%lf", &lat, &lon,
                             &radius) == 3) {
        request.set_near_latitude(lat);
        request.set_near_longitude(lon);
        request.set_near_radius_m(radius);
      } else {
        return usage_error("unexpected '" + args[i] + " " + args[i + 1] + "'");
      }
    }
    varnu_search::SearchLocationsResponse response;
    const grpc::Status status =
        stub->SearchLocations(&context, request, &response);
    if (!status.ok()) return report(status);
    std::printf("%d hits\n", response.hits_size());
    for (int i = 0; i < response.hits_size(); ++i) {
      const auto& hit = response.hits(i);
      std::printf(
          "%3d. %s\n     score=%.6f lat=%.7f lon=%.7f key=%llu ref=%d "
          "codes=%d/%d\n",
          i + 1, hit.text().c_str(), hit.score(), hit.latitude(),
          hit.longitude(), static_cast<unsigned long long>(hit.doc_key()),
          hit.ref_index(), hit.code_a(), hit.code_b());
    }
    return 0;
  }

  if (args[0] == "box") {
    varnu_search::ChargingStationBoxRequest request;
    double edges[4];
    if (args.size() < 5)
      return usage_error("box needs MIN_LON MIN_LAT MAX_LON MAX_LAT");
    // The edges arrive in the order min_lon, min_lat, max_lon, max_lat, matching the setters
    // below.
    for (int k = 0; k < 4; ++k) {
      if (!parse_double(args[static_cast<std::size_t>(k) + 1], edges[k])) {
        return usage_error("'" + args[static_cast<std::size_t>(k) + 1] +
                           "' is not a number");
      }
    }
    request.set_min_longitude(edges[0]);
    request.set_min_latitude(edges[1]);
    request.set_max_longitude(edges[2]);
    request.set_max_latitude(edges[3]);
    if (args.size() > 5) {
      int32_t max = 0;
      // Only one "--max N" may follow the four edges, making exactly seven arguments.
      if (args.size() != 7 || args[5] != "--max" || !parse_int(args[6], max)) {
        return usage_error("unexpected '" + args[5] + "'");
      }
      request.set_max_results(max);
    }
    varnu_search::ChargingStationBoxResponse response;
    const grpc::Status status =
        stub->GetChargingStationsInBox(&context, request, &response);
    if (!status.ok()) return report(status);
    std::printf("%d stations\n", response.stations_size());
    for (const auto& s : response.stations()) {
      std::printf("%lld  %.7f,%.7f  %6.1f kW  %s\n",
                  static_cast<long long>(s.id()), s.latitude(), s.longitude(),
                  s.power_kw(), s.name().c_str());
    }
    return 0;
  }
  // Reached only when no command name matched.
  return usage_error("unknown command '" + args[0] + "'");
}
