// Arbitrary bytes as a core-search manifest: a manifest or an error, never a
// crash. Also checks the two lexers against each other (see
// charger_overlay_fuzzer.cc) and feeds the bytes to the date-time parser.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "routing_store/json.h"
#include "routing_store/json_schemas.h"
#include "routing_store/manifest.h"
#include "routing_store/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using routing_store::CoreSearchManifest;
  namespace json = routing_store::json;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)routing_store::parse_rfc3339_utc(input).ok();
  const auto loaded = routing_store::parse_core_search_manifest(input);
  const json::Text text = json::Text::copy_of(input);
  CoreSearchManifest fast, exact;
  const bool fast_ok =
      json::decode_fast(text, json::kRootSpec<CoreSearchManifest>, &fast);
  if (!routing_store::is_valid_utf8(input)) {
    if (loaded.ok() || fast_ok) __builtin_trap();
    return 0;
  }
  const routing_store::Result<void> r =
      json::decode_exact(text, json::kRootSpec<CoreSearchManifest>, &exact);
  if (r.ok() != loaded.ok()) __builtin_trap();
  if (fast_ok && (!r.ok() || !(fast == exact) || !(loaded.value() == exact)))
    __builtin_trap();
  return 0;
}
