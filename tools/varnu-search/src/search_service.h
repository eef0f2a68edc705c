#pragma once

// The service object: the two operations of varnu_search.VarnuSearchService
// over the index in force and the charger store it holds. This is where wire
// messages meet the index: requests are checked and clamped here, hits become
// messages and index errors become statuses.
//
// Immutable after construction; safe to share across calls without locking.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "charger_store.h"
#include "core_search_index/core_search_runtime.h"
#include "core_search_index/index.h"
#include "core_search_index/search.h"
#include "grpc_server/status.h"
#include "proto/messages.h"
#include "proto/service.h"

namespace varnu_search {

using core_search_index::CoreSearchRuntime;
using core_search_index::Index;
using core_search_index::IndexSwitch;
using core_search_index::SearchDocHit;

// The hit as sent: ref_index 0xFFFF becomes -1, coordinates are widened.
proto::SearchHit to_search_hit(SearchDocHit hit);

// Answers one SearchLocations request:
//   INVALID_ARGUMENT "query must be at least 2 characters" when the query,
//     trimmed of White_Space, has fewer than 2 characters;
//   INTERNAL "search failed: <error>" when an index file cannot be opened or
//     read;
//   otherwise the hits of the index search, at most the limit clamped to
//     1..100, with a focus when near_radius_m > 0.
// A request that sets complete_last_token, max_typos > 0 (2 at most counts)
// or fold_accents is searched forgivingly, through the term dictionary of the
// index (made on the first such request); any other is searched exactly and
// never makes it. Thread-safe.
grpc_server::StatusOr<proto::SearchLocationsResponse> search_locations(
    const Index& index, const proto::SearchLocationsRequest& request);

// Answers one GetChargingStationsInBox request from `store`: the stations in
// the box (given west, south, east, north; see ChargerStore::find_in_box), at
// most max_results of them, 800 when max_results <= 0. Never fails.
// Thread-safe.
proto::ChargingStationBoxResponse charging_stations_in_box(
    const ChargerStore& store, const proto::ChargingStationBoxRequest& request);

// The same answer appended to `out` in its encoding (proto::encode), made
// straight from the store's records. Thread-safe.
void encode_charging_stations_in_box(
    const ChargerStore& store, const proto::ChargingStationBoxRequest& request,
    std::string& out);

class SearchServiceImpl final : public proto::VarnuSearchService {
 public:
  // Each search takes the index in force from `index` when it begins and
  // searches it alone until it answers.
  // REQUIRES: index != nullptr, chargers != nullptr
  SearchServiceImpl(std::shared_ptr<const IndexSwitch> index,
                    std::shared_ptr<const ChargerStore> chargers)
      : index_(std::move(index)), chargers_(std::move(chargers)) {}

  // A service whose charger store can be replaced while it serves: each call
  // takes the store in force from `chargers` when it begins.
  // REQUIRES: index != nullptr, chargers != nullptr
  SearchServiceImpl(std::shared_ptr<const IndexSwitch> index,
                    std::shared_ptr<const ChargerStoreSlot> chargers)
      : index_(std::move(index)), slot_(std::move(chargers)) {}

  // Neither operation reads the call's metadata.
  bool reads_metadata() const override { return false; }

  grpc_server::StatusOr<proto::SearchLocationsResponse> search_locations(
      const proto::SearchLocationsRequest& request,
      const grpc_server::Metadata& metadata) const override;

  // A forgiving search of at most kQuickWork postings and candidates
  // (core_search_index::search_within): some 100 µs of work at most.
  std::optional<grpc_server::StatusOr<proto::SearchLocationsResponse>>
  search_locations_quick(const proto::SearchLocationsRequest& request,
                         const grpc_server::Metadata& metadata) const override;
  static constexpr std::size_t kQuickWork = 1 << 16;

  grpc_server::StatusOr<proto::ChargingStationBoxResponse>
  get_charging_stations_in_box(
      const proto::ChargingStationBoxRequest& request,
      const grpc_server::Metadata& metadata) const override;

  grpc_server::Status encode_charging_stations_in_box(
      const proto::ChargingStationBoxRequest& request,
      const grpc_server::Metadata& metadata, std::string& out) const override;

 private:
  const std::shared_ptr<const IndexSwitch> index_;
  const std::shared_ptr<const ChargerStore> chargers_;  // null with slot_
  const std::shared_ptr<const ChargerStoreSlot> slot_;
};

}  // namespace varnu_search
