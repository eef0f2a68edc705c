#include "core_search_index/doc_file.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace core_search_index {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class DocFileTest : public testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  static File open(const fs::path& p) {
    auto f = File::open_read(p);
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
  }

  const varnu_testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

std::string encode(const DocRecord& r) {
  std::string out(kDocRecordSize, '\0');
  encode_doc_record(r, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

TEST_F(DocFileTest, RecordFieldsAtTheirOffsetsLittleEndian) {
  // Record 1 written byte by byte, between two other records.
  const std::string raw =
      "\x01\x02\x03\x04\x05\x06\x07\x08"  // doc_key
      "\x00\x00\x3e\x42"                  // latitude 47.5f
      "\x00\x00\x80\xbf"                  // longitude -1.0f
      "\xfe\x07"                          // code_a, code_b
      "\xff\xff"                          // ref_index: none
      "\x10\x00\x00\x01"                  // text_offset
      "\x20\x00\x00\x00"s;                // text_length
  ASSERT_EQ(raw.size(), kDocRecordSize);
  const DocRecord other{.doc_key = 9, .ref_index = 0xFFFE};
  const File docs =
      open(write("docs.bin", encode(other) + raw + encode(other)));

  auto r = read_doc_record(docs, 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().doc_key, 0x0807060504030201u);
  EXPECT_EQ(r.value().latitude, 47.5f);
  EXPECT_EQ(r.value().longitude, -1.0f);
  EXPECT_EQ(r.value().code_a, 0xFE);
  EXPECT_EQ(r.value().code_b, 7);
  EXPECT_EQ(r.value().ref_index, kNoRefIndex);
  EXPECT_EQ(r.value().text_offset, 0x01000010u);
  EXPECT_EQ(r.value().text_length, 0x20u);
  EXPECT_EQ(encode(r.value()), raw);

  auto first = read_doc_record(docs, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), other);
  EXPECT_TRUE(read_doc_record(docs, 2).ok());
  // Past the last complete record, and a number whose byte position needs
  // 64 bits.
  for (uint32_t n : {3u, 0xFFFFFFFFu}) {
    auto past = read_doc_record(docs, n);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message(), "failed to fill whole buffer");
  }
}

TEST_F(DocFileTest, RecordCutShortIsShortRead) {
  const File docs =
      open(write("docs.bin", encode(DocRecord{}) + std::string(27, 'x')));
  EXPECT_TRUE(read_doc_record(docs, 0).ok());
  auto r = read_doc_record(docs, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
}

TEST_F(DocFileTest, Texts) {
  const File text = open(write("text.bin",
                               "Hauptstra\u00dfe 5\xff"
                               "Caf\u00e9"));
  struct Case {
    uint32_t offset, length;
    const char* want;  // nullptr: short read
  } cases[] = {
      {0, 14, "Hauptstra\u00dfe 5"},
      {14, 1, "\ufffd"},  // 0xFF alone becomes U+FFFD
      {13, 7, "5\ufffdCaf\u00e9"},
      {9, 1, "\ufffd"},  // half of the eszett
      {1000, 0, ""},     // empty, never read
      {0xFFFFFFFF, 0, ""},
      {15, 6, nullptr},          // one byte past the end
      {0, 0xFFFFFFFF, nullptr},  // a length far past the end
      {0xFFFFFFFF, 0xFFFFFFFF, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    auto t = read_doc_text(
        text, DocRecord{.text_offset = c.offset, .text_length = c.length});
    if (c.want) {
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(t.value(), c.want);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), "failed to fill whole buffer");
    }
  }
}

TEST_F(DocFileTest, OperatingSystemErrors) {
  auto missing = File::open_read(dir_ / "missing.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "No such file or directory (os error 2)");

  // A directory opens read-only but cannot be read.
  const File d = open(dir_);
  auto r = read_doc_record(d, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  auto t = read_doc_text(d, DocRecord{.text_length = 3});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "Is a directory (os error 21)");
}

// What the one-by-one readers give for a list: each document's record and
// text in turn, up to the first error.
struct Outcome {
  std::vector<std::pair<DocRecord, std::string>> docs;
  std::string error;  // empty when every document was read
  bool operator==(const Outcome&) const = default;
};

Outcome read_one_by_one(const File& docs, const File& text,
                        const std::vector<uint32_t>& list) {
  Outcome out;
  for (uint32_t n : list) {
    auto r = read_doc_record(docs, n);
    if (!r.ok()) return out.error = r.error().message(), out;
    auto t = read_doc_text(text, r.value());
    if (!t.ok()) return out.error = t.error().message(), out;
    out.docs.emplace_back(r.value(), t.value());
  }
  return out;
}

Outcome read_batched(const File& docs, const File& text,
                     const std::vector<uint32_t>& list,
                     const routing_store::FileMapping* docs_map = nullptr,
                     const routing_store::FileMapping* text_map = nullptr) {
  Outcome out;
  DocBatchReader reader(docs, text, list);
  reader.read_through(docs_map, text_map);
  for (;;) {
    auto more = reader.next();
    if (!more.ok()) return out.error = more.error().message(), out;
    if (!more.value()) break;
    EXPECT_EQ(reader.doc_number(), list[reader.index()]);
    out.docs.emplace_back(reader.record(), std::string(reader.text()));
  }
  // Past the end it stays at the end.
  auto again = reader.next();
  EXPECT_TRUE(again.ok() && !again.value());
  return out;
}

// Builds an index of `count` documents whose texts mostly follow one another,
// with the odd text that overlaps, jumps far, is empty or long, holds invalid
// UTF-8, reaches past the end of the text file or claims an absurd length.
void make_index(std::mt19937& rng, int count, std::string& docs,
                std::string& text) {
  docs.clear();
  text.clear();
  for (int n = 0; n < count; ++n) {
    DocRecord r{.doc_key = static_cast<uint64_t>(n) * 7919,
                .latitude = n * 0.5f,
                .longitude = -n * 0.25f,
                .code_a = static_cast<uint8_t>(n),
                .code_b = 3,
                .ref_index = static_cast<uint16_t>(n % 5 ? n : 0xFFFF)};
    std::string t = "Street " + std::to_string(n);
    if (rng() % 13 == 0) t += "\xff\xc3";
    if (rng() % 17 == 0)
      t.assign(rng() % 9000, 'a');  // longer than a read-ahead gap
    if (rng() % 1000 == 0) t.assign(300000, 'b');  // too long to batch
    r.text_offset = static_cast<uint32_t>(text.size());
    r.text_length = static_cast<uint32_t>(t.size());
    text += t;
    switch (rng() % 40) {
      case 0:
        r.text_length = 0;
        r.text_offset = 0xFFFFFFF0;
        break;
      case 1:
        r.text_offset = r.text_offset / 2;
        break;  // overlaps an earlier text
      case 2:
        r.text_offset += 100000;
        break;  // far ahead, maybe past the end
      case 3:
        if (n > count - 20) r.text_length = 0xFFFFFF00;
        break;  // absurd length
      default:
        break;
    }
    docs += encode(r);
  }
}

TEST_F(DocFileTest, BatchReaderMatchesOneByOneReads) {
  std::mt19937 rng(1234);
  std::string docs_bytes, text_bytes;
  make_index(rng, 30000, docs_bytes, text_bytes);
  // The docs file ends inside a record; the text file is cut before the end
  // of the last texts.
  const fs::path docs_path =
      write("docs.bin", docs_bytes.substr(0, docs_bytes.size() - 11));
  const fs::path text_path =
      write("text.bin", text_bytes.substr(0, text_bytes.size() - 40));
  const File docs = open(docs_path);
  const File text = open(text_path);
  const auto docs_map = docs.map();
  const auto text_map = text.map();
  ASSERT_TRUE(docs_map && text_map);
  const uint32_t count = 30000;

  std::vector<std::vector<uint32_t>> lists = {
      {}, {0}, {count - 2}, {count - 1}, {count}, {0, 1, 2, 3, count - 1}};
  for (int density : {1, 2, 10, 150, 2000}) {
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<uint32_t> list;
      for (uint32_t n = 0; n < count + 2; ++n) {
        if (rng() % density == 0) list.push_back(n);
      }
      if (variant == 1 && list.size() > 4)
        list.insert(list.begin() + 2, list[2]);  // a repeat
      if (variant == 2 && list.size() > 4)
        std::swap(list[1], list[list.size() / 2]);  // out of order
      if (variant == 3)
        std::erase_if(list, [&](uint32_t n) {
          return n >= count - 60;
        });  // no error at the end
      lists.push_back(std::move(list));
    }
  }
  int errors = 0;
  for (const auto& list : lists) {
    SCOPED_TRACE(testing::Message() << "list of " << list.size());
    const Outcome want = read_one_by_one(docs, text, list);
    EXPECT_EQ(read_batched(docs, text, list), want);
    // Through the mappings, and through either one alone.
    EXPECT_EQ(read_batched(docs, text, list, docs_map.get(), text_map.get()),
              want);
    EXPECT_EQ(read_batched(docs, text, list, docs_map.get(), nullptr), want);
    EXPECT_EQ(read_batched(docs, text, list, nullptr, text_map.get()), want);
    errors += !want.error.empty();
  }
  // The lists met both kinds of outcome.
  EXPECT_GT(errors, 0);
  EXPECT_LT(errors, static_cast<int>(lists.size()));
}

TEST_F(DocFileTest, BatchReaderReportsTheFirstErrorInReadOrder) {
  // Document 0's text is past the end of the text file and document 1's
  // record is cut: the one-by-one order meets the text first.
  const std::string docs_bytes =
      encode(DocRecord{.text_offset = 90, .text_length = 5}) +
      std::string(10, 'x');
  const File docs = open(write("docs.bin", docs_bytes));
  const File text = open(write("text.bin", "short"));
  const std::vector<uint32_t> list = {0, 1};
  const Outcome got = read_batched(docs, text, list);
  EXPECT_EQ(got, read_one_by_one(docs, text, list));
  EXPECT_TRUE(got.docs.empty());

  // A directory as the text file: the operating system's error.
  const File d = open(dir_);
  const File good_docs =
      open(write("docs2.bin", encode(DocRecord{.text_length = 2})));
  const std::vector<uint32_t> one = {0};
  EXPECT_EQ(read_batched(good_docs, d, one).error,
            "Is a directory (os error 21)");
}

}  // namespace
}  // namespace core_search_index
