/*
 * Tells the typed JSON layer how to read the core-search manifest, a connector offer and a charger
 * overlay record. A ValueTraits specialisation lets a UtcDateTime member be stored from a JSON
 * string, and each Schema specialisation pairs a type name with a table that binds one member
 * pointer to one JSON key. The overlay record's connector_offers member holds ConnectorOffer
 * values, so decoding a record reaches the ConnectorOffer table for each element.
 */
#pragma once

// The JSON forms of the core-search manifest and the charger overlay records:
// their fields in format order, for the typed JSON layer (json.h). The
// readers in manifest.cc and charger_overlay.cc decode with these; tests,
// fuzz targets and benchmarks may too.

#include <string>
#include <string_view>

#include "routing_store/charger_overlay.h"
#include "routing_store/json.h"
#include "routing_store/manifest.h"

namespace routing_store {

// A date-time is written as an RFC 3339 string (parse_rfc3339_utc).
template <>
struct json::ValueTraits<UtcDateTime> {
  // The message of a wrong kind is invalid_type's, so it names what was found, such as a number or
  // null, followed by "expected a string".
  static constexpr std::string_view kExpected = "a string";
  static bool store(UtcDateTime& out, const Scalar& v, std::string& error) {
    if (v.kind != Scalar::Kind::kString) {
      error = invalid_type(v, kExpected);
      return false;
    }
    // The text is parsed as written; the escapes were already resolved by the lexer.
    Result<UtcDateTime> parsed = parse_rfc3339_utc(v.text);
    if (!parsed.ok()) {
      // The parser's own message is handed on unchanged, and `out` keeps its old value on every
      // failure path.
      error = parsed.error().message();
      return false;
    }
    out = parsed.value();
    return true;
  }
};

template <>
struct json::Schema<CoreSearchManifest> {
  using M = CoreSearchManifest;
  static constexpr std::string_view kName = "CoreSearchManifest";
  // One entry per member, bound by member pointer; the string is the key looked up in the JSON
  // object.
  static constexpr FieldSpec kFields[] = {
      field<&M::schema_version>("schema_version"),
      field<&M::created_at>("created_at"),
      field<&M::source_label>("source_label"),
      field<&M::target_db>("target_db"),
      field<&M::routing_manifest>("routing_manifest"),
      field<&M::docs_file>("docs_file"),
      field<&M::text_file>("text_file"),
      field<&M::lexical_file>("lexical_file"),
      field<&M::lexical_bucket_dir>("lexical_bucket_dir"),
      field<&M::lexical_bucket_file_pattern>("lexical_bucket_file_pattern"),
      field<&M::lexical_bucket_index_file_pattern>(
          "lexical_bucket_index_file_pattern"),
      field<&M::lexical_bucket_format>("lexical_bucket_format"),
      field<&M::lexical_bucket_index_format>("lexical_bucket_index_format"),
      field<&M::docs_format>("docs_format"),
      field<&M::lexical_bucket_count>("lexical_bucket_count"),
      field<&M::doc_count>("doc_count"),
      field<&M::token_count>("token_count"),
  };
};

template <>
struct json::Schema<ConnectorOffer> {
  using O = ConnectorOffer;
  // A connector offer has three keys: plug, count and power_kw.
  static constexpr std::string_view kName = "ConnectorOffer";
  static constexpr FieldSpec kFields[] = {
      field<&O::plug>("plug"),
      field<&O::count>("count"),
      field<&O::power_kw>("power_kw"),
  };
};

template <>
struct json::Schema<ChargerOverlayRecord> {
  using R = ChargerOverlayRecord;
  static constexpr std::string_view kName = "ChargerOverlayRecord";
  // The member operator_ is read from the key "operator"; every other key here is spelt like its
  // member. connector_offers alone uses field_or_default, and the minimal test record, which
  // leaves it out, still decodes.
  static constexpr FieldSpec kFields[] = {
      field<&R::id>("id"),
      field<&R::source>("source"),
      field<&R::lat>("lat"),
      field<&R::lon>("lon"),
      field<&R::power_kw>("power_kw"),
      field_or_default<&R::connector_offers>("connector_offers"),
      field<&R::type2_max_kw>("type2_max_kw"),
      field<&R::type2_cable_max_kw>("type2_cable_max_kw"),
      field<&R::operator_>("operator"),
      field<&R::network>("network"),
      field<&R::plug_types>("plug_types"),
      field<&R::is_fast_ac>("is_fast_ac"),
      field<&R::is_fast_dc>("is_fast_dc"),
      field<&R::nearest_node_id>("nearest_node_id"),
      field<&R::nearest_edge_from_node>("nearest_edge_from_node"),
      field<&R::nearest_edge_to_node>("nearest_edge_to_node"),
      field<&R::edge_offset_m>("edge_offset_m"),
  };
};

}  // namespace routing_store
