/*
 * Builds one shared test corpus per test process. It writes a JSONL file of a few named places
 * plus generated street entries, builds an index from that file, and writes a JSON overlay of
 * charging stations. `fixture()` does this only once, the first time it is called, and keeps the
 * files in a temporary directory that lasts until the process exits. `copy_index` gives a test its
 * own copy of that index for tests that write into it.
 */
#include "fixtures.h"

#include <fstream>
#include <memory>
#include <vector>

#include "service_process.h"

namespace varnu_test {

namespace fs = std::filesystem;

void write_documents(const fs::path& path) {
  std::ofstream out(path);
  // Edge values: a key of 18446744073709551615 (the largest uint64), code_a 255, refs 65534 and 0,
  // and non-ASCII text.
  out << R"({"text": "Berlin Hauptbahnhof", "lat": 52.5251, "lon": 13.3694, "key": 1001, "code_a": 1, "code_b": 2})"
      << "\n"
      << R"({"text": "Hauptbahnhof Berlin Europaplatz", "lat": 52.525, "lon": 13.369, "key": 1002, "ref": 65534})"
      << "\n"
      << R"({"text": "Zürich Hauptbahnhof", "lat": 47.378177, "lon": 8.540192, "key": 18446744073709551615, )"
      << R"("code_a": 255, "ref": 0})"
      << "\n"
      << R"({"text": "Café Zürich", "lat": 47.37, "lon": 8.54, "key": 4})"
      << "\n";
  // Ringstrasse 100 upward, each keyed by its own number, all at one point.
  for (int i = 0; i < kRingCount; ++i) {
    out << R"({"text": "Ringstrasse )" << 100 + i
        << R"(", "lat": 48.1, "lon": 11.5, "key": )" << 100 + i << "}\n";
  }
  // These entries carry no key and all share one position, numbered from 10000.
  for (int i = 0; i < kLindenCount; ++i) {
    out << R"({"text": "Lindenweg )" << 10000 + i
        << R"( Musterstadt", "lat": 50.0, "lon": 9.0})"
        << "\n";
  }
}

std::string overlay_json() {
  // Edge cases include a negative id, two stations at 0,0, an empty operator, and station 5, which
  // lies just north of latitude 48, the edge of the 8..9 x 47..48 box the tests query.
  return R"([
  {"id": 1, "source": "osm", "lat": 0, "lon": 0, "is_fast_ac": false, "is_fast_dc": false},
  {"id": -42, "source": "bnetza", "lat": 47.0, "lon": 8.0, "power_kw": 7.4, "is_fast_ac": true, "is_fast_dc": false},
  {"id": 3, "source": "osm", "lat": 48.0, "lon": 9.0, "operator": "EnBW", "network": "Hubject", "power_kw": 150,
   "connector_offers": [{"plug": "ccs", "count": 2, "power_kw": 150}], "is_fast_ac": false, "is_fast_dc": true},
  {"id": 4, "source": "osm", "lat": 47.5, "lon": 8.5, "network": "Hubject", "is_fast_ac": false, "is_fast_dc": false},
  {"id": 5, "source": "osm", "lat": 48.0000001, "lon": 8.5, "is_fast_ac": false, "is_fast_dc": false},
  {"id": 6, "source": "osm", "lat": 0, "lon": 0, "operator": "", "is_fast_ac": false, "is_fast_dc": false}
]
)";
}

const Fixture& fixture() {
  // `dir` is a function static set up before `built`, so the directory already exists when the
  // index is written and outlives every use of the fixture.
  static const std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  // The lambda runs once, at the first call; later calls return the same `Fixture`.
  static const Fixture built = [] {
    Fixture f;
    f.jsonl = *dir / "documents.jsonl";
    write_documents(f.jsonl);
    f.manifest = build_index(f.jsonl, *dir / "index");
    f.overlay = *dir / "overlay.json";
    write_file(f.overlay, overlay_json());
    return f;
  }();
  return built;
}

fs::path copy_index(const fs::path& dir) {
  const fs::path from = fixture().manifest.parent_path();
  fs::copy(from, dir / "index", fs::copy_options::recursive);
  // Without the bucket index files that services have built in the meantime.
  std::vector<fs::path> built;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "index")) {
    if (entry.path().extension() == ".idx") built.push_back(entry.path());
  }
  for (const fs::path& path : built) fs::remove(path);
  // The manifest inside the copy, under the same file name as the original.
  return dir / "index" / fixture().manifest.filename();
}

}  // namespace varnu_test
