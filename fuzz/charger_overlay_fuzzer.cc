// Arbitrary bytes as a charger overlay: records or an error, never a crash.
// Also checks the two lexers against each other: the common-case lexer may
// give up, but what it accepts the exact reader accepts too, with the same
// records.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "routing_store/charger_overlay.h"
#include "routing_store/json.h"
#include "routing_store/json_schemas.h"
#include "routing_store/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using routing_store::ChargerOverlayRecord;
  namespace json = routing_store::json;
  using Records = std::vector<ChargerOverlayRecord>;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto loaded = routing_store::parse_charger_overlay_records(input);
  const json::Text text = json::Text::copy_of(input);
  Records fast, exact;
  const bool fast_ok = json::decode_fast(text, json::kRootSpec<Records>, &fast);
  if (!routing_store::is_valid_utf8(input)) {
    if (loaded.ok() || fast_ok) __builtin_trap();
    return 0;
  }
  const routing_store::Result<void> r =
      json::decode_exact(text, json::kRootSpec<Records>, &exact);
  if (r.ok() != loaded.ok()) __builtin_trap();
  if (fast_ok && (!r.ok() || fast != exact || loaded.value() != exact))
    __builtin_trap();
  return 0;
}
