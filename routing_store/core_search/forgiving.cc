#include "routing_store/core_search/forgiving.h"

#include <algorithm>
#include <cstring>

#include "routing_store/core_search/fold.h"
#include "routing_store/core_search/token_scan.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/core_search/unicode.h"
#include "routing_store/utf8.h"

namespace routing_store::core_search {

namespace {

struct Scratch {
  std::u32string chars;
  std::string key;
  std::vector<int> rows;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// True iff the last character of `text`, lower-cased, is alphanumeric.
bool ends_in_alphanumeric(std::string_view text) {
  const std::string lower = to_lower_full(text);
  char32_t last = 0;
  for (std::size_t i = 0; i < lower.size();) last = decode_utf8(lower, i);
  return !lower.empty() && is_alphanumeric(last);
}

}  // namespace

int bounded_edit_distance(std::u32string_view a, std::u32string_view b,
                          int max_edits) {
  const std::size_t n = a.size(), m = b.size();
  const std::size_t k = static_cast<std::size_t>(max_edits);
  if ((n > m ? n - m : m - n) > k) return max_edits + 1;
  // Three rows of the table: d[i][j] for prefixes a[0, i) and b[0, j).
  std::vector<int>& rows = scratch().rows;
  rows.assign(3 * (m + 1), 0);
  int* prev2 = rows.data();
  int* prev = prev2 + (m + 1);
  int* cur = prev + (m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = static_cast<int>(i);
    int row_min = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      int d = std::min(prev[j] + 1, cur[j - 1] + 1);
      d = std::min(d, prev[j - 1] + (a[i - 1] != b[j - 1]));
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d = std::min(d, prev2[j - 2] + 1);
      cur[j] = d;
      row_min = std::min(row_min, d);
    }
    if (row_min > max_edits) return max_edits + 1;
    int* spare = prev2;
    prev2 = prev;
    prev = cur;
    cur = spare;
  }
  return std::min(prev[m], max_edits + 1);
}

int prefix_edits_up_to_one(std::u32string_view key, std::string_view text) {
  const std::size_t n = key.size();
  // The text's scalar values, decoded as far as they are looked at.
  std::u32string& chars = scratch().chars;
  chars.clear();
  std::size_t decoded = 0;  // bytes
  const auto has = [&](std::size_t j) {
    while (chars.size() <= j && decoded < text.size())
      chars.push_back(decode_utf8(text, decoded));
    return j < chars.size();
  };
  // True iff the text from `j` on begins with the key from `k` on.
  const auto goes_on = [&](std::size_t j, std::size_t k) {
    for (; k < n; ++j, ++k) {
      if (!has(j) || chars[j] != key[k]) return false;
    }
    return true;
  };
  // One edit anywhere can be moved to the first difference.
  std::size_t i = 0;
  while (i < n && has(i) && chars[i] == key[i]) ++i;
  if (i == n) return 0;
  const bool substituted = has(i) && goes_on(i + 1, i + 1);
  if (substituted || goes_on(i + 1, i) || goes_on(i, i + 1)) return 1;
  if (i + 1 < n && has(i + 1) && chars[i] == key[i + 1] &&
      chars[i + 1] == key[i] && goes_on(i + 2, i + 2))
    return 1;
  return 2;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(decode_utf8(text, i));
  return out;
}

int typo_allowance(std::size_t chars, int max_typos) {
  if (max_typos <= 0 || chars < kOneTypoLength) return 0;
  if (chars < kTwoTyposLength || max_typos == 1) return 1;
  return 2;
}

ForgivingQuery::ForgivingQuery(std::string_view query_text,
                               const ForgivingOptions& options)
    : options_(options),
      and_tokens_(query_tokens_for_and(query_text)),
      ordered_tokens_(query_tokens_ordered(query_text)) {
  options_.max_typos = std::clamp(options_.max_typos, 0, 2);
  const std::string q = detail::normalize_lowered(query_text);
  compared_text_ = options_.fold_accents ? fold_text(q) : q;
  // The token being typed: the query's last piece, when nothing follows it
  // and it is long enough to be a token.
  std::string typed;
  if (options_.complete_last_token && ends_in_alphanumeric(query_text)) {
    const std::size_t space = q.rfind(' ');
    typed = q.substr(space == std::string::npos ? 0 : space + 1);
    if (count_scalar_values(typed) < 2) typed.clear();
  }
  tokens_.reserve(and_tokens_.size());
  for (const std::string& raw : and_tokens_) {
    Token t;
    t.raw = raw;
    t.folded = options_.fold_accents ? fold_token(raw) : raw;
    t.chars = to_code_points(t.folded);
    t.complete = !typed.empty() && raw == typed;
    t.max_edits = typo_allowance(count_scalar_values(raw), options_.max_typos);
    tokens_.push_back(std::move(t));
  }
  ordered_index_.reserve(ordered_tokens_.size());
  for (const std::string& token : ordered_tokens_) {
    const auto it =
        std::lower_bound(and_tokens_.begin(), and_tokens_.end(), token);
    ordered_index_.push_back(
        static_cast<std::size_t>(it - and_tokens_.begin()));
  }
}

void ForgivingQuery::set_neighbours(
    std::size_t t, std::unordered_map<std::string, int> neighbours) {
  tokens_[t].neighbours = std::move(neighbours);
  tokens_[t].neighbours_known = true;
}

double ForgivingQuery::match_cost(std::size_t t, std::string_view raw,
                                  std::string_view folded) const {
  const Token& token = tokens_[t];
  if (raw == token.raw) return 0;
  double best = -1;
  const auto consider = [&best](double cost) {
    if (best < 0 || cost < best) best = cost;
  };
  if (token.complete && raw.starts_with(token.raw)) consider(kCompletionCost);
  if (options_.fold_accents) {
    if (folded == token.folded) {
      consider(kFoldCost);
    } else if (token.complete && folded.starts_with(token.folded)) {
      consider(kFoldCost + kCompletionCost);
    }
  }
  // An edit changes at most four bytes: most tokens are too long or too
  // short to be decoded at all.
  const std::size_t byte_slack = 4 * static_cast<std::size_t>(token.max_edits);
  if (token.max_edits > 0 && (best < 0 || best > kTypoCost) &&
      folded.size() + byte_slack >= token.folded.size() &&
      folded.size() <= token.folded.size() + byte_slack) {
    int edits = token.max_edits + 1;
    if (token.neighbours_known) {
      // Heterogeneous lookup needs C++20's transparent hashing; a copy of
      // the short token is cheap beside the edit table.
      std::string& key = scratch().key;
      key.assign(folded);
      const auto it = token.neighbours.find(key);
      if (it != token.neighbours.end()) edits = it->second;
    } else {
      std::u32string& chars = scratch().chars;
      chars.clear();
      for (std::size_t i = 0; i < folded.size();)
        chars.push_back(decode_utf8(folded, i));
      edits = bounded_edit_distance(token.chars, chars, token.max_edits);
    }
    if (edits >= 1 && edits <= token.max_edits) {
      const bool needs_fold =
          options_.fold_accents && (raw != folded || token.raw != token.folded);
      consider(kTypoCost * edits + (needs_fold ? kFoldCost : 0));
    }
  }
  // The token being typed, mistyped: a prefix of the document token within
  // one edit of it, when nothing cheaper matched. The prefix has at most one
  // scalar value fewer than the token, each of one byte or more.
  if (token.complete && token.max_edits > 0 &&
      (best < 0 || best > kCompletionCost + kTypoCost) &&
      folded.size() + 1 >= token.chars.size()) {
    const bool needs_fold =
        options_.fold_accents && (raw != folded || token.raw != token.folded);
    const double cost =
        kCompletionCost + kTypoCost + (needs_fold ? kFoldCost : 0);
    if ((best < 0 || cost < best) &&
        prefix_edits_up_to_one(token.chars, folded) <= 1)
      consider(cost);
  }
  return best;
}

}  // namespace routing_store::core_search
