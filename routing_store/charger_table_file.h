#pragma once

// The compiled charger overlay: a ChargerTable as one file, which the service
// maps and serves without parsing. Made once from the JSON overlay by
// varnu-overlay-build.
//
// Layout, all integers and floats little-endian:
//
//   header, 96 bytes:
//     0  magic "VARNUOVL"
//     8  u32 format version (1)      12  u32 header size (96)
//    16  u64 stations N              24  u64 labels L
//    32  u64 offer lists K           40  u64 offers M
//    48  u64 texts S                 56  u64 text bytes B
//    64  u64 file size               72  16 bytes zero
//    88  u64 FNV-1a 64 of bytes 0..88
//   then the sections, each starting at a multiple of 8 (zero bytes between):
//     id i64[N], lat f64[N], lon f64[N], nearest_node_id i64[N],
//     nearest_edge_from_node i64[N], nearest_edge_to_node i64[N],
//     power_kw f32[N], type2_max_kw f32[N], type2_cable_max_kw f32[N],
//     edge_offset_m f32[N], label u32[N], offer_list u32[N], flags u16[N],
//     labels u32[4 L] (source, operator, network, plug types; 0xFFFFFFFF for
//     none), offer_list_starts u32[K + 1], offers {u32 plug, u32 count,
//     f32 power_kw}[M], text_starts u32[S + 1], text_bytes u8[B]
//   and nothing after them.
//
// A station's optional value is present iff its bit in `flags` is set
// (station_flag); an absent one is stored as 0.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "routing_store/charger_table.h"
#include "routing_store/error.h"

namespace routing_store {

inline constexpr std::size_t kChargerTableHeaderSize = 96;
inline constexpr uint32_t kChargerTableVersion = 1;

// Writes `table` to `path` in the layout above, through a temporary file
// renamed into place. Errors: the operating system's, with the context
// "Failed to write compiled charger overlay: <path>".
Result<void> write_charger_table_file(const ChargerTable& table,
                                      const std::filesystem::path& path);

// The table stored in `bytes`, which `backing` keeps alive, after checking
// the header and every number that leads to another place in the file
// (labels, offer lists, offers, texts). Errors name the first problem found,
// such as "truncated: 100 bytes, the header gives 200"; no byte outside
// `bytes` is ever read, whatever they hold.
Result<ChargerTable> parse_charger_table(std::span<const unsigned char> bytes,
                                         std::shared_ptr<const void> backing);

// Maps the compiled overlay at `path` (or reads it, where it cannot be
// mapped) and checks it as parse_charger_table does. Errors have the context
// "Failed to read compiled charger overlay: <path>". The file must not be
// changed in place while the table lives: replace it by renaming a new file
// onto it.
Result<ChargerTable> load_charger_table_file(const std::filesystem::path& path);

}  // namespace routing_store
