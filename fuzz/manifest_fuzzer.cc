// Arbitrary bytes as a core-search manifest: a manifest or an error, never a
// crash. Also checks the two lexers against each other and feeds the bytes to
// the date-time parser.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_readers_agree.h"
#include "routing_store/json_schemas.h"
#include "routing_store/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)routing_store::parse_rfc3339_utc(input).ok();
  check_json_readers_agree(input,
                           routing_store::parse_core_search_manifest(input));
  return 0;
}
