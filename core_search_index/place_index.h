#pragma once

// The spatial index of an index's documents, by their positions in the docs
// file, for finding the places nearest a point. Made from the docs file, or
// loaded from an optional file beside the buckets that the index builder may
// write:
//
//   offset  width  field
//        0      8  magic "VPLACE01"
//        8      8  document count n of the docs file (u64)
//       16      8  the sample sum of that docs file (u64, docs_sample_sum)
//       24      8  item count m (u64): the documents with a position
//       32    12m  the items in the index's order: doc_number (u32),
//                  latitude, longitude (IEEE 754 single)
//
// All integers little-endian. A file made for another docs file, or damaged,
// is rejected with an error that says why; the index is then made from the
// docs file.

#include <cstdint>
#include <optional>

#include "routing_store/error.h"
#include "routing_store/file.h"
#include "routing_store/geo/point_index.h"

namespace core_search_index {

inline constexpr const char* kPlaceIndexFileName = "core-search-places.bin";

// The index of the `doc_count` documents of `docs`; a document whose
// position has a NaN coordinate is left out. Errors: those of reading the
// docs file.
routing_store::Result<routing_store::geo::PointIndex> build_place_index(
    const routing_store::File& docs, uint64_t doc_count);

// Writes the place index file of `index` into `buckets` (under a temporary
// name, renamed into place). REQUIRES: `index` was built from the docs file
// of `doc_count` records whose sample sum is `docs_sample_sum`.
routing_store::Result<void> write_place_index_file(
    const routing_store::Directory& buckets,
    const routing_store::geo::PointIndex& index, uint64_t doc_count,
    uint64_t docs_sample_sum);

// The place index file of `buckets`: none when there is none; an error when
// it cannot be read or does not belong to `docs` (of `doc_count` records):
// "place index file <path> was made for another docs file: ...", or
// "place index file <path> is damaged: ...".
routing_store::Result<std::optional<routing_store::geo::PointIndex>>
load_place_index_file(const routing_store::Directory& buckets,
                      const routing_store::File& docs, uint64_t doc_count);

}  // namespace core_search_index
