/*
 * Writes a core-search index on disk from a list of documents and computes, without any index, the
 * ranking a search over them should give. write_index encodes each document's record and text,
 * then gathers postings by token into their buckets, and writes an importance file only when some
 * document has an importance. rank_every_document scores each document's text with the same
 * CandidateScorer and sorts the results, giving tests an answer to compare the index against.
 */
#include "testing/index_fixture.h"

#include <algorithm>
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
  // n becomes the document number in the postings, and they stay ascending because n only grows.
  for (uint32_t n = 0; n < docs.size(); ++n) {
    const FixtureDoc& d = docs[n];
    // The text offset is the byte count written so far, so document n's text spans [offset, offset
    // + size) in text.bin.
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
  // std::map visits tokens in sorted order, so each bucket gets its entries sorted by token.
  for (const auto& [token, list] : postings)
    csi::append_bucket_entry(buckets[csi::bucket_for_token(token)], token,
                             list);
  // operator[] creates missing buckets, so every bucket file is written, even empty ones.
  for (int bucket = 0; bucket < csi::kBucketCount; ++bucket) {
    write_file(
        csi::bucket_file_path(dir / "buckets", static_cast<uint8_t>(bucket)),
        buckets[bucket]);
  }
  std::vector<float> importance;
  bool any_importance = false;
  for (const FixtureDoc& d : docs) {
    // A document without an importance counts as 0 once any document has one.
    importance.push_back(d.importance.value_or(0));
    any_importance |= d.importance.has_value();
  }
  if (any_importance) {
    // The importance file needs a sum sampled from the written docs file, so that file is read
    // back. value() presumes the open and the sum succeed.
    auto docs_file = routing_store::File::open_read(dir / "docs.bin");
    auto sum = csi::docs_sample_sum(docs_file.value(), docs.size());
    auto written = csi::write_importance_file(
        routing_store::Directory::open(dir / "buckets"), importance,
        sum.value());
    // There is no error result to return, so a failed write stops the program.
    if (!written.ok()) std::abort();
  }
  return {dir / "docs.bin", dir / "text.bin", dir / "buckets"};
}

std::vector<RankedDoc> rank_every_document(
    const std::vector<FixtureDoc>& docs, const std::string& query,
    const routing_store::core_search::ForgivingOptions& options,
    std::size_t limit) {
  namespace cs = routing_store::core_search;
  const cs::ForgivingQuery fq(query, options);
  // A query without tokens matches nothing.
  if (fq.tokens().empty()) return {};
  const cs::CandidateScorer scorer(fq, std::nullopt, false);
  bool any_importance = false;
  for (const FixtureDoc& d : docs) any_importance |= d.importance.has_value();
  struct Row {
    RankedDoc ranked;
    float importance;
    std::size_t length;
  };
  std::vector<Row> rows;
  for (std::size_t n = 0; n < docs.size(); ++n) {
    const auto s = scorer.match_score(docs[n].text, 0);
    if (!s) continue;
    if (!any_importance) {
      // Without importance, every row has importance 0 and length 0, so equal scores keep their
      // document order through the stable sort.
      rows.push_back({{*s, n}, 0, 0});
      continue;
    }
    const float w = docs[n].importance.value_or(0);
    rows.push_back(
        {{*s + csi::importance_bonus(w), n}, w, docs[n].text.size()});
  }
  // Orders by higher score, then higher importance, then shorter text, and stable_sort leaves
  // remaining ties in document order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.ranked.score != b.ranked.score)
      return a.ranked.score > b.ranked.score;
    if (a.importance != b.importance) return a.importance > b.importance;
    return a.length < b.length;
  });
  std::vector<RankedDoc> out;
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i)
    out.push_back(rows[i].ranked);
  return out;
}

}  // namespace varnu_testing
