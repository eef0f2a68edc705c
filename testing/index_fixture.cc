#include "testing/index_fixture.h"

#include <cstdlib>
#include <map>

#include "core_search_index/bucket_index.h"
#include "core_search_index/doc_importance.h"
#include "routing_store/core_search/tokens.h"

namespace varnu_testing {

namespace fs = std::filesystem;
namespace csi = core_search_index;

csi::CoreSearchRuntime write_index(const fs::path& dir,
                                   const std::vector<FixtureDoc>& docs) {
  fs::create_directories(dir / "buckets");
  std::string docs_bytes, text_bytes;
  std::map<std::string, std::vector<uint32_t>> postings;
  for (uint32_t n = 0; n < docs.size(); ++n) {
    const FixtureDoc& d = docs[n];
    const csi::DocRecord r{d.key,
                           d.lat,
                           d.lon,
                           d.code_a,
                           d.code_b,
                           d.ref,
                           static_cast<uint32_t>(text_bytes.size()),
                           static_cast<uint32_t>(d.text.size())};
    unsigned char raw[csi::kDocRecordSize];
    csi::encode_doc_record(r, raw);
    docs_bytes.append(reinterpret_cast<const char*>(raw), sizeof raw);
    text_bytes += d.text;
    for (const std::string& token :
         routing_store::core_search::query_tokens_for_and(d.text))
      postings[token].push_back(n);
  }
  write_file(dir / "docs.bin", docs_bytes);
  write_file(dir / "text.bin", text_bytes);
  std::map<int, std::string> buckets;
  for (const auto& [token, list] : postings)
    csi::append_bucket_entry(buckets[csi::bucket_for_token(token)], token,
                             list);
  for (int bucket = 0; bucket < csi::kBucketCount; ++bucket) {
    write_file(
        csi::bucket_file_path(dir / "buckets", static_cast<uint8_t>(bucket)),
        buckets[bucket]);
  }
  std::vector<float> importance;
  bool any_importance = false;
  for (const FixtureDoc& d : docs) {
    importance.push_back(d.importance.value_or(0));
    any_importance |= d.importance.has_value();
  }
  if (any_importance) {
    auto docs_file = routing_store::File::open_read(dir / "docs.bin");
    auto sum = csi::docs_sample_sum(docs_file.value(), docs.size());
    auto written = csi::write_importance_file(
        routing_store::Directory::open(dir / "buckets"), importance,
        sum.value());
    if (!written.ok()) std::abort();
  }
  return {dir / "docs.bin", dir / "text.bin", dir / "buckets"};
}

}  // namespace varnu_testing
