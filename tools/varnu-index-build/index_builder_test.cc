/*
 * Tests build_index end to end. Each fixture test writes JSON-lines input into its own temporary
 * directory, builds into a subdirectory, and reads the result back through the core_search_index
 * and routing_store readers the service uses, so a layout those readers reject fails here. names()
 * lets a test assert that a failed build leaves nothing behind, and TearDown removes the whole
 * directory. The cases cover line validation and error line numbers, output that does not depend
 * on thread count, the text offset limit, the optional index, term, importance and place files,
 * manifest strings, RFC 3339 times, and the built binary's command line run through the shell.
 */
#include "index_builder.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core_search_index/bucket_index.h"
#include "core_search_index/core_search_runtime.h"
#include "core_search_index/doc_file.h"
#include "core_search_index/doc_importance.h"
#include "core_search_index/place_index.h"
#include "core_search_index/term_dictionary.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/manifest.h"

namespace varnu_index_build {
namespace {

namespace fs = std::filesystem;
using core_search_index::DocRecord;

// A file that cannot be opened leaves the stream failed, so the iterator range is empty and the
// result is an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries of a bucket file: token and postings, in file order.
std::vector<std::pair<std::string, std::vector<uint32_t>>> bucket_entries(
    const std::string& bytes) {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Entries lie back to back: a head (token and posting count) and then its encoded postings, so
  // the next entry begins head.size + postings_size() bytes further on.
  for (std::size_t at = 0; at < bytes.size();) {
    const core_search_index::BucketEntryHead head =
        core_search_index::decode_bucket_entry_head(p + at, bytes.size() - at);
    EXPECT_TRUE(head.complete);
    EXPECT_LE(at + head.size + head.postings_size(), bytes.size());
    // The failure is already recorded by the EXPECTs above; breaking keeps a truncated head or
    // postings from being read past the end of the bytes.
    if (!head.complete || at + head.size + head.postings_size() > bytes.size())
      break;
    std::vector<uint32_t> postings(head.posting_count);
    core_search_index::decode_postings(p + at + head.size, postings.size(),
                                       postings.data());
    out.emplace_back(std::string(head.token), std::move(postings));
    at += head.size + head.postings_size();
  }
  return out;
}

// Gives each test a fresh directory, so fixed output names such as "out" or "index" never meet
// files left by another test.
class IndexBuilderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "index_builder_test.XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX of tmpl in place, which is why dir_ is taken from tmpl
    // only afterwards; the ASSERT ends the test before it uses an empty dir_.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // created_at is fixed so that manifests of separate builds, and the sample manifest checked at
  // the end, compare byte for byte.
  BuildOptions options(const fs::path& input, const std::string& out) {
    BuildOptions o;
    o.input = input;
    o.output_dir = dir_ / out;
    o.created_at = "2026-03-04T05:06:07Z";
    return o;
  }

  // Sorted so that comparisons with expected name lists do not depend on directory iteration
  // order.
  std::vector<std::string> names(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// One input line together with the values the docs and text files should hold for it.
struct Doc {
  std::string json;
  std::string text;  // as stored
  float lat, lon;
  // Where the line gives no key, or a null one, the expected key is the document's number: the
  // second line expects 1 and the fifth expects 4.
  uint64_t key;
  // 0 where the line omits them.
  uint8_t code_a, code_b;
  // 0xFFFF where the line gives no ref or a null one; a given ref may be at most 65534.
  uint16_t ref;
};

TEST_F(IndexBuilderTest, BuildsAnIndexTheServiceReads) {
  const std::vector<Doc> docs = {
      {R"({"text": "Hauptstraße 5, Berlin Mitte", "lat": 52.5200066, "lon": 13.404954, "key": 18446744073709551615, "code_a": 255, "code_b": 1, "ref": 0})",
       "Hauptstraße 5, Berlin Mitte", 52.5200066f, 13.404954f,
       18446744073709551615u, 255, 1, 0},
      {R"({"lon": -0.5, "lat": -47.5, "text": "Main Main Street", "ref": null, "key": null})",
       "Main Main Street", -47.5f, -0.5f, 1, 0, 0, 0xFFFF},
      {R"({"text": "Café Zürich \u00e9\"quoted\"", "lat": 0, "lon": 180, "ref": 65534})",
       "Café Zürich é\"quoted\"", 0, 180, 2, 0, 0, 65534},
      {R"({"text": "ΟΔΟΣ ΑΘΗΝΑΣ 12", "lat": 37.9, "lon": 23.7, "key": 7})",
       "ΟΔΟΣ ΑΘΗΝΑΣ 12", 37.9f, 23.7f, 7, 0, 0, 0xFFFF},
      {R"({"text": "", "lat": 90, "lon": -180})", "", 90, -180, 4, 0, 0,
       0xFFFF},
      {R"({"text": "berlin BERLIN Berlin-Mitte", "lat": 1e1, "lon": 1})",
       "berlin BERLIN Berlin-Mitte", 10, 1, 5, 0, 0, 0xFFFF},
  };
  std::string input;
  // The blank lines must be skipped without becoming documents, because document n below is
  // docs[n].
  for (const Doc& d : docs) input += d.json + "\n  \n";  // blank lines between
  const BuildOptions o = options(write("docs.jsonl", input), "index");
  auto built = build_index(o);
  ASSERT_TRUE(built.ok()) << built.error().report();

  // What the index should hold, from the token rule.
  std::map<std::string, std::vector<uint32_t>> want;
  // The expected postings come from the token rule the service applies to queries, so an index
  // whose tokens differ from query tokens fails the comparisons below.
  for (uint32_t n = 0; n < docs.size(); ++n) {
    for (const std::string& t :
         routing_store::core_search::query_tokens_for_and(docs[n].text))
      want[t].push_back(n);
  }
  EXPECT_EQ(built.value().doc_count, docs.size());
  EXPECT_EQ(built.value().token_count, want.size());
  // Checks the expectation itself: the Greek text gives its folded unaccented token and
  // "Berlin-Mitte" gives "berlin" and "mitte", so the later comparisons test folding and
  // splitting.
  ASSERT_TRUE(want.count("ὁδός") == 0 && want.count("οδος") &&
              want.count("berlin") && want.count("mitte"));

  const fs::path manifest_path = o.output_dir / kManifestFile;
  auto manifest = routing_store::load_core_search_manifest(manifest_path);
  ASSERT_TRUE(manifest.ok()) << manifest.error().report();
  EXPECT_EQ(manifest.value().doc_count, docs.size());
  EXPECT_EQ(manifest.value().token_count, want.size());
  EXPECT_EQ(manifest.value().created_at,
            (routing_store::UtcDateTime{2026, 3, 4, 5, 6, 7, 0}));
  EXPECT_EQ(manifest.value().source_label, "docs.jsonl");
  EXPECT_EQ(manifest.value().lexical_bucket_count, 256);

  auto rt =
      core_search_index::CoreSearchRuntime::load_from_manifest(manifest_path);
  ASSERT_TRUE(rt.ok()) << rt.error().report();
  auto docs_file = routing_store::File::open_read(rt.value().docs_path());
  auto text_file = routing_store::File::open_read(rt.value().text_path());
  ASSERT_TRUE(docs_file.ok() && text_file.ok());
  // Fixed-size records with no header or padding, so record n begins at n * kDocRecordSize.
  EXPECT_EQ(fs::file_size(rt.value().docs_path()),
            docs.size() * core_search_index::kDocRecordSize);
  for (uint32_t n = 0; n < docs.size(); ++n) {
    SCOPED_TRACE(docs[n].json);
    auto r = core_search_index::read_doc_record(docs_file.value(), n);
    ASSERT_TRUE(r.ok());
    const DocRecord& rec = r.value();
    // Exact float comparison holds because the expected values are the same decimal literals
    // rounded to float.
    EXPECT_EQ(rec.latitude, docs[n].lat);
    EXPECT_EQ(rec.longitude, docs[n].lon);
    EXPECT_EQ(rec.doc_key, docs[n].key);
    EXPECT_EQ(rec.code_a, docs[n].code_a);
    EXPECT_EQ(rec.code_b, docs[n].code_b);
    EXPECT_EQ(rec.ref_index, docs[n].ref);
    EXPECT_EQ(core_search_index::read_doc_text(text_file.value(), rec).value(),
              docs[n].text);
  }

  // Every token in the bucket its hash selects, in ascending byte order, with
  // its documents; no index files unless asked for.
  const fs::path buckets = rt.value().bucket_dir();
  // There is one file per bucket, even when it is empty, and there are no .idx files because
  // with_index is left unset.
  EXPECT_EQ(names(buckets).size(), 256u);
  std::size_t entries = 0;
  for (int b = 0; b < 256; ++b) {
    const auto list = bucket_entries(read_file(
        core_search_index::bucket_file_path(buckets, static_cast<uint8_t>(b))));
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(core_search_index::bucket_for_token(list[i].first), b);
      if (i > 0) {
        // Strictly ascending, which also proves that no token appears twice in a bucket.
        EXPECT_LT(list[i - 1].first, list[i].first);
      }
      // A token that is not expected is inserted by operator[] with an empty list, so it fails
      // here against its non-empty postings.
      EXPECT_EQ(list[i].second, want[list[i].first]) << list[i].first;
    }
    entries += list.size();
  }
  // Every listed entry was matched above, so equal counts mean that no expected token is missing.
  EXPECT_EQ(entries, want.size());
  // The same postings must also come back through the lookup the service performs.
  for (const auto& [token, postings] : want)
    EXPECT_EQ(core_search_index::find_postings(buckets, token).value(),
              postings);
  // The build leaves no temporary or stray files beside its input and output.
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"docs.jsonl", "index"}));
}

// Enough documents for several input chunks, in the shape of addresses.
std::string many_documents(int count) {
  // For line i: street i % 5, house number i % 997, postcode 10000 + i % 4999, latitude from -45
  // to 44.95, longitude from -90 to 89.95 and key 3 * i. The document numbers therefore equal i.
  static const char* streets[] = {"Hauptstraße", "Rue de la Paix",
                                  "Main Street", "Via Roma", "Κηφισίας"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += R"({"text": ")" + std::string(streets[i % 5]) + " " +
           std::to_string(i % 997) + ", " + std::to_string(10000 + i % 4999) +
           R"( Town", "lat": )" + std::to_string((i % 1800) / 20.0 - 45) +
           R"(, "lon": )" + std::to_string((i % 3600) / 20.0 - 90) +
           R"(, "key": )" + std::to_string(i * 3) + "}\n";
  }
  return out;
}

TEST_F(IndexBuilderTest,
       OutputIsTheSameWhateverTheThreadsAndIndexesMatchTheService) {
  const fs::path input = write("many.jsonl", many_documents(150000));
  // 4u << 20 is 4 MiB.
  ASSERT_GT(fs::file_size(input), 2 * (4u << 20));  // several chunks
  // The two builds differ in thread count and in their optional extras (bucket indexes against the
  // term file), so equal shared files show that neither changes them.
  BuildOptions one = options(input, "one");
  one.threads = 1;
  one.with_index = true;
  BuildOptions three = options(input, "three");
  three.threads = 3;
  three.with_terms = true;
  ASSERT_TRUE(build_index(one).ok());
  ASSERT_TRUE(build_index(three).ok());
  for (const char* f : {kManifestFile, kDocsFile, kTextFile}) {
    EXPECT_EQ(read_file(one.output_dir / f), read_file(three.output_dir / f))
        << f;
  }
  for (int b = 0; b < 256; ++b) {
    const auto bucket = static_cast<uint8_t>(b);
    const fs::path bin = core_search_index::bucket_file_path(
        one.output_dir / kBucketDir, bucket);
    ASSERT_EQ(read_file(bin), read_file(core_search_index::bucket_file_path(
                                  three.output_dir / kBucketDir, bucket)));
    // The index written here is the one a lookup would build.
    const fs::path rebuilt = dir_ / "rebuilt.idx";
    // Rebuilds the index from the written .bin with the library function; equality shows the
    // builder's .idx matches what a lookup would build.
    ASSERT_TRUE(core_search_index::build_bucket_index(bin, rebuilt).ok());
    ASSERT_EQ(read_file(core_search_index::bucket_index_path(
                  one.output_dir / kBucketDir, bucket)),
              read_file(rebuilt));
  }
  // The term file written here is the dictionary the service would build.
  const auto loaded =
      core_search_index::TermDictionary::load(three.output_dir / kBucketDir);
  ASSERT_TRUE(loaded.has_value());
  const auto built =
      core_search_index::TermDictionary::build(three.output_dir / kBucketDir);
  ASSERT_TRUE(built.ok());
  ASSERT_EQ(loaded->size(), built.value().size());
  // Term ids must match one by one, so both dictionaries list the terms in the same order.
  for (uint32_t id = 0; id < loaded->size(); ++id) {
    const auto a = loaded->term(id), b = built.value().term(id);
    ASSERT_EQ(
        std::tie(a.token, a.folded, a.bucket, a.entry_offset, a.posting_count),
        std::tie(b.token, b.folded, b.bucket, b.entry_offset, b.posting_count));
  }
  // The term file is written only on request.
  EXPECT_FALSE(fs::exists(one.output_dir / kBucketDir /
                          core_search_index::kTermFileName));
  // The postcode is 10005 when i % 4999 == 5, that is for i = 5, 5004, 10003, … below 150000.
  // House numbers stay below 997, so no other line has that token.
  std::vector<uint32_t> postcode;
  for (uint32_t i = 5; i < 150000; i += 4999) postcode.push_back(i);
  EXPECT_EQ(
      core_search_index::find_postings(three.output_dir / kBucketDir, "10005")
          .value(),
      postcode);

  // The first bad line is reported, whichever thread met it first.
  std::string bad = read_file(input);
  // Returns the byte offset of 1-based line number line by skipping line - 1 line feeds.
  const auto line_start = [&](int line) {
    std::size_t at = 0;
    for (int i = 1; i < line; ++i) at = bad.find('\n', at) + 1;
    return at;
  };
  bad.insert(line_start(140000), "{\"text\": 1}\n");
  bad.insert(line_start(90000), "{\"text\": \"x\", \"lat\": 1}\n");
  BuildOptions failing = options(write("bad.jsonl", bad), "bad");
  failing.threads = 4;
  auto failed = build_index(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "line 90000: missing key \"lon\"");
  // A failed build removes its partial output directory.
  EXPECT_FALSE(fs::exists(failing.output_dir));
}

TEST_F(IndexBuilderTest, BadLinesStopTheBuildAndLeaveNothing) {
  const std::string good = R"({"text": "a b", "lat": 1, "lon": 2})";
  // JSON syntax errors give a 1-based byte column. The stray {} begins at column 35, just past the
  // 33-byte object and a space. The missing brace is reported at column 33, one past the end. The
  // \xff byte sits at column 11, after the 10 bytes of {"text": ".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"text": "x", "lat": 1})", "missing key \"lon\""},
      {R"({"lat": 1, "lon": 1})", "missing key \"text\""},
      {R"({"text": "x", "lat": 1, "lon": 1, "lat": 2})",
       "duplicate key \"lat\""},
      {R"({"text": "x", "lat": 1, "lon": 1, "latitude": 2})",
       "unknown key \"latitude\""},
      {R"({"text": 5, "lat": 1, "lon": 1})", "\"text\" must be a string"},
      {R"({"text": null, "lat": 1, "lon": 1})", "\"text\" must be a string"},
      {R"({"text": "x", "lat": 90.5, "lon": 1})",
       "\"lat\" must be a number from -90 to 90"},
      {R"({"text": "x", "lat": "1", "lon": 1})",
       "\"lat\" must be a number from -90 to 90"},
      {R"({"text": "x", "lat": 1, "lon": -181})",
       "\"lon\" must be a number from -180 to 180"},
      {R"({"text": "x", "lat": 1, "lon": 1, "key": -1})",
       "\"key\" must be an integer from 0 to 18446744073709551615, or null"},
      {R"({"text": "x", "lat": 1, "lon": 1, "key": 1.5})",
       "\"key\" must be an integer from 0 to 18446744073709551615, or null"},
      {R"({"text": "x", "lat": 1, "lon": 1, "code_a": 256})",
       "\"code_a\" must be an integer from 0 to 255, or null"},
      {R"({"text": "x", "lat": 1, "lon": 1, "code_b": [1]})",
       "\"code_b\" must be an integer from 0 to 255, or null"},
      {R"({"text": "x", "lat": 1, "lon": 1, "ref": 65535})",
       "\"ref\" must be an integer from 0 to 65534, or null for none"},
      {R"({"text": "x", "lat": 1, "lon": 1, "importance": -0.5})",
       "\"importance\" must be a number of at least 0 (at most about 3.4e38), "
       "or null"},
      {R"({"text": "x", "lat": 1, "lon": 1, "importance": 1e39})",
       "\"importance\" must be a number of at least 0 (at most about 3.4e38), "
       "or null"},
      {R"({"text": {"a": 1}, "lat": 1, "lon": 1})",
       "\"text\" must be a string"},
      {R"([1, 2])", "each line must be one JSON object"},
      {R"("text")", "each line must be one JSON object"},
      {R"({"text": "x", "lat": 1, "lon": 1} {})",
       "invalid JSON at column 35: The document root must not be followed by "
       "other values."},
      {R"({"text": "x", "lat": 1, "lon": 1)",
       "invalid JSON at column 33: Missing a comma or '}' after an object "
       "member."},
      {"{\"text\": \"\xff\", \"lat\": 1, \"lon\": 1}",
       "invalid JSON at column 11: Invalid encoding in string."},
      {"{\"text\": \"" + std::string(70000, 'w') +
           "\", \"lat\": 1, \"lon\": 1}",
       "\"text\" holds a word longer than 65535 bytes"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line.substr(0, 60));
    const BuildOptions o = options(
        write("in.jsonl", good + "\n\n" + good + "\n" + line + "\n" + good),
        "out");
    auto built = build_index(o);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().chain(),
              std::vector<std::string>{"line 4: " + message});
    // Each failure leaves only the input, so the next case starts with no "out" directory.
    EXPECT_EQ(names(dir_), std::vector<std::string>{"in.jsonl"});
  }
}

// The docs file's text offsets are 32-bit: a text may begin at the last
// offset they hold, and a document whose text would begin after it stops the
// build (the limit lowered here from 2^32 - 1).
TEST_F(IndexBuilderTest, TextsBeginNoFurtherThanTheLastOffset) {
  // Each text is 10 bytes and texts are stored back to back, so they begin at offsets 0, 10 and 20
  // and the text file holds 30 bytes.
  std::string in;
  for (const char* text : {"main st 01", "main st 02", "main st 03"})
    in += "{\"text\": \"" + std::string(text) + "\", \"lat\": 1, \"lon\": 2}\n";
  const fs::path input = write("in.jsonl", in);

  BuildOptions fits = options(input, "fits");
  fits.max_text_offset = 20;  // the third text begins there
  auto built = build_index(fits);
  ASSERT_TRUE(built.ok()) << built.error().report();
  auto docs = routing_store::File::open_read(dir_ / "fits" / kDocsFile);
  ASSERT_TRUE(docs.ok());
  auto last = core_search_index::read_doc_record(docs.value(), 2);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value().text_offset, 20u);
  EXPECT_EQ(fs::file_size(dir_ / "fits" / kTextFile), 30u);

  BuildOptions over = options(input, "over");
  over.max_text_offset = 19;
  built = build_index(over);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(
      built.error().chain(),
      std::vector<std::string>{"line 3: the text file would grow past 4 GiB"});
  // "over" is removed after the failure; "fits" is kept.
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"fits", "in.jsonl"}));
}

// The importance file is written when some line gives an importance, and
// holds each document's value (0 where none is given); the other files are
// those of the same input without it.
TEST_F(IndexBuilderTest, ImportanceIsWrittenBesideTheBuckets) {
  // The middle line's null importance must read back as 0. Both given values are exact in float.
  const std::string with =
      R"({"text": "Köln", "lat": 1, "lon": 2, "importance": 1084831})"
      "\n"
      R"({"text": "Koln", "lat": 1, "lon": 2, "importance": null})"
      "\n"
      R"({"text": "Kolno", "lat": 1, "lon": 2, "importance": 10368.5})";
  const std::string without = R"({"text": "Köln", "lat": 1, "lon": 2})"
                              "\n"
                              R"({"text": "Koln", "lat": 1, "lon": 2})"
                              "\n"
                              R"({"text": "Kolno", "lat": 1, "lon": 2})";
  ASSERT_TRUE(build_index(options(write("a.jsonl", with), "a")).ok());
  ASSERT_TRUE(build_index(options(write("b.jsonl", without), "b")).ok());
  const fs::path a = dir_ / "a" / kBucketDir, b = dir_ / "b" / kBucketDir;
  EXPECT_FALSE(fs::exists(b / core_search_index::kImportanceFileName));
  // Every bucket-directory file of the plain build is byte-equal in the other build, so importance
  // only adds its own file.
  for (const auto& entry : fs::directory_iterator(b)) {
    EXPECT_EQ(read_file(a / entry.path().filename()), read_file(entry.path()));
  }
  const auto buckets = routing_store::Directory::open(a);
  auto docs = routing_store::File::open_read(dir_ / "a" / kDocsFile);
  ASSERT_TRUE(docs.ok());
  // 3 is the document count, matching the docs file.
  const auto importance =
      core_search_index::DocImportance::load(buckets, docs.value(), 3);
  ASSERT_TRUE(importance.has_value());
  EXPECT_EQ(importance->importance(0), 1084831.0f);
  EXPECT_EQ(importance->importance(1), 0.0f);
  EXPECT_EQ(importance->importance(2), 10368.5f);
}

// --with-places leaves the place index file, which the service then loads
// instead of building it.
TEST_F(IndexBuilderTest, PlaceIndexIsWrittenOnRequest) {
  const std::string input = R"({"text": "Köln", "lat": 50.94, "lon": 6.96})"
                            "\n"
                            R"({"text": "Bonn", "lat": 50.73, "lon": 7.1})";
  BuildOptions o = options(write("in.jsonl", input), "a");
  o.with_places = true;
  ASSERT_TRUE(build_index(o).ok());
  // Rewriting the same input gives a plain build under "b" for comparison.
  ASSERT_TRUE(build_index(options(write("in.jsonl", input), "b")).ok());
  EXPECT_FALSE(fs::exists(dir_ / "b" / kBucketDir /
                          core_search_index::kPlaceIndexFileName));
  const auto buckets = routing_store::Directory::open(dir_ / "a" / kBucketDir);
  auto docs = routing_store::File::open_read(dir_ / "a" / kDocsFile);
  ASSERT_TRUE(docs.ok());
  // 2 is the document count.
  auto places =
      core_search_index::load_place_index_file(buckets, docs.value(), 2);
  ASSERT_TRUE(places.ok()) << places.error().report();
  ASSERT_TRUE(places.value().has_value());
  EXPECT_EQ(places.value()->size(), 2u);
}

TEST_F(IndexBuilderTest, OutputDirectoryAndInputs) {
  const fs::path input = write(
      "in.jsonl",
      R"({"text": "Via Roma", "lat": 1, "lon": 2})");  // no final line feed
  // A trailing slash on the output name is accepted; the input's two tokens come from "Via Roma".
  BuildOptions o = options(input, "out/");
  auto built = build_index(o);
  ASSERT_TRUE(built.ok()) << built.error().report();
  EXPECT_EQ(built.value().doc_count, 1u);
  EXPECT_EQ(built.value().token_count, 2u);

  // An existing output is kept unless --force.
  write("out/keep", "x");
  auto refused = build_index(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "output " + (dir_ / "out").string() +
                                           " exists (--force replaces it)");
  EXPECT_TRUE(fs::exists(dir_ / "out/keep"));
  o.force = true;
  // --force replaces the whole directory, so the extra file is gone while the manifest is present.
  ASSERT_TRUE(build_index(o).ok());
  EXPECT_FALSE(fs::exists(dir_ / "out/keep"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / kManifestFile));
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"in.jsonl", "out"}));

  // An empty input makes an empty index; nested output directories are made.
  auto empty = build_index(options(write("empty.jsonl", ""), "a/b/empty"));
  ASSERT_TRUE(empty.ok()) << empty.error().report();
  EXPECT_EQ(empty.value().doc_count, 0u);
  EXPECT_EQ(fs::file_size(dir_ / "a/b/empty" / kDocsFile), 0u);

  // The error chain holds the context ("open" and the path) followed by the OS message.
  auto missing = build_index(options(dir_ / "missing.jsonl", "m"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().chain(),
      (std::vector<std::string>{"open " + (dir_ / "missing.jsonl").string(),
                                "No such file or directory (os error 2)"}));
  BuildOptions bad_time = options(input, "t");
  // A day that does not exist in that month is refused. Neither this failure nor the missing input
  // creates an output directory.
  bad_time.created_at = "2026-02-30T00:00:00Z";
  EXPECT_FALSE(build_index(bad_time).ok());
  EXPECT_FALSE(fs::exists(dir_ / "m") || fs::exists(dir_ / "t"));
  // What the manifest reader takes, the builder takes: a blank separator.
  BuildOptions blank_time = options(input, "b");
  // A space in place of T is accepted, and the given time, offset included, is written to the
  // manifest unchanged.
  blank_time.created_at = "2026-03-01 00:30:00+01:00";
  auto blank = build_index(blank_time);
  ASSERT_TRUE(blank.ok()) << blank.error().report();
  EXPECT_NE(read_file(dir_ / "b" / kManifestFile)
                .find(R"("created_at": "2026-03-01 00:30:00+01:00")"),
            std::string::npos);
}

// The manifest's strings read back as they were given: escaped where JSON
// needs it, other text as is, invalid UTF-8 as U+FFFD.
TEST_F(IndexBuilderTest, ManifestStringsReadBack) {
  using namespace std::string_literals;
  const struct {
    std::string given;
    std::string read;
    std::string written;  // the JSON string in the manifest
  } cases[] = {
      {"tab\there\nnul\0 \x01\x08\x0b\x0c\r\x1f end"s,
       "tab\there\nnul\0 \x01\x08\x0b\x0c\r\x1f end"s,
       R"("tab\there\nnul\u0000 \u0001\b\u000B\f\r\u001F end")"},
      {R"(say "hi" C:\dir / Straße 東京 😀)",
       R"(say "hi" C:\dir / Straße 東京 😀)",
       R"("say \"hi\" C:\\dir / Straße 東京 😀")"},
      {"bad \xff\xc3 end", "bad \uFFFD\uFFFD end", "\"bad \uFFFD\uFFFD end\""},
  };
  const fs::path input =
      write("in.jsonl", R"({"text": "Via Roma", "lat": 1, "lon": 2})");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // A separate output directory per case, since an existing output would be refused.
    BuildOptions o = options(input, "out" + std::to_string(n++));
    o.source_label = c.given;
    o.target_db = c.given;
    auto built = build_index(o);
    ASSERT_TRUE(built.ok()) << built.error().report();
    const fs::path path = o.output_dir / kManifestFile;
    auto manifest = routing_store::load_core_search_manifest(path);
    ASSERT_TRUE(manifest.ok()) << manifest.error().report();
    EXPECT_EQ(manifest.value().source_label, c.read);
    EXPECT_EQ(manifest.value().target_db, c.read);
    // The trailing ",\n" also checks that source_label is followed by another key on its own line.
    EXPECT_NE(read_file(path).find("\"source_label\": " + c.written + ",\n"),
              std::string::npos);
  }
}

// Accepted forms include a lowercase t, a leap second, a nine-digit fraction, offsets from +14:00
// to -00:30 and a space separator. Refused forms include a date alone, a missing offset, a leap
// day in a non-leap year, month 13, hour 24, an empty fraction, an offset without its colon and
// trailing text.
TEST(IsRfc3339, Forms) {
  for (const char* s :
       {"2026-03-04T05:06:07Z", "2024-02-29t23:59:60.123456789+14:00",
        "1999-12-31T00:00:00-00:30", "2026-03-04 05:06:07Z"}) {
    EXPECT_TRUE(is_rfc3339(s)) << s;
  }
  for (const char* s :
       {"", "2026-03-04", "2026-03-04T05:06:07", "2023-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-03-04T24:00:00Z", "2026-03-04T05:06:07.Z",
        "2026-03-04T05:06:07+0100", "2026-03-04T05:06:07Zx"}) {
    EXPECT_FALSE(is_rfc3339(s)) << s;
  }
}

// Runs the builder binary; returns its exit status and what it printed.
int run(const std::string& args, std::string& out, std::string& err,
        const fs::path& dir) {
  // The binary path is a compile-time definition. Output goes to files in dir, so each call
  // overwrites what the previous one printed.
  const std::string cmd = std::string(VARNU_INDEX_BUILD_BIN) + " " + args +
                          " >" + (dir / "stdout").string() + " 2>" +
                          (dir / "stderr").string();
  const int status = std::system(cmd.c_str());
  out = read_file(dir / "stdout");
  err = read_file(dir / "stderr");
  // Gives -1 when the process did not exit normally, for example when a signal killed it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(IndexBuilderTest, CommandLine) {
  std::string out, err;
  // Exit status 0 for help, 2 for usage errors and 1 for a failed build.
  EXPECT_EQ(run("--help", out, err, dir_), 0);
  EXPECT_NE(out.find("Usage: varnu-index-build"), std::string::npos);
  EXPECT_EQ(run("", out, err, dir_), 2);
  EXPECT_NE(
      err.find("error: the input file and the output directory are required"),
      std::string::npos);
  EXPECT_EQ(run("--bogus a b", out, err, dir_), 2);
  EXPECT_EQ(run("--threads=0 a b", out, err, dir_), 2);

  const fs::path input =
      write("in.jsonl", R"({"text": "Via Roma", "lat": 1, "lon": 2})"
                        "\n"
                        R"({"text": "Via Roma", "lat": 1})");
  EXPECT_EQ(run(input.string() + " " + (dir_ / "x").string(), out, err, dir_),
            1);
  // The whole of stderr is the error line: nothing else is printed when stderr is not a terminal.
  EXPECT_EQ(err,
            "Error: line 2: missing key \"lon\"\n");  // no progress: stderr is
                                                      // no terminal

  write("in.jsonl", R"({"text": "Via Roma", "lat": 1, "lon": 2})");
  EXPECT_EQ(
      run("--with-index --created-at=2026-01-01T00:00:00Z --target-db demo " +
              input.string() + " " + (dir_ / "x").string(),
          out, err, dir_),
      0);
  // Success prints one summary line to stdout and nothing to stderr.
  EXPECT_EQ(
      out, "wrote 1 documents and 2 tokens to " + (dir_ / "x").string() + "\n");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fs::exists(
      core_search_index::bucket_index_path(dir_ / "x" / kBucketDir, 0)));
  EXPECT_NE(
      read_file(dir_ / "x" / kManifestFile).find(R"("target_db": "demo")"),
      std::string::npos);
}

// Options are taken only as spelled out, one to an argument, and "--" ends
// them; operands may come first.
TEST_F(IndexBuilderTest, CommandLineOptionsAsSpelledOut) {
  const struct {
    const char* args;
    const char* error;
  } refused[] = {
      {"--forc a b", "unexpected argument '--forc'"},
      {"--thr=3 a b", "unexpected argument '--thr=3'"},
      {"--created a b", "unexpected argument '--created'"},
      {"-hx a b", "unexpected argument '-hx'"},
      {"--help=1", "unexpected argument '--help=1'"},
      {"a b --force=1", "unexpected argument '--force=1'"},
      {"a b --threads", "a value is required for '--threads'"},
      {"a -- b --force", "unexpected argument '--force'"},
  };
  std::string out, err;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args, out, err, dir_), 2);
    EXPECT_EQ(err, std::string("error: ") + c.error +
                       "\n\nUsage: varnu-index-build [OPTIONS] <INPUT> "
                       "<OUTPUT_DIR>\n\nFor more information, try '--help'.\n");
  }

  const fs::path input =
      write("in.jsonl", R"({"text": "Via Roma", "lat": 1, "lon": 2})");
  // A value is taken from the next argument even when it looks like an option, so target_db
  // becomes "--threads" and the following "--threads 1" is parsed normally.
  EXPECT_EQ(run(input.string() + " " + (dir_ / "y").string() +
                    " --target-db --threads --threads 1",
                out, err, dir_),
            0)
      << err;
  EXPECT_NE(
      read_file(dir_ / "y" / kManifestFile).find(R"("target_db": "--threads")"),
      std::string::npos);
}

TEST_F(IndexBuilderTest, SampleDocumentsBuild) {
  // When no source_label is given, it comes from the input's file name: "docs.jsonl" in the first
  // test, "documents.jsonl" here.
  auto built = build_index(options(VARNU_SAMPLE_DOCUMENTS, "sample"));
  ASSERT_TRUE(built.ok()) << built.error().report();
  EXPECT_GE(built.value().doc_count, 200u);
  // The manifest's whole text: key order, layout, numbers and the final line
  // feed are what readers of the file have always seen.
  EXPECT_EQ(read_file(dir_ / "sample" / kManifestFile),
            R"({
  "schema_version": 1,
  "created_at": "2026-03-04T05:06:07Z",
  "source_label": "documents.jsonl",
  "target_db": "core-search",
  "routing_manifest": null,
  "docs_file": "core-search-docs.bin",
  "text_file": "core-search-text.bin",
  "lexical_file": "core-search-lexical-buckets",
  "lexical_bucket_dir": "core-search-lexical-buckets",
  "lexical_bucket_file_pattern": "core-search-lexical-b{bucket:03}.bin",
  "lexical_bucket_index_file_pattern": "core-search-lexical-b{bucket:03}.idx",
  "lexical_bucket_format": "varnu-lexical-bucket-v1",
  "lexical_bucket_index_format": "varnu-lexical-bucket-index-v1",
  "docs_format": "varnu-doc-record-28-v1",
  "lexical_bucket_count": 256,
  "doc_count": )" +
                std::to_string(built.value().doc_count) +
                R"(,
  "token_count": )" +
                std::to_string(built.value().token_count) + "\n}\n");
}

}  // namespace
}  // namespace varnu_index_build
