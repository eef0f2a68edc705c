#include "routing_store/json_decoder.h"

#include <algorithm>

namespace routing_store::json::internal {

void Decoder::reserve_top_level(const Frame& f) {
  const auto used = static_cast<std::size_t>(*cursor_ - text_.data());
  if (used == 0) return;
  const double estimate = static_cast<double>(kSampleElements) *
                          static_cast<double>(text_.size()) /
                          static_cast<double>(used) * 1.05;
  // A text padded after its first elements must not make the estimate
  // absurd: never more elements than take twice the text's size.
  const double most = 2.0 * static_cast<double>(text_.size()) /
                      static_cast<double>(f.seq->element_size);
  f.seq->reserve(f.object,
                 static_cast<std::size_t>(std::min(estimate, most)) + 16);
}

std::string Decoder::expected_of(const FieldSpec& field) {
  if (field.record != nullptr)
    return "struct " + std::string(field.record->name);
  return std::string(field.expected);
}

}  // namespace routing_store::json::internal
