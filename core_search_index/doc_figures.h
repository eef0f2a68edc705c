#pragma once

// The text figures (routing_store::core_search::TextFigures) of every
// document of an index, two bytes a document, made once from the docs and
// text files as mapped and shared by the searches that read those mappings.
// A search bounds a candidate's score from them before it reads the
// candidate's record or text, and passes over a candidate that cannot enter
// its hits without reading either.
//
// A document's figures are known only when its record and its whole text lie
// within the mappings they were made from: passing over such a document
// skips no error that reading it would have met.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "routing_store/core_search/scoring.h"
#include "routing_store/file.h"

namespace core_search_index {

class DocFigures final {
 public:
  // Made from every record of `docs` and the text it names in `text`.
  DocFigures(const routing_store::FileMapping& docs,
             const routing_store::FileMapping& text);
  DocFigures(const DocFigures&) = delete;
  DocFigures& operator=(const DocFigures&) = delete;

  // The figures of `doc_number` as a score tells them apart
  // (TextFigures::scored); none when they are not known.
  std::optional<routing_store::core_search::TextFigures> at(
      uint32_t doc_number) const {
    if (doc_number >= packed_.size() || packed_[doc_number] == kUnknown)
      return std::nullopt;
    const uint16_t p = packed_[doc_number];
    return routing_store::core_search::TextFigures{
        .scalars = std::size_t{p} & kScalarMask,
        .most_repeats = std::size_t{p} >> kRepeatShift};
  }

  std::size_t size() const { return packed_.size(); }

 private:
  static constexpr uint16_t kUnknown = 0xFFFF;
  static constexpr unsigned kRepeatShift = 10;
  static constexpr uint16_t kScalarMask = (1u << kRepeatShift) - 1;
  static_assert(routing_store::core_search::TextFigures::kScoredScalars <=
                    kScalarMask &&
                (routing_store::core_search::TextFigures::kScoredRepeats
                 << kRepeatShift) < kUnknown);

  std::vector<uint16_t> packed_;
};

// How shared_doc_figures may make figures that do not exist yet.
enum class FiguresMaking {
  kInBackground,  // on a thread of its own; none until they are made
  kNow,           // before returning
};

// The figures of the index whose docs and text files are mapped as `docs`
// and `text`, shared by the whole process while both mappings are the
// current ones. Until they are made, the first call for a pair of mappings
// starts making them and returns null, as do the calls while they are being
// made; with FiguresMaking::kNow the call makes them (or waits for them) and
// returns them. Null also for an index too large to keep figures of.
std::shared_ptr<const DocFigures> shared_doc_figures(
    const std::shared_ptr<const routing_store::FileMapping>& docs,
    const std::shared_ptr<const routing_store::FileMapping>& text,
    FiguresMaking making = FiguresMaking::kInBackground);

}  // namespace core_search_index
