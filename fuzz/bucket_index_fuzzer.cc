// Arbitrary bytes as a bucket file and, optionally, its index file: lookups
// must give what a plain in-memory reading of the same bytes gives, or the
// same error, and a build from a cut or corrupt bucket file must never leave
// a temporary file or a partial index behind.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core_search_index/bucket_index.h"
#include "routing_store/file.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

uint64_t le(const std::string& s, std::size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    v |= uint64_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  }
  return v;
}

// What a lookup should give: postings or an error message.
struct Outcome {
  std::vector<uint32_t> postings;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// The index a build should write, or nothing when the build should fail.
std::optional<std::string> reference_index(const std::string& bin) {
  std::string idx;
  uint64_t pos = 0;
  while (pos + 2 <= bin.size()) {
    const uint64_t k = le(bin, pos, 2);
    if (pos + 2 + k + 4 > bin.size()) return std::nullopt;
    const uint64_t c = le(bin, pos + 2 + k, 4);
    idx += bin.substr(pos, 2 + k);
    for (int i = 0; i < 8; ++i) idx += static_cast<char>(pos >> (8 * i));
    pos += 6 + k + 4 * c;
  }
  return idx;
}

Outcome reference_lookup(const std::string& idx, const std::string& bin,
                         const std::string& token) {
  const std::string kShort = "failed to fill whole buffer";
  std::optional<uint64_t> offset;
  for (std::size_t at = 0; at + 2 <= idx.size();) {
    const std::size_t k = le(idx, at, 2);
    if (at + 2 + k + 8 > idx.size()) return {{}, kShort};
    if (idx.compare(at + 2, k, token) == 0) {
      offset = le(idx, at + 2 + k, 8);
      break;
    }
    at += 10 + k;
  }
  if (!offset) return {};
  if (*offset > static_cast<uint64_t>(INT64_MAX)) {
    return {{}, "Invalid argument (os error 22)"};
  }
  const uint64_t at = *offset;
  if (at + 2 > bin.size()) return {{}, kShort};
  const uint64_t k = le(bin, at, 2);
  if (at + 2 + k > bin.size()) return {{}, kShort};
  if (bin.compare(at + 2, k, token) != 0) return {};
  if (at + 6 + k > bin.size()) return {{}, kShort};
  const uint64_t c = le(bin, at + 2 + k, 4);
  if (at + 6 + k + 4 * c > bin.size()) return {{}, kShort};
  Outcome out;
  for (uint64_t i = 0; i < c; ++i) {
    out.postings.push_back(
        static_cast<uint32_t>(le(bin, at + 6 + k + 4 * i, 4)));
  }
  return out;
}

const fs::path& work_dir() {
  static const varnu_testing::TempDir tmp("bucket_index_fuzzer");
  static const fs::path dir = tmp.path();
  return dir;
}

// Durability is not what is fuzzed here: syncing every built index to disk
// held the target to a few dozen inputs a second.
int no_sync(int) { return 0; }

void skip_syncs() {
  static const routing_store::ScopedSysCalls calls([] {
    routing_store::SysCalls c = routing_store::sys_calls();
    c.fdatasync = no_sync;
    return c;
  }());
}

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bucket_index_fuzzer: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  skip_syncs();
  FuzzedDataProvider in(data, size);
  const std::string token = in.ConsumeRandomLengthString(40);
  const bool with_index = in.ConsumeBool();
  const bool look_up_first_entry = in.ConsumeBool();
  std::string bin = in.ConsumeRandomLengthString(1 << 16);
  std::string idx = in.ConsumeRemainingBytesAsString();

  const fs::path& dir = work_dir();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    fs::remove(e.path(), ec);

  // Look up the given token, or the bucket file's first token if it has one.
  std::string wanted = token;
  if (look_up_first_entry && bin.size() >= 2 &&
      le(bin, 0, 2) <= bin.size() - 2) {
    wanted = bin.substr(2, le(bin, 0, 2));
  }
  const uint8_t b = core_search_index::bucket_for_token(wanted);
  write(core_search_index::bucket_file_path(dir, b), bin);
  if (with_index) {
    write(core_search_index::bucket_index_path(dir, b), idx);
  } else {
    const std::optional<std::string> built = reference_index(bin);
    if (!built) {
      auto failed = core_search_index::find_postings(dir, wanted);
      check(!failed.ok() &&
                failed.error().message() == "failed to fill whole buffer",
            "a build from a cut bucket file did not fail with a short read");
      check(!fs::exists(core_search_index::bucket_index_path(dir, b)),
            "a failed build left an index");
      check(std::distance(fs::directory_iterator(dir),
                          fs::directory_iterator()) == 1,
            "a failed build left a file behind");
      return 0;
    }
    idx = *built;
  }

  auto got = core_search_index::find_postings(dir, wanted);
  Outcome real;
  if (got.ok()) {
    real.postings = std::move(got).value();
  } else {
    real.error = got.error().message();
  }
  check(real == reference_lookup(idx, bin, wanted),
        "lookup differs from the in-memory reading");
  if (!with_index) {
    std::ifstream f(core_search_index::bucket_index_path(dir, b),
                    std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    check(written == idx, "built index differs from the in-memory build");
    check(std::distance(fs::directory_iterator(dir),
                        fs::directory_iterator()) == 2,
          "a build left a file behind");
  }

  // Again into a list that holds an earlier answer, as the search reuses its
  // lists: the same postings, or the same error and an empty list.
  std::vector<uint32_t> reused = {7, 7, 7};
  auto again = core_search_index::find_postings(dir, wanted, reused);
  check(again.ok() ? real.error.empty() && reused == real.postings
                   : again.error().message() == real.error && reused.empty(),
        "a lookup into a reused list differs");
  return 0;
}
