// Arbitrary bytes as a docs file and a text file, and a list of document
// numbers: the batched candidate reader must give exactly what the one-by-one
// readers give, up to the same first error.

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

File open_written(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  auto f = File::open_read(p);
  if (!f.ok()) abort();
  return std::move(f).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const varnu_testing::TempDir tmp("doc_file_fuzzer");
  static const fs::path dir = tmp.path();
  FuzzedDataProvider in(data, size);
  std::vector<uint32_t> list(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  uint32_t n = 0;
  for (uint32_t& d : list) {
    // Mostly ascending and near one another, as candidates are.
    n = in.ConsumeBool() ? n + in.ConsumeIntegralInRange<uint32_t>(0, 300)
                         : in.ConsumeIntegral<uint32_t>();
    d = n;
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

  Outcome one_by_one;
  for (uint32_t d : list) {
    auto r = core_search_index::read_doc_record(docs, d);
    if (!r.ok()) {
      one_by_one.error = r.error().message();
      break;
    }
    auto t = core_search_index::read_doc_text(texts, r.value());
    if (!t.ok()) {
      one_by_one.error = t.error().message();
      break;
    }
    one_by_one.docs.emplace_back(bytes_of(r.value()), std::move(t).value());
  }
  Outcome batched;
  core_search_index::DocBatchReader reader(docs, texts, list);
  for (;;) {
    auto more = reader.next();
    if (!more.ok()) {
      batched.error = more.error().message();
      break;
    }
    if (!more.value()) break;
    batched.docs.emplace_back(bytes_of(reader.record()),
                              std::string(reader.text()));
  }
  if (!(batched == one_by_one)) {
    std::fprintf(
        stderr,
        "doc_file_fuzzer: batched reads differ from one-by-one reads\n");
    abort();
  }
  return 0;
}
