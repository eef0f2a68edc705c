#pragma once

// Builds a core-search index from documents given as JSON Lines, one object a
// line:
//
//   {"text": "Hauptstraße 5, Berlin", "lat": 52.52, "lon": 13.40,
//    "key": 1234, "code_a": 1, "code_b": 0, "ref": 7, "importance": 3677472}
//
//   text    string, required: the text that is searched and returned
//   lat     number, required, -90 to 90 (stored as a 32-bit float)
//   lon     number, required, -180 to 180 (stored as a 32-bit float)
//   key     integer 0 to 2^64-1, optional (default: the document's number)
//   code_a  integer 0 to 255, optional (default 0)
//   code_b  integer 0 to 255, optional (default 0)
//   ref     integer 0 to 65534, optional (default: none)
//   importance  number >= 0, optional (default 0): how much the document
//           matters to a driver, e.g. a place's population (stored as a
//           32-bit float)
//
// Other keys, repeated keys and values of another type are errors; blank
// lines are skipped. The output directory receives the docs file, the text
// file, the 256 lexical bucket files (optionally with their index files) and
// the manifest, and when some line gives an importance, the importance file
// (core_search_index/doc_importance.h) in the bucket directory. Everything is
// written into a temporary directory beside the output and renamed into place
// when complete, so a failed build leaves no index behind. The output is a
// function of the input and the options alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "input_line.h"
#include "routing_store/error.h"

namespace varnu_index_build {

inline constexpr const char* kManifestFile = "core-search-manifest.json";
inline constexpr const char* kDocsFile = "core-search-docs.bin";
inline constexpr const char* kTextFile = "core-search-text.bin";
inline constexpr const char* kBucketDir = "core-search-lexical-buckets";

struct Progress {
  const char* phase;    // "reading", "writing buckets", "done"
  uint64_t documents;   // documents read so far
  double seconds;       // since the build started
  int buckets_written;  // of 256, in the phase "writing buckets"
};

struct BuildOptions {
  std::filesystem::path input;  // "-": standard input
  std::filesystem::path output_dir;
  bool with_index = false;   // also write the bucket index files
  bool with_terms = false;   // also write the term file of forgiving searches
  bool with_places = false;  // also write the place index file
  bool force = false;        // replace an existing output directory
  std::string created_at;    // RFC 3339 with offset; empty: now, in UTC
  std::string source_label;  // empty: the input's file name
  std::string target_db = "core-search";
  unsigned threads = 0;  // parsing threads; 0: one per processor
  // The largest offset at which a document's text may begin: the text
  // offsets of the docs file are 32-bit, so a text file holds at most 4 GiB
  // (and the last text). Lowered only to test the limit.
  uint64_t max_text_offset = UINT32_MAX;
  // Called on the building thread now and then; may be empty.
  std::function<void(const Progress&)> progress;
};

struct BuildSummary {
  uint64_t doc_count = 0;
  uint64_t token_count = 0;  // distinct tokens, one bucket entry each
};

// Builds the index. Errors name the input line ("line 17: ...") or the file
// that could not be read or written.
routing_store::Result<BuildSummary> build_index(const BuildOptions& options);

// True iff `s` is an RFC 3339 date-time with a "Z" or numeric offset, as
// the manifest reader takes it (routing_store::parse_rfc3339_utc).
bool is_rfc3339(std::string_view s);

}  // namespace varnu_index_build
