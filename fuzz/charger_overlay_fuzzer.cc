// Arbitrary bytes as a charger overlay: records or an error, never a crash.
// Also checks the two lexers against each other.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_readers_agree.h"
#include "routing_store/charger_overlay.h"
#include "routing_store/json_schemas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_json_readers_agree(input,
                           routing_store::parse_charger_overlay_records(input));
  return 0;
}
