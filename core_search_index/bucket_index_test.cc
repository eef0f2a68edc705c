/*
 * Exercises the lexical bucket files end to end: the token hash and file names, the byte layouts
 * the encoders write and the decoders read, read_u32_le over a tiny buffer, and find_postings with
 * the lazy index build it triggers. Each fixture test writes bucket files, and sometimes index
 * files, into its own temporary directory through write and write_bucket, then calls the public
 * lookup or build functions. Expected index files are assembled from index_entry, so their bytes
 * come from the same encoder the build uses. After builds, names() checks that no temporary file
 * is left beside the bucket and its index. Several cases hand-craft cut or corrupt files to pin
 * which conditions are errors and which read as an absent token.
 */
#include "core_search_index/bucket_index.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "routing_store/coding.h"
#include "testing/temp_dir.h"

namespace core_search_index {
namespace {

namespace fs = std::filesystem;
using routing_store::BufferedReader;
using routing_store::File;

using namespace std::string_literals;

// One bucket entry as the tests describe it; bucket_entry encodes it with append_bucket_entry.
struct Entry {
  std::string token;
  std::vector<uint32_t> postings;
};

std::string bucket_entry(const Entry& e) {
  std::string out;
  append_bucket_entry(out, e.token, e.postings);
  return out;
}

std::string index_entry(const std::string& token, uint64_t offset) {
  std::string out;
  append_index_entry(out, token, offset);
  return out;
}

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A token that hashes into `bucket`: `prefix` and up to three more letters.
std::string token_in_bucket(const std::string& prefix, uint8_t bucket) {
  // Breadth-first over suffixes of one to three lowercase letters, so the shortest matching suffix
  // is returned; up to 26 + 676 + 17576 candidates are tried before giving up.
  std::vector<std::string> tails = {""};
  for (int len = 0; len < 3; ++len) {
    std::vector<std::string> longer;
    for (const std::string& t : tails) {
      for (char c = 'a'; c <= 'z'; ++c) {
        if (bucket_for_token(prefix + t + c) == bucket) return prefix + t + c;
        longer.push_back(t + c);
      }
    }
    tails = std::move(longer);
  }
  // ADD_FAILURE marks the test failed but lets it go on, so the caller still gets a token: the
  // bare prefix, never checked against the bucket.
  ADD_FAILURE() << "no token for bucket " << int{bucket};
  return prefix;
}

using varnu_testing::read_file;

class BucketIndexTest : public testing::Test {
 protected:
  // Binary mode keeps the bytes as given; the temporary stream truncates any existing file and
  // closes at the end of the statement, so the data is on disk before the next call.
  void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // Writes the bucket file of `bucket` from `entries`; returns the bytes.
  std::string write_bucket(uint8_t bucket, const std::vector<Entry>& entries,
                           std::size_t cut = 0) {
    // A nonzero `cut` drops that many bytes from the end of the encoded entries, leaving the last
    // entry short.
    std::string bytes;
    for (const Entry& e : entries) bytes += bucket_entry(e);
    bytes.resize(bytes.size() - cut);
    write(bucket_file_path(dir_, bucket), bytes);
    return bytes;
  }

  // The file names in the directory.
  std::vector<std::string> names() const {
    // Sorted because directory_iterator yields entries in no set order.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // tmp_ is declared before dir_ so that it is constructed first; dir_ is initialized from its
  // path.
  const varnu_testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

// The empty token leaves the FNV-1a offset basis 2166136261 (0x811C9DC5) unchanged, so its bucket
// is that value's low byte, 0xC5. Paths are joined by std::filesystem operator/, which adds no
// second separator after "b/" and yields the bare name for an empty directory.
TEST(BucketForToken, HashAndFileNames) {
  const std::pair<const char*, int> cases[] = {
      {"abc", 11}, {"main", 8}, {"street", 62}, {"berlin", 113}, {"", 0xc5}};
  for (const auto& [token, bucket] : cases)
    EXPECT_EQ(bucket_for_token(token), bucket) << token;
  EXPECT_EQ(bucket_file_path("/idx/b", 11),
            "/idx/b/core-search-lexical-b011.bin");
  EXPECT_EQ(bucket_index_path("/idx/b", 11),
            "/idx/b/core-search-lexical-b011.idx");
  EXPECT_EQ(bucket_file_path("b", 8), "b/core-search-lexical-b008.bin");
  EXPECT_EQ(bucket_index_path("", 255), "core-search-lexical-b255.idx");
  EXPECT_EQ(bucket_file_path("b/", 113), "b/core-search-lexical-b113.bin");
}

// The one place the entry layouts are written out byte by byte.
TEST(BucketFormat, EncodersWriteTheLayoutTheDecodersRead) {
  const std::vector<uint32_t> postings = {0, 7, 0xFFFFFFFF};
  std::string out = "x";
  // Appending after "x" checks that the encoder adds to the string rather than replacing it.
  append_bucket_entry(out, "zürich", postings);
  const std::string zurich =
      "\x07\x00z\xc3\xbcrich\x03\x00\x00\x00"
      "\x00\x00\x00\x00\x07\x00\x00\x00\xff\xff\xff\xff"s;
  EXPECT_EQ(out, "x" + zurich);
  out.clear();
  // An empty token with no postings is six zero bytes: the 2-byte length and the 4-byte count.
  append_bucket_entry(out, "", {});
  EXPECT_EQ(out, "\x00\x00\x00\x00\x00\x00"s);
  out.clear();
  append_index_entry(out, "bern", 0x0102030405060708);
  EXPECT_EQ(out,
            "\x04\x00"
            "bern"
            "\x08\x07\x06\x05\x04\x03\x02\x01"s);

  const IndexEntry index = decode_index_entry(bytes_of(out));
  EXPECT_EQ(index_entry_size(bytes_of(out)), out.size());
  EXPECT_EQ(index.token, "bern");
  EXPECT_EQ(index.entry_offset, 0x0102030405060708u);

  // The bucket entry's head from every prefix of its bytes: what a cut
  // entry holds and how many bytes it needs.
  for (std::size_t given = 0; given <= zurich.size(); ++given) {
    SCOPED_TRACE(given);
    const BucketEntryHead head =
        decode_bucket_entry_head(bytes_of(zurich), given);
    // Before two bytes the head asks only for the length field; after that it reports the 13 bytes
    // of the whole head: 2 of length, 7 of the UTF-8 token (ü takes two bytes) and 4 of count. The
    // token is available from 9 = 2 + 7 bytes.
    EXPECT_EQ(head.size, given < 2 ? 2u : 13u);
    EXPECT_EQ(head.has_token, given >= 9);
    EXPECT_EQ(head.complete, given >= 13);
    EXPECT_EQ(head.token, head.has_token ? "zürich" : "");
    EXPECT_EQ(head.posting_count, head.complete ? 3u : 0u);
    EXPECT_EQ(head.postings_size(), head.complete ? 12u : 0u);
  }
  uint32_t decoded[3];
  // The postings start right after the 13-byte head.
  decode_postings(bytes_of(zurich) + 13, 3, decoded);
  EXPECT_EQ(std::vector<uint32_t>(decoded, decoded + 3), postings);
}

TEST(ReadU32Le, AcrossBufferRefillsAndShortAtTheEnd) {
  const varnu_testing::TempDir tmp;
  std::string bytes;
  for (uint32_t v : {0x04030201u, 0xFFFFFFFFu, 7u})
    routing_store::append_u32(bytes, v);
  // Two stray bytes after three whole values make the fourth read short.
  bytes += "\x01\x02";
  auto opened = File::open_read(tmp.write("u32", bytes));
  ASSERT_TRUE(opened.ok());
  const File& f = opened.value();
  BufferedReader reader(f, 3);  // smaller than one value
  for (uint32_t want : {0x04030201u, 0xFFFFFFFFu, 7u}) {
    auto v = read_u32_le(reader);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), want);
  }
  // 12 is three 4-byte values consumed, although each value needed more than the 3-byte buffer
  // holds.
  EXPECT_EQ(reader.position(), 12u);
  auto tail = read_u32_le(reader);
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error().message(), "failed to fill whole buffer");

  // With a 5-byte buffer, skipping 8 bytes passes the first two values and lands on the third.
  BufferedReader skipping(f, 5);
  skipping.skip(8);
  EXPECT_EQ(read_u32_le(skipping).value(), 7u);
  skipping.skip(100);  // past the end: no error, nothing more to read
  EXPECT_FALSE(read_u32_le(skipping).ok());
}

TEST_F(BucketIndexTest, MissingIndexIsBuiltOnceAndReused) {
  // "abc" hashes to bucket 11, as the first test shows, which fixes the file names checked below.
  const uint8_t b = bucket_for_token("abc");
  const std::string other = token_in_bucket("x", b);
  write_bucket(b,
               {{"zz", {1, 2, 3}}, {"abc", {4, 9}}, {other, {}}, {"abc", {5}}});
  // No index exists yet, so this lookup builds it from the bucket file before scanning.
  auto got = find_postings(dir_, "abc");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(),
            (std::vector<uint32_t>{4, 9}));  // the first of two entries wins

  // One index entry per bucket entry, in order, with each entry's offset.
  EXPECT_EQ(read_file(bucket_index_path(dir_, b)),
            index_entry("zz", 0) + index_entry("abc", 20) +
                index_entry(other, 20 + 17) + index_entry("abc", 20 + 17 + 9));
  // The offsets above are encoded sizes: "zz" with three postings is 2 + 2 + 4 + 12 = 20 bytes,
  // "abc" with two is 2 + 3 + 4 + 8 = 17, and `other` with none is 9, so its token has three
  // bytes. The listing shows the build left no temporary file.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"core-search-lexical-b011.bin",
                                      "core-search-lexical-b011.idx"}));
  EXPECT_TRUE(find_postings(dir_, other).value().empty());  // posting_count 0

  // Later lookups use the index alone for absent tokens: the bucket file is
  // not needed, and not rebuilt from.
  fs::remove(bucket_file_path(dir_, b));
  // The index exists, so the scan finds nothing and returns without opening the missing bucket
  // file.
  auto absent = find_postings(dir_, token_in_bucket("nope", b));
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_TRUE(absent.value().empty());
  // "abc" is in the index, so the lookup opens the bucket file; that open carries no "open <path>"
  // context, unlike the one in the build.
  auto present = find_postings(dir_, "abc");
  ASSERT_FALSE(present.ok());
  EXPECT_EQ(present.error().chain(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
}

// A lone byte after the last index entry cannot hold a 2-byte length and ends the index quietly,
// while a cut inside an entry is an error. An offset of ~0 fails in the read itself with the OS
// error, whereas the largest signed offset reads nothing and so fails as a short entry.
TEST_F(BucketIndexTest, LookupFailuresAndEmptyResults) {
  const uint8_t b = bucket_for_token("main");
  // Each case writes its own index, whose offsets the lookup follows as given; offset 14 points
  // into the postings of "main", which fill bytes 10 to 17 after its 2-byte length, 4-byte token
  // and 4-byte count.
  const std::string bin =
      bucket_entry({"main", {3, 7}}) + bucket_entry({"mainz", {1}});
  // A case with an error expects exactly that one message in the chain and no result.
  struct Case {
    const char* name;
    std::string index;
    std::string bucket;
    std::vector<uint32_t> want;
    const char* error;  // nullptr: success
  } cases[] = {
      {"found",
       index_entry("mainz", 14) + index_entry("main", 0),
       bin,
       {3, 7},
       nullptr},
      {"absent", index_entry("mainz", 14), bin, {}, nullptr},
      {"empty index", "", bin, {}, nullptr},
      {"stray byte after the last index entry",
       index_entry("mainz", 14) + "\x04",
       bin,
       {},
       nullptr},
      {"index cut inside an entry",
       index_entry("mainz", 14) + index_entry("main", 0).substr(0, 9),
       bin,
       {},
       "failed to fill whole buffer"},
      {"offset lands on another token",
       index_entry("main", 14),
       bin,
       {},
       nullptr},
      {"offset lands on a longer token cut short",
       index_entry("main", 0),
       bucket_entry({"main" + std::string(251, 'n'), {}}).substr(0, 6),
       {},
       "failed to fill whole buffer"},
      {"offset past the end of the bucket",
       index_entry("main", 1000),
       bin,
       {},
       "failed to fill whole buffer"},
      {"offset beyond what a file can hold",
       index_entry("main", ~0ull),
       bin,
       {},
       "Invalid argument (os error 22)"},
      {"offset at the very end of what a file can hold",
       index_entry("main", 0x7FFFFFFFFFFFFFFFull),
       bin,
       {},
       "failed to fill whole buffer"},
      {"bucket cut inside the count",
       index_entry("main", 0),
       bin.substr(0, 8),
       {},
       "failed to fill whole buffer"},
      {"bucket cut inside the postings",
       index_entry("main", 0),
       bin.substr(0, 12),
       {},
       "failed to fill whole buffer"},
      {"count far beyond the file",
       index_entry("main", 0),
       [] {  // the count of a one-posting entry overwritten
         // Byte 6 is the count, after the 2-byte length and the 4-byte token; the file still holds
         // one posting, so the claimed count cannot be met.
         std::string bytes = bucket_entry({"main", {1}});
         routing_store::store_u32(
             reinterpret_cast<unsigned char*>(bytes.data()) + 6, 0xFFFFFFFF);
         return bytes;
       }(),
       {},
       "failed to fill whole buffer"},
  };
  // Both files are rewritten for each case, so the index always exists and is used as written,
  // never rebuilt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(bucket_index_path(dir_, b), c.index);
    write(bucket_file_path(dir_, b), c.bucket);
    auto got = find_postings(dir_, "main");
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.error});
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

// Cuts the bucket file at varied points and compares the index the lookup builds, or the build's
// failure.
TEST_F(BucketIndexTest, BuildFromCutAndOddBucketFiles) {
  const uint8_t b = bucket_for_token("street");
  // The assertion pins `second` at seven bytes so the hand-written cut points line up: "street"
  // with three postings is 2 + 6 + 4 + 12 = 24 bytes, and `second` starts there.
  const std::string second = token_in_bucket("stras", b);
  ASSERT_EQ(second.size(), 7u);
  const std::string whole =
      bucket_entry({"street", {2, 5, 8}}) + bucket_entry({second, {1}});
  const std::string indexed =
      index_entry("street", 0) + index_entry(second, 24);
  const std::string first_only = index_entry("street", 0);
  // A cut at 12 bytes leaves the first head whole but no postings; a cut at 24 + 2 + 7 + 2 ends
  // two bytes into the second entry's count. A single stray byte cannot hold a length and ends the
  // build like the end of the file.
  struct Case {
    const char* name;
    std::string bucket;
    std::optional<std::string> index;  // none: the build fails
    bool street_readable;
  } cases[] = {
      {"empty bucket", "", "", false},
      {"complete", whole, indexed, true},
      {"one stray byte after the last entry", whole + "\x07", indexed, true},
      {"cut inside the last entry's postings",
       whole.substr(0, whole.size() - 2), indexed, true},
      // That entry is indexed; the seek past the end then ends the scan.
      {"cut inside the first entry's postings", whole.substr(0, 12), first_only,
       false},
      {"cut inside a token", whole.substr(0, 4), std::nullopt, false},
      {"cut inside a count", whole.substr(0, 24 + 2 + 7 + 2), std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the index before each case makes the lookup rebuild it from this case's bucket
    // file.
    fs::remove(bucket_index_path(dir_, b));
    write(bucket_file_path(dir_, b), c.bucket);
    auto got = find_postings(dir_, "street");
    if (!c.index) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().chain(),
                std::vector<std::string>{"failed to fill whole buffer"});
      // Nothing is left that a later lookup would take for an index.
      EXPECT_EQ(names(),
                std::vector<std::string>{"core-search-lexical-b062.bin"});
      continue;
    }
    // The index is compared even when the lookup then fails, since the build completes before the
    // postings are read.
    EXPECT_EQ(read_file(bucket_index_path(dir_, b)), *c.index);
    if (c.street_readable) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), (std::vector<uint32_t>{2, 5, 8}));
    } else if (c.bucket.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(got.value().empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "failed to fill whole buffer");
    }
  }
  // The entry cut inside its postings is indexed and fails on lookup.
  write(bucket_file_path(dir_, b), whole.substr(0, whole.size() - 2));
  // `second` lost its last two posting bytes, so its index entry exists but the read of its
  // postings comes up short.
  EXPECT_EQ(find_postings(dir_, second).error().message(),
            "failed to fill whole buffer");
}

TEST_F(BucketIndexTest, BuildErrors) {
  // Bucket file missing: the open, with its path in front.
  auto missing = find_postings(dir_, "berlin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().chain(),
      (std::vector<std::string>{"open " + bucket_file_path(dir_, 113).string(),
                                "No such file or directory (os error 2)"}));
  EXPECT_TRUE(names().empty());

  // The index cannot be created: the I/O error alone.
  write(dir_ / "b.bin", bucket_entry({"berlin", {1}}));
  // Here the temporary file cannot be created, so the error has no "open" context.
  auto no_dir =
      build_bucket_index(dir_ / "b.bin", dir_ / "no-such-dir" / "b.idx");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().chain(),
            std::vector<std::string>{"No such file or directory (os error 2)"});

  if (geteuid() != 0) {  // permissions do not bind root
    write_bucket(113, {{"berlin", {1}}});
    // A read-and-search-only directory lets the bucket file open but forbids creating the
    // temporary index. Permissions are restored before any assertion, so a failing ASSERT still
    // leaves the directory removable.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = find_postings(dir_, "berlin");
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().chain(),
              std::vector<std::string>{"Permission denied (os error 13)"});
  }
}

TEST_F(BucketIndexTest,
       LongTokensLongPostingsAndIndexesLargerThanTheReadBuffer) {
  const uint8_t b = 200;
  std::vector<Entry> entries;
  // Enough entries of varied lengths that the index spans several reads, so
  // entries straddle the read buffer's edges.
  for (int i = 0; entries.size() < 60000; ++i) {
    // Tokens grow by up to 22 'q's on a cycle of 23, so index entries have many sizes and fall
    // across the 512 KiB read buffer's edges at varied points.
    entries.push_back(
        {token_in_bucket("t" + std::to_string(i) + std::string(i % 23, 'q'), b),
         {uint32_t(i)}});
  }
  // A head longer than the 4096-byte first read of a bucket entry, with 200000 bytes of postings
  // beyond it.
  entries.push_back({token_in_bucket(std::string(9000, 'l'), b), {}});
  for (uint32_t p = 0; p < 50000; ++p) entries.back().postings.push_back(p * 3);
  entries.push_back({token_in_bucket(std::string(65533, 'm'), b),
                     {1, 2}});  // the longest token there is
  entries.push_back({token_in_bucket("last", b), {99}});
  write_bucket(b, entries);
  // A lookup of an absent token builds the index and scans it to the end, through every refill of
  // the read buffer.
  ASSERT_TRUE(find_postings(dir_, token_in_bucket("absent", b)).ok());
  const auto index_size = fs::file_size(bucket_index_path(dir_, b));
  // 3 * 512 KiB makes the index larger than three scan buffers.
  ASSERT_GT(index_size, 3 * 512 * 1024u);
  for (std::size_t i = 0; i < entries.size(); i += (i < 59990 ? 997 : 1)) {
    auto got = find_postings(dir_, entries[i].token);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().message();
    EXPECT_EQ(got.value(), entries[i].postings) << i;
  }
}

// Many threads look up tokens of one bucket whose index is missing: whoever
// builds it, every lookup sees either no index or a complete one. The index
// is large enough to be written in several pieces.
TEST_F(BucketIndexTest, ConcurrentLookupsBuildOneCompleteIndex) {
  const uint8_t b = 77;
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < 40000; ++i) {
    entries.push_back(
        {token_in_bucket("word" + std::to_string(i * 7919), b), {}});
    for (uint32_t p = 0; p < 10; ++p)
      entries.back().postings.push_back(i + p * 50000);
  }
  write_bucket(b, entries);
  // Eight threads each look up about 40 tokens, starting at t * 13 and stepping by 997, so all of
  // them meet the same missing index at once.
  constexpr int kThreads = 8;
  for (int round = 0; round < 3; ++round) {
    // Each round deletes the index so the threads race to build it again.
    fs::remove(bucket_index_path(dir_, b));
    std::vector<std::thread> threads;
    // One counter per thread avoids a shared write; any failed or wrong lookup counts.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t * 13; i < entries.size(); i += 997) {
          auto got = find_postings(dir_, entries[i].token);
          if (!got.ok() || got.value() != entries[i].postings) ++wrong[t];
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0)) << "round " << round;
    // After each round only the bucket and its index remain: no temporary from a competing build
    // is left.
    EXPECT_EQ(names(),
              (std::vector<std::string>{"core-search-lexical-b077.bin",
                                        "core-search-lexical-b077.idx"}));
  }
}

}  // namespace
}  // namespace core_search_index
