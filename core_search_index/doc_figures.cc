/*
 * Fills DocFigures from the mapped docs and text files, with one entry per whole 28-byte record,
 * so a trailing partial record is dropped. Each entry starts as kUnknown and is replaced by the
 * packed scored figures of its text.
 */
#include "core_search_index/doc_figures.h"

#include <string_view>

#include "core_search_index/doc_file.h"

namespace core_search_index {

namespace {

namespace cs = routing_store::core_search;
using routing_store::FileMapping;

}  // namespace

DocFigures::DocFigures(const FileMapping& docs, const FileMapping& text)
    : packed_(docs.size() / kDocRecordSize, kUnknown),
      prefix_repeats_(packed_.size(), 0) {
  const auto* const texts = reinterpret_cast<const char*>(text.data());
  for (std::size_t doc = 0; doc < packed_.size(); ++doc) {
    const DocRecord record =
        decode_doc_record(docs.data() + doc * kDocRecordSize);
    // The sum is taken in 64 bits so it cannot wrap. A text that reaches past the mapping's end
    // leaves its entry kUnknown.
    if (uint64_t{record.text_offset} + record.text_length > text.size())
      continue;
    const cs::TextFigures figures =
        cs::text_figures(
            std::string_view(texts + record.text_offset, record.text_length))
            .scored();
    packed_[doc] = pack(figures);
    prefix_repeats_[doc] = static_cast<uint8_t>(figures.prefix_repeats);
  }
}

}  // namespace core_search_index
