// Arbitrary bytes as a docs file and a text file, and a list of document
// numbers: the batched candidate reader must give exactly what the one-by-one
// readers give, up to the same first error, whether it reads the files or
// takes them from mappings, and whether it reads whole documents or, as the
// search does, records first and then each text's raw bytes, or passes over
// a text or a whole document.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core_search_index/doc_file.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core_search_index::DocRecord;
using routing_store::File;

// Records as their 28 bytes: a NaN coordinate still compares equal.
std::string bytes_of(const DocRecord& r) {
  std::string out(core_search_index::kDocRecordSize, '\0');
  core_search_index::encode_doc_record(
      r, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

struct Outcome {
  std::vector<std::pair<std::string, std::string>> docs;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Written under another name and renamed into place, as index files are
// replaced: a file is never rewritten in place while it may be mapped.
File open_written(const fs::path& p, const std::string& bytes) {
  fs::path tmp = p;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(tmp, p);
  auto f = File::open_read(p);
  if (!f.ok()) abort();
  return std::move(f).value();
}

// What the reader does with each document of the list when it goes record
// by record.
enum Step : uint8_t { kRawText, kSkipText, kPass };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const varnu_testing::TempDir tmp("doc_file_fuzzer");
  static const fs::path dir = tmp.path();
  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  const bool map_docs = mode & 1, map_text = mode & 2, by_record = mode & 4;
  std::vector<uint32_t> list(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  std::vector<Step> steps(list.size(), kRawText);
  uint32_t n = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Mostly ascending and near one another, as candidates are.
    n = in.ConsumeBool() ? n + in.ConsumeIntegralInRange<uint32_t>(0, 300)
                         : in.ConsumeIntegral<uint32_t>();
    list[i] = n;
    if (by_record)
      steps[i] = static_cast<Step>(in.ConsumeIntegralInRange(0, 2));
  }
  // Texts point into a text file that repeats a short pattern, so offsets
  // from the docs bytes land somewhere.
  const std::string pattern = in.ConsumeRandomLengthString(64);
  const std::size_t text_size =
      in.ConsumeIntegralInRange<std::size_t>(0, 1 << 16);
  std::string text;
  if (!pattern.empty()) {
    while (text.size() < text_size) text += pattern;
  }
  const std::string docs_bytes = in.ConsumeRemainingBytesAsString();
  const File docs = open_written(dir / "docs.bin", docs_bytes);
  const File texts = open_written(dir / "text.bin", text);

  // A passed document is neither read nor listed; a skipped text is listed
  // as empty; a raw text is the file's bytes, a text read with next() their
  // repair.
  Outcome one_by_one;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (steps[i] == kPass) continue;
    auto r = core_search_index::read_doc_record(docs, list[i]);
    if (!r.ok()) {
      one_by_one.error = r.error().message();
      break;
    }
    auto t = core_search_index::read_doc_text(texts, r.value());
    if (!t.ok()) {
      one_by_one.error = t.error().message();
      break;
    }
    std::string got = std::move(t).value();
    if (by_record) {
      // An empty text is read from nowhere: its offset may lie anywhere.
      const DocRecord& rec = r.value();
      got = steps[i] == kSkipText || rec.text_length == 0
                ? ""
                : text.substr(rec.text_offset, rec.text_length);
    }
    one_by_one.docs.emplace_back(bytes_of(r.value()), std::move(got));
  }

  const auto docs_map = docs.map();
  const auto text_map = texts.map();
  Outcome batched;
  core_search_index::DocBatchReader reader(docs, texts, list);
  reader.read_through(map_docs ? docs_map.get() : nullptr,
                      map_text ? text_map.get() : nullptr);
  const auto failed = [&](const routing_store::Error& e) {
    batched.error = e.message();
  };
  while (!by_record) {
    auto more = reader.next();
    if (!more.ok()) {
      failed(more.error());
      break;
    }
    if (!more.value()) break;
    batched.docs.emplace_back(bytes_of(reader.record()),
                              std::string(reader.text()));
  }
  for (std::size_t i = 0; by_record; ++i) {
    if (i < list.size() && steps[i] == kPass) {
      reader.pass();
      continue;
    }
    auto more = reader.next_record();
    if (!more.ok()) {
      failed(more.error());
      break;
    }
    if (more.value() != (i < list.size())) abort();
    if (!more.value()) break;
    if (steps[i] == kSkipText) {
      auto skipped = reader.skip_text();
      if (!skipped.ok()) {
        failed(skipped.error());
        break;
      }
      batched.docs.emplace_back(bytes_of(reader.record()), "");
    } else {
      auto raw = reader.raw_text();
      if (!raw.ok()) {
        failed(raw.error());
        break;
      }
      batched.docs.emplace_back(bytes_of(reader.record()),
                                std::string(raw.value()));
    }
  }
  if (!(batched == one_by_one)) {
    std::fprintf(
        stderr,
        "doc_file_fuzzer: batched reads differ from one-by-one reads\n");
    abort();
  }
  return 0;
}
