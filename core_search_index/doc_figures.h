#pragma once

// The text figures (routing_store::core_search::TextFigures) of every
// document of an index, three bytes a document, made once from the docs and
// text files as mapped and kept by the opened index (index.h) for the
// searches over it.
// A search bounds a candidate's score from them before it reads the
// candidate's record or text, and passes over a candidate that cannot enter
// its hits without reading either.
//
// A document's figures are known only when its record and its whole text lie
// within the mappings they were made from: passing over such a document
// skips no error that reading it would have met.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "routing_store/core_search/scoring.h"
#include "routing_store/file.h"
#include "routing_store/prefetch.h"

namespace core_search_index {

class DocFigures final {
 public:
  // Made from every record of `docs` and the text it names in `text`.
  DocFigures(const routing_store::FileMapping& docs,
             const routing_store::FileMapping& text);
  DocFigures(const DocFigures&) = delete;
  DocFigures& operator=(const DocFigures&) = delete;

  // The figures of `doc_number` as a score tells them apart
  // (TextFigures::scored); none when they are not known. The prefix repeats
  // are kept apart, read only when `prefixes` (else taken at their cap,
  // which bounds nothing), so that exact searches touch two bytes a
  // candidate.
  std::optional<routing_store::core_search::TextFigures> at(
      uint32_t doc_number, bool prefixes = true) const {
    if (doc_number >= packed_.size() || packed_[doc_number] == kUnknown)
      return std::nullopt;
    const std::size_t p = packed_[doc_number];
    return routing_store::core_search::TextFigures{
        .scalars = p & kLowBits,
        .most_repeats = (p >> kMostShift) & kFieldBits,
        .repeat_sum = p >> kSumShift,
        .prefix_repeats = prefixes ? prefix_repeats_[doc_number]
                                   : TextFigures::kScoredRepeats};
  }

  std::size_t size() const { return packed_.size(); }

  // Asks the processor for the figures of `doc_number`, which a search
  // visiting candidates in order will want a little later.
  void ask_for(uint32_t doc_number, bool prefixes) const {
    if (doc_number >= packed_.size()) return;
    routing_store::prefetch(&packed_[doc_number]);
    if (prefixes) routing_store::prefetch(&prefix_repeats_[doc_number]);
  }

 private:
  using TextFigures = routing_store::core_search::TextFigures;

  // Scalar values in the low ten bits, then three for the most repeats and
  // three for the sum of repeats. No figures have all bits set (no more than
  // 540 scalar values are kept).
  static constexpr uint16_t kUnknown = 0xFFFF;
  static constexpr unsigned kMostShift = 10;
  static constexpr unsigned kSumShift = 13;
  static constexpr std::size_t kLowBits = (1u << kMostShift) - 1;
  static constexpr std::size_t kFieldBits = 7;
  static_assert(TextFigures::kScoredScalars < kLowBits &&
                TextFigures::kScoredRepeats <= kFieldBits &&
                TextFigures::kKeptRepeatSum <= kFieldBits);

  static uint16_t pack(const TextFigures& scored) {
    return static_cast<uint16_t>(scored.scalars |
                                 (scored.most_repeats << kMostShift) |
                                 (scored.repeat_sum << kSumShift));
  }

  std::vector<uint16_t> packed_;
  std::vector<uint8_t> prefix_repeats_;  // scored, by document
};

// Figures are kept for indexes of up to this many documents: every number a
// posting can hold (12 GiB of figures; 150 MB at 50,000,000 documents). A
// docs file with more records has none, and its searches read every
// candidate's record and text, with the same answers.
inline constexpr std::size_t kMaxFiguresDocs = std::size_t{1} << 32;

// How Index::figures may make figures that do not exist yet.
enum class FiguresMaking {
  kInBackground,  // on a thread of its own; none until they are made
  kNow,           // before returning
};

}  // namespace core_search_index
