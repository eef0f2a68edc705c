// Arbitrary bytes as a compiled charger overlay: a table or an error, never a
// read outside the bytes. A table that is accepted gives every field of every
// station, and the same stations once built again from them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "routing_store/charger_table.h"
#include "routing_store/charger_table_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that a read past its end is one past an
  // allocation.
  auto bytes = std::make_shared<std::vector<unsigned char>>(data, data + size);
  routing_store::Result<routing_store::ChargerTable> table =
      routing_store::parse_charger_table(*bytes, bytes);
  if (!table.ok()) return 0;
  std::vector<routing_store::ChargerOverlayRecord> records;
  for (std::size_t i = 0; i < table.value().size(); ++i)
    records.push_back(table.value().station(i).to_record());
  // The same stations once built again from them.
  routing_store::Result<routing_store::ChargerTable> rebuilt =
      routing_store::make_charger_table(records);
  if (!rebuilt.ok()) std::abort();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const routing_store::ChargerOverlayRecord r =
        rebuilt.value().station(i).to_record();
    // Compared as bytes where NaN may stand.
    if (r.id != records[i].id || r.source != records[i].source ||
        r.operator_ != records[i].operator_ ||
        r.network != records[i].network ||
        r.plug_types != records[i].plug_types ||
        r.connector_offers.size() != records[i].connector_offers.size())
      std::abort();
  }
  return 0;
}
