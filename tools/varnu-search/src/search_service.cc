/*
 * Turns wire requests into index searches and charger-store lookups, and their results back into
 * messages. A location search first passes refusal, then query_of clamps and translates the
 * request, core_search_index runs the search, and response_of turns hits into SearchHit messages
 * or an index error into INTERNAL. The quick variant answers only forgiving queries, and only
 * within a work bound. Box requests fill a thread-local list of station indices, build messages or
 * encoded views from it, then trim the buffers. The service methods take either the fixed charger
 * store or the current store from the slot.
 */
#include "search_service.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core_search_index/doc_file.h"
#include "proto/codec.h"
#include "routing_store/core_search/unicode.h"

namespace varnu_search {

namespace {

using grpc_server::Status;
using grpc_server::StatusCode;

// Bounds for the requested limit: 0 and -5 become 1, and 500 becomes 100.
constexpr int32_t kMinLimit = 1;
constexpr int32_t kMaxLimit = 100;

}  // namespace

// Takes the hit by value, so its text can be moved into the message rather than copied.
proto::SearchHit to_search_hit(SearchDocHit hit) {
  proto::SearchHit out;
  out.doc_key = hit.doc_key;
  out.code_a = hit.code_a;
  out.code_b = hit.code_b;
  // The value kNoRefIndex marks "no reference" and goes out as -1. Any other value is sent as it
  // is.
  out.ref_index = hit.ref_index == core_search_index::kNoRefIndex
                      ? -1
                      : static_cast<int32_t>(hit.ref_index);
  // float to double widening keeps the float's exact value, not the decimal literal it came from.
  out.latitude = static_cast<double>(hit.latitude);
  out.longitude = static_cast<double>(hit.longitude);
  out.text = std::move(hit.text);
  out.score = hit.score;
  return out;
}

namespace {

// The refusal of a query too short to search, if it is.
std::optional<Status> refusal(const proto::SearchLocationsRequest& request) {
  namespace cs = routing_store::core_search;
  // At least two characters once White_Space is trimmed from both ends.
  if (cs::count_scalar_values(cs::trim_white_space(request.query)) < 2) {
    // The empty third member leaves the status without details.
    return Status{StatusCode::kInvalidArgument,
                  "query must be at least 2 characters",
                  {}};
  }
  return std::nullopt;
}

core_search_index::SearchQuery query_of(
    const proto::SearchLocationsRequest& request) {
  namespace cs = routing_store::core_search;
  core_search_index::SearchQuery query;
  query.text = request.query;
  query.limit =
      static_cast<std::size_t>(std::clamp(request.limit, kMinLimit, kMaxLimit));
  // A NaN radius compares false, so it gives no focus, just like a zero or negative one.
  if (request.near_radius_m > 0) {  // false for NaN
    query.near = cs::NearBias{request.near_latitude, request.near_longitude,
                              request.near_radius_m};
  }
  query.forgiving.complete_last_token = request.complete_last_token;
  // Outside 0..2 the typo count is clamped: 5 becomes 2, and -1 becomes 0, which is no typo
  // forgiveness.
  query.forgiving.max_typos = std::clamp(request.max_typos, 0, 2);
  query.forgiving.fold_accents = request.fold_accents;
  query.rank_by_importance = request.rank_by_importance;
  return query;
}

grpc_server::StatusOr<proto::SearchLocationsResponse> response_of(
    routing_store::Result<std::vector<SearchDocHit>> hits) {
  // Any index error becomes INTERNAL, with the error's own message after the "search failed: "
  // prefix.
  if (!hits.ok()) {
    return Status{
        StatusCode::kInternal, "search failed: " + hits.error().message(), {}};
  }
  proto::SearchLocationsResponse response;
  response.hits.reserve(hits.value().size());
  for (SearchDocHit& hit : hits.value())
    response.hits.push_back(to_search_hit(std::move(hit)));
  return response;
}

}  // namespace

grpc_server::StatusOr<proto::SearchLocationsResponse> search_locations(
    const Index& index, const proto::SearchLocationsRequest& request) {
  // Refusal comes first, so a query that is too short never reaches the index or its files.
  if (std::optional<Status> refused = refusal(request)) return *refused;
  return response_of(core_search_index::search(index, query_of(request)));
}

grpc_server::StatusOr<proto::SearchLocationsResponse>
SearchServiceImpl::search_locations(
    const proto::SearchLocationsRequest& request,
    const grpc_server::Metadata& /*metadata*/) const {
  // The index in force is taken once, here, and serves the whole search.
  return varnu_search::search_locations(*index_->current(), request);
}

std::optional<grpc_server::StatusOr<proto::SearchLocationsResponse>>
SearchServiceImpl::search_locations_quick(
    const proto::SearchLocationsRequest& request,
    const grpc_server::Metadata& /*metadata*/) const {
  // A refused request gets its status even on the quick path.
  if (std::optional<Status> refused = refusal(request)) return *refused;
  const core_search_index::SearchQuery query = query_of(request);
  // An exact search is never quick: the index in force is not even asked.
  if (!query.forgiving.any()) return std::nullopt;
  auto hits =
      core_search_index::search_within(*index_->current(), query, kQuickWork);
  // When search_within gives no result, no quick answer is given either.
  if (!hits) return std::nullopt;
  return response_of(std::move(*hits));
}

namespace {

// Used when max_results is zero or negative.
constexpr int32_t kDefaultStationLimit = 800;
// A worker keeps the memory of its largest answer up to this many stations,
// and up to this many bytes of names made for it.
constexpr std::size_t kKeptStationsCapacity = 1 << 16;
constexpr std::size_t kKeptNamesCapacity = 1 << 20;

// The coordinates are copied as they come: no ordering or range checks happen here.
StationBox box_of(const proto::ChargingStationBoxRequest& request) {
  StationBox box;
  box.min_lat = request.min_latitude;
  box.max_lat = request.max_latitude;
  box.min_lon = request.min_longitude;
  box.max_lon = request.max_longitude;
  box.limit = static_cast<std::size_t>(
      request.max_results > 0 ? request.max_results : kDefaultStationLimit);
  return box;
}

// A station with no power value reports 0.0.
double power_kw_of(const routing_store::ChargerStation& s) {
  const std::optional<float> power = s.power_kw();
  return power ? static_cast<double>(*power) : 0.0;
}

}  // namespace

proto::ChargingStationBoxResponse charging_stations_in_box(
    const ChargerStore& store,
    const proto::ChargingStationBoxRequest& request) {
  // Reused by each call on this thread. It is cleared at the end, so the next call starts empty.
  thread_local std::vector<uint32_t> kept;
  store.find_in_box(box_of(request), kept);

  proto::ChargingStationBoxResponse response;
  response.stations.reserve(kept.size());
  for (const uint32_t i : kept) {
    // The station for each index is looked up again in the store when the message is built.
    const routing_store::ChargerStation station = store.station(i);
    proto::MapChargingStation& s = response.stations.emplace_back();
    s.id = station.id();
    s.latitude = station.lat();
    s.longitude = station.lon();
    s.name = station_name(station);
    s.power_kw = power_kw_of(station);
  }
  kept.clear();
  // After a very large answer, the memory is released, so one big box does not keep its memory for
  // the thread's lifetime.
  if (kept.capacity() > kKeptStationsCapacity) kept.shrink_to_fit();
  return response;
}

void encode_charging_stations_in_box(
    const ChargerStore& store, const proto::ChargingStationBoxRequest& request,
    std::string& out) {
  // Thread-local buffers, reused across calls on this thread. Each call clears them before use.
  thread_local std::vector<uint32_t> kept;
  thread_local std::vector<proto::MapChargingStationView> views;
  thread_local std::string names;
  store.find_in_box(box_of(request), kept);
  // Room for every name made of source and id, so that the views into
  // `names` stay valid while it fills.
  std::size_t room = 0;
  // The sum of every station's name room, reserved below, means names never reallocates while
  // views refer to it.
  for (const uint32_t i : kept) room += station_name_room(store.station(i));
  names.clear();
  names.reserve(room);
  views.clear();
  views.reserve(kept.size());
  for (const uint32_t i : kept) {
    const routing_store::ChargerStation station = store.station(i);
    views.push_back({station.id(), station.lat(), station.lon(),
                     station_name(station, names), power_kw_of(station)});
  }
  // The encoding is appended to out. Nothing already in out is removed.
  proto::encode_stations(views, out);
  // The views point into the store, which may be replaced before the next
  // call.
  kept.clear();
  views.clear();
  // views holds one entry per kept index, so both vectors are shrunk on the same size test.
  if (kept.capacity() > kKeptStationsCapacity) {
    kept.shrink_to_fit();
    views.shrink_to_fit();
  }
  // Swapping with an empty string frees the name buffer once it has grown past 1 MiB.
  if (names.capacity() > kKeptNamesCapacity) std::string().swap(names);
}

grpc_server::StatusOr<proto::ChargingStationBoxResponse>
SearchServiceImpl::get_charging_stations_in_box(
    const proto::ChargingStationBoxRequest& request,
    const grpc_server::Metadata& /*metadata*/) const {
  // When a slot is set, chargers_ is null, so each call takes the store currently in the slot.
  if (slot_ != nullptr) return charging_stations_in_box(*slot_->get(), request);
  return charging_stations_in_box(*chargers_, request);
}

grpc_server::Status SearchServiceImpl::encode_charging_stations_in_box(
    const proto::ChargingStationBoxRequest& request,
    const grpc_server::Metadata& /*metadata*/, std::string& out) const {
  if (slot_ != nullptr) {
    varnu_search::encode_charging_stations_in_box(*slot_->get(), request, out);
  } else {
    varnu_search::encode_charging_stations_in_box(*chargers_, request, out);
  }
  // Box encoding has no failure path, so the status is always Ok.
  return Status::Ok();
}

}  // namespace varnu_search
