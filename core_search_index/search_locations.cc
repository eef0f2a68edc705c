#include "search_locations.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "bucket_index.h"
#include "doc_file.h"
#include "file.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/core_search/unicode.h"

namespace varnu_search {

namespace {

using grpc_server::Status;
using grpc_server::StatusCode;
using routing_store::core_search::NearBias;

constexpr int32_t kMinLimit = 1;
constexpr int32_t kMaxLimit = 100;

Status search_failed(const routing_store::Error& error) {
  return Status{StatusCode::kInternal, "search failed: " + error.message(), {}};
}

// A scored candidate; its text lies in the arena of the search.
struct Scored {
  double score;
  std::size_t order;  // position in ascending doc_number order
  DocRecord record;
  std::size_t text_begin;
  std::size_t text_size;  // after U+FFFD repair, so not always text_length
};

// Highest score first, NaN after every number, then ascending doc_number: the
// order of a stable sort by score, as a strict weak order so that only the
// first `limit` places need sorting.
bool ranks_before(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.order < b.order;
}

void intersect_into(std::span<const uint32_t> a, std::span<const uint32_t> b,
                    std::vector<uint32_t>& out) {
  out.clear();
  out.reserve(std::min(a.size(), b.size()));
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      out.push_back(a[i]);
      ++i;
      ++j;
    } else if (a[i] > b[j]) {
      ++j;
    } else {
      ++i;
    }
  }
}

}  // namespace

proto::SearchHit to_search_hit(SearchDocHit hit) {
  proto::SearchHit out;
  out.doc_key = hit.doc_key;
  out.code_a = hit.code_a;
  out.code_b = hit.code_b;
  out.ref_index =
      hit.ref_index == kNoRefIndex ? -1 : static_cast<int32_t>(hit.ref_index);
  out.latitude = static_cast<double>(hit.latitude);
  out.longitude = static_cast<double>(hit.longitude);
  out.text = std::move(hit.text);
  out.score = hit.score;
  return out;
}

std::vector<uint32_t> intersect_postings(std::span<const uint32_t> a,
                                         std::span<const uint32_t> b) {
  std::vector<uint32_t> out;
  intersect_into(a, b, out);
  return out;
}

grpc_server::StatusOr<proto::SearchLocationsResponse> search_locations(
    const CoreSearchRuntime& runtime,
    const proto::SearchLocationsRequest& request) {
  namespace cs = routing_store::core_search;
  const std::string& query = request.query;

  // 1. At least two characters once White_Space is trimmed from both ends.
  if (cs::count_scalar_values(cs::trim_white_space(query)) < 2) {
    return Status{StatusCode::kInvalidArgument,
                  "query must be at least 2 characters",
                  {}};
  }

  // 2. Limit and focus.
  const std::size_t limit =
      static_cast<std::size_t>(std::clamp(request.limit, kMinLimit, kMaxLimit));
  std::optional<NearBias> near;
  if (request.near_radius_m > 0) {  // false for NaN
    near = NearBias{request.near_latitude, request.near_longitude,
                    request.near_radius_m};
  }

  // 3. Tokens of the query as received.
  const std::vector<std::string> ordered_tokens =
      cs::query_tokens_ordered(query);
  const std::vector<std::string> and_tokens = cs::query_tokens_for_and(query);
  proto::SearchLocationsResponse response;
  if (and_tokens.empty()) return response;

  // 4. Postings in token order; one empty list ends the search.
  std::vector<std::vector<uint32_t>> postings;
  postings.reserve(and_tokens.size());
  for (const std::string& token : and_tokens) {
    routing_store::Result<std::vector<uint32_t>> list =
        find_postings(runtime.bucket_dir(), token);
    if (!list.ok()) return search_failed(list.error());
    if (list.value().empty()) return response;
    postings.push_back(std::move(list).value());
  }

  // 5. Shortest list first (token order among equal lengths), then intersect.
  std::vector<std::size_t> by_length(postings.size());
  for (std::size_t i = 0; i < by_length.size(); ++i) by_length[i] = i;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](std::size_t a, std::size_t b) {
                     return postings[a].size() < postings[b].size();
                   });
  std::vector<uint32_t> candidates = std::move(postings[by_length[0]]);
  std::vector<uint32_t> scratch;
  for (std::size_t k = 1; k < by_length.size() && !candidates.empty(); ++k) {
    intersect_into(candidates, postings[by_length[k]], scratch);
    candidates.swap(scratch);
  }
  if (candidates.empty()) return response;

  // 6. Open the docs file, then the text file.
  routing_store::Result<File> docs = File::open_read(runtime.docs_path());
  if (!docs.ok()) return search_failed(docs.error());
  routing_store::Result<File> texts = File::open_read(runtime.text_path());
  if (!texts.ok()) return search_failed(texts.error());

  // 7. Read and score every candidate, in ascending doc_number order.
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  std::string arena;  // the candidates' texts, one after another
  DocBatchReader reader(docs.value(), texts.value(), candidates);
  while (true) {
    routing_store::Result<bool> more = reader.next();
    if (!more.ok()) return search_failed(more.error());
    if (!more.value()) break;
    const DocRecord& record = reader.record();
    const std::string_view text = reader.text();
    const double score =
        cs::score_token_and_candidate(text, query, and_tokens, ordered_tokens,
                                      record.latitude, record.longitude, near);
    scored.push_back({score, scored.size(), record, arena.size(), text.size()});
    arena.append(text);
  }

  // 8. Rank and cut.
  const std::size_t count = std::min(limit, scored.size());
  std::partial_sort(scored.begin(),
                    scored.begin() + static_cast<std::ptrdiff_t>(count),
                    scored.end(), ranks_before);

  // 9. Answer.
  response.hits.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Scored& s = scored[i];
    SearchDocHit hit;
    hit.text.assign(arena, s.text_begin, s.text_size);
    hit.doc_key = s.record.doc_key;
    hit.score = s.score;
    hit.latitude = s.record.latitude;
    hit.longitude = s.record.longitude;
    hit.ref_index = s.record.ref_index;
    hit.code_a = s.record.code_a;
    hit.code_b = s.record.code_b;
    response.hits.push_back(to_search_hit(std::move(hit)));
  }
  return response;
}

}  // namespace varnu_search
