/*
 * Checks TermDictionary lookups against brute force and checks how it reads bucket and term files.
 * Most tests build a small index with IndexFixture, build the dictionary from its bucket
 * directory, and then compare each lookup with a loop over ids 0 .. size() - 1 that tests every
 * token or folded form directly. Other tests write bucket files by hand into a temporary
 * directory, or alter the term file and a bucket file in place. The last two tests check that
 * Index::terms shares one dictionary across calls and threads, and that it retries after a failed
 * build.
 */
#include "core_search_index/term_dictionary.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_search_index/bucket_index.h"
#include "core_search_index/index.h"
#include "routing_store/core_search/fold.h"
#include "routing_store/core_search/forgiving.h"
#include "routing_store/core_search/reference_for_test.h"
#include "routing_store/file.h"
#include "routing_store/utf8.h"
#include "testing/index_fixture.h"
#include "testing/temp_dir.h"

namespace core_search_index {
namespace {

namespace cs = routing_store::core_search;
using varnu_testing::FixtureDoc;
using varnu_testing::IndexFixture;

// Sorts the tokens so that comparisons do not depend on the order in which find appended the ids.
std::vector<std::string> tokens_of(const TermDictionary& d,
                                   const std::vector<uint32_t>& ids) {
  std::vector<std::string> out;
  for (uint32_t id : ids) out.emplace_back(d.term(id).token);
  std::sort(out.begin(), out.end());
  return out;
}

// Reports a failed build as a failure of the calling test, with the error message, before taking
// the value.
TermDictionary build(const std::filesystem::path& bucket_dir) {
  auto d = TermDictionary::build(bucket_dir);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message());
  return std::move(d).value();
}

TEST(TermDictionaryTest, FindsTokensFoldedFormsAndPrefixes) {
  IndexFixture index({{"Bahnhofstrasse 1, Zürich"},
                      {"Bahnhofstraße 3, Zurich"},
                      {"Bahnhofplatz, Łódź"},
                      {"Lodz Zurich"}});
  const TermDictionary d = build(index.runtime().bucket_dir());
  EXPECT_EQ(d.size(), 7u);  // 1 and 3 are one character: not tokens
  const auto find = [&](std::string_view key, bool folded, bool prefix) {
    std::vector<uint32_t> ids;
    d.find(key, folded, prefix, ids);
    return tokens_of(d, ids);
  };
  using V = std::vector<std::string>;
  // Unfolded lookup compares raw bytes, so "zürich" is not found; the folded lookup that follows
  // finds both.
  EXPECT_EQ(find("zurich", false, false), V{"zurich"});
  EXPECT_EQ(find("zurich", true, false), (V{"zurich", "zürich"}));
  EXPECT_EQ(find("lodz", true, false), (V{"lodz", "łódź"}));
  // "bahnhof" is only the start of tokens, so an exact lookup finds nothing.
  EXPECT_EQ(find("bahnhof", false, false), V{});
  EXPECT_EQ(find("bahnhofstr", false, true),
            (V{"bahnhofstrasse", "bahnhofstraße"}));
  EXPECT_EQ(find("bahnhofstrass", true, true),
            (V{"bahnhofstrasse", "bahnhofstraße"}));
  // Unfolded, "bahnhofstraße" differs in bytes after "bahnhofstra", so only the ss spelling has
  // this prefix.
  EXPECT_EQ(find("bahnhofstrass", false, true), V{"bahnhofstrasse"});
  EXPECT_EQ(find("zz", false, true), V{});

  // Every term reads the postings the exact lookup finds.
  const auto buckets =
      routing_store::Directory::open(index.runtime().bucket_dir());
  // This reader has no BucketMaps, so every term's postings are read from its bucket file.
  PostingsReader reader(buckets);
  std::vector<uint32_t> postings;
  for (uint32_t id = 0; id < d.size(); ++id) {
    const TermDictionary::Term t = d.term(id);
    SCOPED_TRACE(std::string(t.token));
    EXPECT_EQ(t.folded, cs::fold_token(t.token));
    ASSERT_TRUE(reader.read(t, postings).ok());
    // find_postings is the exact lookup; the dictionary's entry must give the same list and
    // posting_count.
    auto exact = find_postings(index.runtime().bucket_dir(), t.token);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(postings, exact.value());
    EXPECT_EQ(t.posting_count, postings.size());
  }
}

// The trie walk finds what comparing the key with every term finds.
// Exact and prefix lookups find what comparing the key with every term
// finds: keys of terms cut at every byte (inside a character too), and
// random ones.
TEST(TermDictionaryTest, LookupsMatchAComparisonWithEveryTerm) {
  // A fixed seed makes a failing key reproducible.
  std::mt19937 rng(11);
  // The pool mixes one-byte, two-byte and four-byte UTF-8 characters, so byte cuts of tokens fall
  // inside characters.
  const std::u32string pool = cs::to_code_points("abeéoøsßuü\U0001F600");
  const auto random_word = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      routing_store::append_utf8(out, pool[rng() % pool.size()]);
    return out;
  };
  std::vector<FixtureDoc> docs;
  for (int i = 0; i < 300; ++i)
    docs.push_back(
        {random_word(2 + rng() % 4) + " " + random_word(2 + rng() % 8)});
  IndexFixture index(docs);
  const TermDictionary d = build(index.runtime().bucket_dir());
  std::vector<std::string> keys;
  for (int q = 0; q < 60; ++q) {
    // Each byte prefix of the chosen token becomes a key, from one byte up to the whole token.
    const std::string term(d.term(rng() % d.size()).token);
    for (std::size_t cut = 1; cut <= term.size(); ++cut)
      keys.push_back(term.substr(0, cut));
    keys.push_back(random_word(1 + rng() % 3));
  }
  // Keys that are not valid UTF-8: a lone 0xff byte, and a two-byte lead byte with nothing after
  // it.
  keys.push_back("\xff");
  keys.push_back("a\xc3");
  for (const std::string& key : keys) {
    for (const bool folded : {false, true}) {
      for (const bool prefix : {false, true}) {
        SCOPED_TRACE(key + (folded ? " folded" : "") +
                     (prefix ? " prefix" : ""));
        std::vector<uint32_t> got;
        d.find(key, folded, prefix, got);
        std::sort(got.begin(), got.end());
        std::vector<uint32_t> want;
        for (uint32_t id = 0; id < d.size(); ++id) {
          const std::string_view k =
              folded ? d.term(id).folded : d.term(id).token;
          // The reference is a plain byte comparison, either equality or starts_with.
          if (prefix ? k.starts_with(key) : k == key) want.push_back(id);
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(TermDictionaryTest, NeighboursMatchAComparisonWithEveryTerm) {
  std::mt19937 rng(7);
  const std::string letters = "abcdeéfghinorsuü";
  const auto random_word = [&](std::size_t min, std::size_t max) {
    std::u32string w;
    const std::u32string pool = cs::to_code_points(letters);
    const std::size_t n =
        std::uniform_int_distribution<std::size_t>(min, max)(rng);
    for (std::size_t i = 0; i < n; ++i) w += pool[rng() % pool.size()];
    std::string out;
    for (char32_t c : w) routing_store::append_utf8(out, c);
    return out;
  };
  std::vector<FixtureDoc> docs;
  for (int i = 0; i < 400; ++i)
    docs.push_back({random_word(2, 7) + " " + random_word(4, 11)});
  IndexFixture index(docs);
  const TermDictionary d = build(index.runtime().bucket_dir());
  for (int q = 0; q < 200; ++q) {
    // Half the keys are near a term, half are random.
    std::string key = q % 2 ? random_word(2, 10)
                            : std::string(d.term(rng() % d.size()).token);
    // Drops the byte at the middle of a token to make a key near a term rather than equal to it.
    if (q % 2 == 0 && key.size() > 3) key.erase(key.size() / 2, 1);
    const std::u32string chars = cs::to_code_points(key);
    for (const bool folded : {false, true}) {
      for (const int k : {1, 2}) {
        SCOPED_TRACE(key + (folded ? " folded " : " ") + std::to_string(k));
        std::vector<TermDictionary::Neighbour> got;
        // A folded search takes a folded key, so the key is folded here before the walk and the
        // reference both see it.
        const std::u32string wanted_key =
            folded ? cs::to_code_points(cs::fold_token(key)) : chars;
        d.find_within(wanted_key, k, folded, got);
        std::vector<std::pair<uint32_t, int>> got_pairs, want;
        for (const auto& n : got) got_pairs.emplace_back(n.id, n.edits);
        for (uint32_t id = 0; id < d.size(); ++id) {
          const TermDictionary::Term t = d.term(id);
          // Distances above k are not needed exactly, so the bounded distance is enough to decide
          // membership.
          const int e = cs::bounded_edit_distance(
              wanted_key, cs::to_code_points(folded ? t.folded : t.token), k);
          if (e <= k) want.emplace_back(id, e);
        }
        // want is built in id order, so sorting got by (id, edits) makes any wrong distance,
        // missing term or repeated id show.
        std::sort(got_pairs.begin(), got_pairs.end());
        EXPECT_EQ(got_pairs, want);
      }
    }
  }
}

// The fuzzy-prefix walk finds what comparing the key with every prefix of
// every term finds, on dictionaries from a handful of terms to hundreds.
TEST(TermDictionaryTest, FuzzyPrefixesMatchAComparisonWithEveryTerm) {
  std::mt19937 rng(5);
  const std::u32string pool = cs::to_code_points("abenrsuéüß");
  const auto random_word = [&](std::size_t min, std::size_t max) {
    const std::size_t n =
        std::uniform_int_distribution<std::size_t>(min, max)(rng);
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      routing_store::append_utf8(out, pool[rng() % pool.size()]);
    return out;
  };
  // Dictionaries from a handful of terms to hundreds, so sparse tries and dense ones are both
  // walked.
  for (const int docs_count : {3, 30, 300}) {
    std::vector<FixtureDoc> docs;
    for (int i = 0; i < docs_count; ++i)
      docs.push_back({random_word(2, 5) + " " + random_word(3, 9)});
    IndexFixture index(docs);
    const TermDictionary d = build(index.runtime().bucket_dir());
    for (int q = 0; q < 60; ++q) {
      // Most keys are a changed start of a term; some are random.
      std::string key = random_word(1, 7);
      if (q % 4 != 0) {
        const std::u32string term =
            cs::to_code_points(d.term(rng() % d.size()).token);
        // A start of 1 to all of the term's characters, then one character replaced by a random
        // one from the pool, which may be the same character.
        std::u32string start = term.substr(0, 1 + rng() % term.size());
        start[rng() % start.size()] = pool[rng() % pool.size()];
        key.clear();
        for (char32_t c : start) routing_store::append_utf8(key, c);
      }
      for (const bool folded : {false, true}) {
        for (const int k : {0, 1, 2}) {
          SCOPED_TRACE(key + (folded ? " folded " : " ") + std::to_string(k));
          const std::u32string chars =
              cs::to_code_points(folded ? cs::fold_token(key) : key);
          std::vector<uint32_t> got;
          d.find_prefix_within(chars, k, folded, got);
          std::sort(got.begin(), got.end());
          std::vector<uint32_t> want;
          for (uint32_t id = 0; id < d.size(); ++id) {
            const TermDictionary::Term t = d.term(id);
            // The reference computes the distance from the key to the closest prefix of the term.
            if (cs::reference::prefix_distance(
                    chars, cs::to_code_points(folded ? t.folded : t.token)) <=
                k)
              want.push_back(id);
          }
          EXPECT_EQ(got, want);  // each once
        }
      }
    }
  }
}

// Bucket files as other tools may leave them.
TEST(TermDictionaryTest, BucketFilesAsTheExactLookupReadsThem) {
  varnu_testing::TempDir dir("varnu-terms");
  const std::filesystem::path& buckets = dir.path();
  // create_new is used, so each bucket file is written once per directory.
  const auto write = [&](uint8_t bucket, const std::string& bytes) {
    auto f = routing_store::File::create_new(bucket_file_path(buckets, bucket));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(routing_store::write_all(f.value().fd(), bytes).ok());
  };
  const uint32_t one[] = {1}, two[] = {2};
  std::string b;
  // berlin's bucket: berlin twice (the first wins), then a token that
  // belongs elsewhere, then a stray byte.
  append_bucket_entry(b, "berlin", one);
  append_bucket_entry(b, "berlin", two);
  append_bucket_entry(b, "main", two);
  // A trailing byte too short to be an entry; the build below still succeeds, so it is passed
  // over.
  b += '\x01';
  write(bucket_for_token("berlin"), b);
  // Every other bucket file is missing.
  TermDictionary d = build(buckets);
  // One term only: the second "berlin" repeats a token of the bucket, and "main" sits in a bucket
  // its hash does not select.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d.term(0).token, "berlin");
  // The first entry wins, and it begins at offset 0 of the file.
  EXPECT_EQ(d.term(0).entry_offset, 0u);

  // Cut inside a token: the build fails.
  std::string cut;
  append_bucket_entry(cut, "street", one);
  // Five bytes end the file inside the entry's token, so reading the token comes up short.
  cut.resize(5);
  write(bucket_for_token("street"), cut);
  auto failed = TermDictionary::build(buckets);
  ASSERT_FALSE(failed.ok());
  // The root cause is last in the chain, and the message names the bucket file being read.
  EXPECT_EQ(failed.error().chain().back(), "failed to fill whole buffer");
  EXPECT_EQ(
      failed.error().message(),
      "read " + bucket_file_path(buckets, bucket_for_token("street")).string());
}

// The term file is used only while it matches its bucket files.
TEST(TermDictionaryTest, TermFileIsUsedWhileItMatches) {
  IndexFixture index({{"Zürich Bahnhofstrasse"}, {"Bern"}, {"Łódź"}});
  const std::filesystem::path& buckets = index.runtime().bucket_dir();
  const std::filesystem::path file = buckets / kTermFileName;
  // The index itself leaves no term file, so load finds none until write makes one.
  EXPECT_FALSE(TermDictionary::load(buckets).has_value());  // none yet
  const TermDictionary built = build(buckets);
  ASSERT_TRUE(built.write(buckets).ok());
  const auto loaded = TermDictionary::load(buckets);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), built.size());
  for (uint32_t id = 0; id < built.size(); ++id) {
    EXPECT_EQ(loaded->term(id).token, built.term(id).token);
    EXPECT_EQ(loaded->term(id).folded, built.term(id).folded);
    EXPECT_EQ(loaded->term(id).entry_offset, built.term(id).entry_offset);
  }
  std::vector<uint32_t> ids;
  // The loaded dictionary answers lookups too: folded "lodz" finds "łódź", the only Łódź spelling
  // in these documents.
  loaded->find("lodz", true, false, ids);
  EXPECT_EQ(tokens_of(*loaded, ids), std::vector<std::string>{"łódź"});

  const std::string good = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const auto rewrite = [&](const std::filesystem::path& path,
                           const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  // The term file damaged: cut, or another magic.
  rewrite(file, good.substr(0, good.size() - 1));
  EXPECT_FALSE(TermDictionary::load(buckets).has_value());
  // Only the first byte of the magic is changed.
  rewrite(file, "X" + good.substr(1));
  EXPECT_FALSE(TermDictionary::load(buckets).has_value());
  // Restoring the exact bytes makes load succeed again, so the earlier failures came from the
  // damage alone.
  rewrite(file, good);
  ASSERT_TRUE(TermDictionary::load(buckets).has_value());

  // A bucket file changed in place, same size: its entry no longer holds
  // the term. Grown: its size differs.
  const auto bern = bucket_file_path(buckets, bucket_for_token("bern"));
  std::string bytes;
  {
    std::ifstream in(bern, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t at = bytes.find("bern");
  ASSERT_NE(at, std::string::npos);
  std::string changed = bytes;
  // Same size, so the size check passes; only reading back the entries shows that "bern" is gone.
  changed[at] = 'v';
  rewrite(bern, changed);
  EXPECT_FALSE(TermDictionary::load(buckets).has_value());
  // One byte appended changes the file's size from the size recorded in the term file.
  rewrite(bern, bytes + '\x01');
  EXPECT_FALSE(TermDictionary::load(buckets).has_value());
  // With the original bytes back, the term file matches again.
  rewrite(bern, bytes);
  EXPECT_TRUE(TermDictionary::load(buckets).has_value());
}

TEST(IndexTermsTest, BuildsOnceAndRetriesAfterAFailure) {
  varnu_testing::TempDir dir("varnu-terms");
  std::string cut;
  const uint32_t one[] = {1};
  // The same bucket file cut inside a token as above, so building the dictionary fails.
  append_bucket_entry(cut, "street", one);
  cut.resize(5);
  const auto path = bucket_file_path(dir.path(), bucket_for_token("street"));
  {
    auto f = routing_store::File::create_new(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(routing_store::write_all(f.value().fd(), cut).ok());
  }
  // The bucket directory is the temporary directory that holds the cut file.
  const auto index =
      Index::open(CoreSearchRuntime(dir / "docs", dir / "text", dir.path()));
  EXPECT_FALSE(index->terms().ok());
  // Once the file is gone its bucket holds no terms, so a retry can succeed; the failure was not
  // kept.
  std::filesystem::remove(path);
  auto first = index->terms();
  ASSERT_TRUE(first.ok());
  auto second = index->terms();
  ASSERT_TRUE(second.ok());
  // A successful build is kept: both calls return the same dictionary.
  EXPECT_EQ(first.value().get(), second.value().get());
}

// Searches that arrive together while the dictionary is built share one
// build.
TEST(IndexTermsConcurrencyTest, ThreadsShareOneBuild) {
  IndexFixture fixture({{"Zürich"}, {"Bern"}, {"Berlin"}});
  const auto index = Index::open(fixture.runtime());
  std::vector<const TermDictionary*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread records the address of the dictionary it got, or leaves null on failure.
    threads.emplace_back([&index, &got, i] {
      auto d = index->terms();
      if (d.ok()) got[i] = d.value().get();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  // Three documents give three distinct tokens.
  EXPECT_EQ(got[0]->size(), 3u);
  // Every thread got the same object, so the threads shared a single build.
  for (const TermDictionary* d : got) EXPECT_EQ(d, got[0]);
}

}  // namespace
}  // namespace core_search_index
