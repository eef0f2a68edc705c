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
namespace csi = core_search_index;

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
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
    const csi::BucketEntryHead head =
        csi::decode_bucket_entry_head(bytes_of(bin) + pos, bin.size() - pos);
    if (!head.complete) return std::nullopt;
    csi::append_index_entry(idx, head.token, pos);
    pos += head.size + head.postings_size();
  }
  return idx;
}

Outcome reference_lookup(const std::string& idx, const std::string& bin,
                         const std::string& token) {
  const std::string kShort = "failed to fill whole buffer";
  std::optional<uint64_t> offset;
  for (std::size_t at = 0; at + 2 <= idx.size();) {
    const std::size_t size = csi::index_entry_size(bytes_of(idx) + at);
    if (at + size > idx.size()) return {{}, kShort};
    const csi::IndexEntry entry = csi::decode_index_entry(bytes_of(idx) + at);
    if (entry.token == token) {
      offset = entry.entry_offset;
      break;
    }
    at += size;
  }
  if (!offset) return {};
  if (*offset > static_cast<uint64_t>(INT64_MAX)) {
    return {{}, "Invalid argument (os error 22)"};
  }
  const uint64_t at = *offset;
  if (at > bin.size()) return {{}, kShort};
  const csi::BucketEntryHead head =
      csi::decode_bucket_entry_head(bytes_of(bin) + at, bin.size() - at);
  if (!head.has_token) return {{}, kShort};
  if (head.token != token) return {};
  if (!head.complete) return {{}, kShort};
  if (at + head.size + head.postings_size() > bin.size()) return {{}, kShort};
  Outcome out;
  out.postings.resize(head.posting_count);
  csi::decode_postings(bytes_of(bin) + at + head.size, head.posting_count,
                       out.postings.data());
  return out;
}

const fs::path& work_dir() {
  static const varnu_testing::TempDir tmp("bucket_index_fuzzer");
  static const fs::path dir = tmp.path();
  return dir;
}

// Durability is not what is fuzzed here: syncing every built index to disk
// held the target to a few dozen inputs a second.
class NoSync final : public routing_store::FileSystem {
 public:
  int fdatasync(int) const override { return 0; }
};

// Looks `token` up in `dir` as a search does, through the file system above.
routing_store::Result<void> find_postings(const fs::path& dir,
                                          std::string_view token,
                                          std::vector<uint32_t>& postings) {
  static const NoSync no_sync;
  return csi::find_postings(routing_store::Directory::open(dir, no_sync), token,
                            postings);
}

routing_store::Result<std::vector<uint32_t>> find_postings(
    const fs::path& dir, std::string_view token) {
  std::vector<uint32_t> postings;
  auto found = find_postings(dir, token, postings);
  if (!found.ok()) return std::move(found).error();
  return postings;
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
  if (look_up_first_entry) {
    const csi::BucketEntryHead first =
        csi::decode_bucket_entry_head(bytes_of(bin), bin.size());
    if (first.has_token) wanted = first.token;
  }
  const uint8_t b = csi::bucket_for_token(wanted);
  write(csi::bucket_file_path(dir, b), bin);
  if (with_index) {
    write(csi::bucket_index_path(dir, b), idx);
  } else {
    const std::optional<std::string> built = reference_index(bin);
    if (!built) {
      auto failed = find_postings(dir, wanted);
      check(!failed.ok() &&
                failed.error().message() == "failed to fill whole buffer",
            "a build from a cut bucket file did not fail with a short read");
      check(!fs::exists(csi::bucket_index_path(dir, b)),
            "a failed build left an index");
      check(std::distance(fs::directory_iterator(dir),
                          fs::directory_iterator()) == 1,
            "a failed build left a file behind");
      return 0;
    }
    idx = *built;
  }

  auto got = find_postings(dir, wanted);
  Outcome real;
  if (got.ok()) {
    real.postings = std::move(got).value();
  } else {
    real.error = got.error().message();
  }
  check(real == reference_lookup(idx, bin, wanted),
        "lookup differs from the in-memory reading");
  if (!with_index) {
    std::ifstream f(csi::bucket_index_path(dir, b), std::ios::binary);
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
  auto again = find_postings(dir, wanted, reused);
  check(again.ok() ? real.error.empty() && reused == real.postings
                   : again.error().message() == real.error && reused.empty(),
        "a lookup into a reused list differs");
  return 0;
}
