#pragma once

// How important each document is to a driver (for a place, its population),
// from an optional file beside the buckets, and the bonus it earns in the
// score of a search that ranks by it.
//
// The file, in the bucket directory:
//
//   offset  width  field
//        0      8  magic "VIMPRT01"
//        8      8  document count n (u64)
//       16      8  the sample sum of the docs file it was made with (u64,
//                  docs_sample_sum below)
//       24     4n  each document's importance, IEEE 754 single
//
// All integers little-endian. A file for another docs file (another count or
// sample sum), cut short, or holding a value that is negative, NaN or
// infinite is not used: the index then ranks as without one.
//
// The bonus: kImportanceWeight points per tenfold of (1 + importance), up to
// kImportanceDecades tenfolds:
//
//   bonus = kImportanceWeight * min(log10(1 + importance), kImportanceDecades)
//
// One point per tenfold is what a typo costs (kTypoCost), so a place ten
// times as large as one spelt exactly as typed outranks it despite one typo;
// a completion (0.5) is outweighed by about three times the size, folding
// (0.25) by about 1.8 times. Every candidate matches every query token, so
// the bonus only reorders documents that match the whole query.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "routing_store/error.h"
#include "routing_store/file.h"

namespace core_search_index {

inline constexpr const char* kImportanceFileName = "core-search-importance.bin";
inline constexpr double kImportanceWeight = 1.0;
inline constexpr double kImportanceDecades = 8.0;

// The bonus of `importance` (see above). REQUIRES: importance >= 0.
double importance_bonus(float importance);

// A digest of the docs file of `doc_count` records, from up to 256 records
// spread over it, so that an importance file is not used with another docs
// file. Errors: those of reading the records.
routing_store::Result<uint64_t> docs_sample_sum(const routing_store::File& docs,
                                                uint64_t doc_count);

// Writes the importance file of `importance` (one value per document, in
// document order) into `buckets`, under a temporary name renamed into place.
// REQUIRES: every value finite and >= 0.
routing_store::Result<void> write_importance_file(
    const routing_store::Directory& buckets, std::span<const float> importance,
    uint64_t docs_sample_sum);

// The importance of every document of one index and the bonus it earns.
// Immutable; safe to share across threads.
class DocImportance final {
 public:
  // The importance file of `buckets`, or none when there is none or it does
  // not belong to `docs` (the index's docs file of `doc_count` records).
  static std::optional<DocImportance> load(
      const routing_store::Directory& buckets, const routing_store::File& docs,
      uint64_t doc_count);

  // Document `doc`'s importance and bonus; 0 beyond the documents.
  float importance(uint32_t doc) const {
    return doc < importance_.size() ? importance_[doc] : 0.0f;
  }
  double bonus(uint32_t doc) const {
    return doc < bonus_.size() ? bonus_[doc] : 0.0;
  }

  std::size_t memory_bytes() const {
    return importance_.capacity() * sizeof(float) +
           bonus_.capacity() * sizeof(double);
  }

 private:
  std::vector<float> importance_;
  std::vector<double> bonus_;  // importance_bonus of each
};

}  // namespace core_search_index
