#pragma once

// The service's protobuf codec, written by hand over proto/wire.h: decoders
// for the request messages, exact encoded lengths and one-pass encoders
// for the response messages. Stateless; safe to call from any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "proto/messages.h"
#include "routing_store/error.h"

namespace proto {

// Decode one request message from `bytes` (the gRPC frame prefix already
// removed). Unknown fields are skipped; a later occurrence of a field replaces
// the earlier one. On failure the error's message is
// "failed to decode Protobuf message: " followed, when a known field was being
// read, by "<Message>.<field>: ", then the description, e.g.
// "failed to decode Protobuf message: SearchLocationsRequest.query: invalid
// string value: data is not UTF-8 encoded".
routing_store::Result<SearchLocationsRequest> decode_search_locations_request(
    std::string_view bytes);
routing_store::Result<ChargingStationBoxRequest>
decode_charging_station_box_request(std::string_view bytes);

// The requests of varnu_search.VarnuGeoService, by the same rules. A message
// field that occurs twice is merged (its later fields replace the earlier
// ones; lists grow). A failure inside a message field names the inner field
// first, then the outer one: "failed to decode Protobuf message:
// LatLng.latitude: NearestChargingStationsRequest.point: invalid wire type:
// ThirtyTwoBit (expected SixtyFourBit)".
routing_store::Result<NearestChargingStationsRequest>
decode_nearest_charging_stations_request(std::string_view bytes);
routing_store::Result<RouteChargingStationsRequest>
decode_route_charging_stations_request(std::string_view bytes);
routing_store::Result<WhatIsHereRequest> decode_what_is_here_request(
    std::string_view bytes);

// The exact number of bytes the encoding of each message takes. A list
// element's length excludes the key and length that precede it in its list.
std::size_t encoded_length(const SearchHit& hit);
std::size_t encoded_length(const MapChargingStation& station);
std::size_t encoded_length(const SearchLocationsResponse& response);
std::size_t encoded_length(const ChargingStationBoxResponse& response);

// Append the encoding of `response` to `out`: fields in number order, fields
// holding their default (0, 0.0 or -0.0, "") left out, each list element as
// its own field-1 record. `out` grows once, by encoded_length(response).
void encode(const SearchLocationsResponse& response, std::string& out);
void encode(const ChargingStationBoxResponse& response, std::string& out);

// Appends the ChargingStationBoxResponse whose stations are `stations`, in
// order: the same bytes as encode() of a response holding copies of them.
void encode_stations(std::span<const MapChargingStationView> stations,
                     std::string& out);

// The responses of varnu_search.VarnuGeoService, by the same rules.
std::size_t encoded_length(const NearbyChargingStation& station);
std::size_t encoded_length(const NearbyChargingStationsResponse& response);
std::size_t encoded_length(const WhatIsHereResponse& response);
void encode(const NearbyChargingStationsResponse& response, std::string& out);
void encode(const WhatIsHereResponse& response, std::string& out);

}  // namespace proto
