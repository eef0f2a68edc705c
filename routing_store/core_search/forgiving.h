#pragma once

// Forgiving matching of query tokens against document tokens, and the score
// of a candidate under it. A query token matches a document token when they
// are equal, and with the options switched on also when:
//   - fold_accents: their folded forms (fold.h) are equal;
//   - complete_last_token: the token is the query's last and the query does
//     not end in a separator, and the document token begins with it (after
//     folding when folding is on);
//   - max_typos: they are within one edit (insertion, deletion, substitution
//     or a swap of neighbours, over scalar values) for a query token of at
//     least 5 scalar values, two edits from 9 (when max_typos >= 2); compared
//     after folding when folding is on;
//   - complete_last_token with max_typos >= 1: the token being typed, when it
//     has at least 5 scalar values, also matches a document token that has a
//     prefix within one edit of it (compared as typos are; one edit whatever
//     max_typos allows), so that an unfinished, mistyped word (frankfru)
//     still finds its place.
// Each match has a cost: 0 when equal, kFoldCost when folding was needed,
// kCompletionCost for a completion (plus kFoldCost when folded), kTypoCost per
// edit (plus kFoldCost when folding was needed), kCompletionCost + kTypoCost
// for a completion with an edit (plus kFoldCost as for typos); the cheapest
// match counts. CandidateScorer (scoring.h) scores candidates under it. Pure;
// safe to use from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "routing_store/core_search/scoring.h"

namespace routing_store::core_search {

inline constexpr double kFoldCost = 0.25;
inline constexpr double kCompletionCost = 0.5;
inline constexpr double kTypoCost = 1.0;

// Shortest query tokens, in scalar values, allowed one and two edits.
inline constexpr std::size_t kOneTypoLength = 5;
inline constexpr std::size_t kTwoTyposLength = 9;

struct ForgivingOptions {
  bool complete_last_token = false;
  int max_typos = 0;  // 0, 1 or 2
  bool fold_accents = false;

  bool any() const {
    return complete_last_token || max_typos > 0 || fold_accents;
  }
};

// The optimal string alignment distance of `a` and `b` (insertions,
// deletions, substitutions, swaps of neighbours) if it is at most
// `max_edits`, else max_edits + 1.
int bounded_edit_distance(std::u32string_view a, std::u32string_view b,
                          int max_edits);

// 0 when `text` (UTF-8) begins with `key`, 1 when a prefix of it is one edit
// (as bounded_edit_distance counts them) away from `key`, else 2. Looks at
// the text only as far as it must.
int prefix_edits_up_to_one(std::u32string_view key, std::string_view text);

// The scalar values of valid UTF-8 `text`.
std::u32string to_code_points(std::string_view text);

// The edits a query token of `chars` scalar values may have.
int typo_allowance(std::size_t chars, int max_typos);

// The tokens of one query and how each may match.
class ForgivingQuery final {
 public:
  // One distinct token of the query.
  struct Token {
    std::string raw;        // as the token rule makes it
    std::string folded;     // fold_token(raw); raw without folding
    std::u32string chars;   // the scalar values of the compared form
    bool complete = false;  // matches every token that begins with it
    int max_edits = 0;
    // When known: every indexed form within max_edits of `folded` (the
    // compared form), with its edits; typos are then looked up here instead
    // of being computed.
    bool neighbours_known = false;
    std::unordered_map<std::string, int> neighbours;
  };

  ForgivingQuery(std::string_view query_text, const ForgivingOptions& options);

  const ForgivingOptions& options() const { return options_; }
  // query_tokens_for_and and query_tokens_ordered of the query.
  const std::vector<std::string>& and_tokens() const { return and_tokens_; }
  const std::vector<std::string>& ordered_tokens() const {
    return ordered_tokens_;
  }
  // The whole query as the whole-query bonus compares it: normalized and
  // lowered, then folded when folding is on.
  const std::string& compared_text() const { return compared_text_; }
  // One per and_tokens() entry, in the same order.
  const std::vector<Token>& tokens() const { return tokens_; }
  // For each ordered token, its index in tokens().
  const std::vector<std::size_t>& ordered_index() const {
    return ordered_index_;
  }

  // Gives tokens()[t] the forms within its edits, found in the index.
  void set_neighbours(std::size_t t,
                      std::unordered_map<std::string, int> neighbours);

  // The cost of matching tokens()[t] with a document token given in its raw
  // form and, with folding on, its folded form (else the raw form again);
  // negative when they do not match.
  double match_cost(std::size_t t, std::string_view raw,
                    std::string_view folded) const;

 private:
  ForgivingOptions options_;
  std::vector<std::string> and_tokens_;
  std::vector<std::string> ordered_tokens_;
  std::string compared_text_;
  std::vector<Token> tokens_;
  std::vector<std::size_t> ordered_index_;
};

}  // namespace routing_store::core_search
