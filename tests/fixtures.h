#pragma once

// The index and the charger overlay that the end-to-end tests serve, built
// once per test program with the real index builder.

#include <filesystem>
#include <string>

namespace varnu_test {

// Document numbers of the fixture documents, in file order.
inline constexpr int kBerlinHbf = 0;  // "Berlin Hauptbahnhof", no ref
inline constexpr int kRingFirst = 4;  // "Ringstrasse 100" ... "Ringstrasse 249"
inline constexpr int kRingCount = 150;  //   equal scores for "ringstrasse"
inline constexpr int kLindenFirst =
    kRingFirst + kRingCount;                // "Lindenweg 10000 Musterstadt" ...
inline constexpr int kLindenCount = 20000;  //   many candidates for one query

struct Fixture {
  std::filesystem::path jsonl;  // the documents
  std::filesystem::path
      manifest;  // the index built from them, no bucket index files
  std::filesystem::path overlay;  // six hand-written stations
};

// Writes the documents as JSON Lines.
void write_documents(const std::filesystem::path& path);

// The hand-written overlay:
//   id 1    at 0,0, source osm, no names, no power
//   id -42  at 47,8 (a corner of the box 8..9 x 47..48), source bnetza, 7.4 kW
//   id 3    at 48,9 (the opposite corner), operator EnBW and network Hubject,
//   150 kW id 4    at 47.5,8.5, network Hubject only id 5    just north of the
//   box id 6    at 0,0, operator "" (an empty name)
std::string overlay_json();

// Built on first use and shared: tests change nothing in it but the bucket
// index files that the service builds.
const Fixture& fixture();

// A fresh copy of the fixture index in `dir`, for tests that damage it.
std::filesystem::path copy_index(const std::filesystem::path& dir);

}  // namespace varnu_test
