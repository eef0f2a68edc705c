#pragma once

// The index and the charger overlay that the end-to-end tests serve, built
// once per test program with the real index builder.

#include <filesystem>
#include <string>

namespace varnu_test {

// The documents, in file order: four by hand ("Berlin Hauptbahnhof" first,
// without a ref), then "Ringstrasse 100" onwards (equal scores for
// "ringstrasse"), then "Lindenweg 10000 Musterstadt" onwards (many candidates
// for one query).
inline constexpr int kRingCount = 150;
inline constexpr int kLindenCount = 20000;

struct Fixture {
  std::filesystem::path jsonl;     // the documents
  std::filesystem::path manifest;  // their index, no bucket index files
  std::filesystem::path overlay;   // six hand-written stations
};

// Writes the documents as JSON Lines.
void write_documents(const std::filesystem::path& path);

// The hand-written overlay:
//   id 1    at 0,0, source osm, no names, no power
//   id -42  at 47,8 (a corner of the box 8..9 x 47..48), source bnetza, 7.4 kW
//   id 3    at 48,9 (the opposite corner), operator EnBW, network Hubject,
//           150 kW
//   id 4    at 47.5,8.5, network Hubject only
//   id 5    just north of the box
//   id 6    at 0,0, operator "" (an empty name)
std::string overlay_json();

// Built on first use and shared: tests change nothing in it but the bucket
// index files that the service builds.
const Fixture& fixture();

// A fresh copy of the fixture index in `dir`, for tests that damage it.
std::filesystem::path copy_index(const std::filesystem::path& dir);

}  // namespace varnu_test
