#pragma once

// Xapian's ways of forgiving a query typed by a person, as the benchmarks
// set them beside the service's forgiving search. The database is one that
// xapian_index_build --folded wrote: each document's tokens (the service's
// token rule) as terms, the folded form of each token (fold_token) as a term
// with the prefix "XF", its key in value slot 0. Every query is tokenised by
// the service's rule first; the tokens must all match (AND), and Xapian ranks
// by BM25. The modes, as close as Xapian 1.4 comes:
//   - kExact: an AND of the tokens;
//   - kComplete (as you type): the QueryParser with FLAG_PARTIAL over the
//     tokens joined by spaces, default operator AND, partial expansion
//     limited to the 100 most frequent terms (set_max_expansion(100,
//     WILDCARD_LIMIT_MOST_FREQUENT, FLAG_PARTIAL), which is also 1.4's
//     default); a query that ends in a separator gets no partial term;
//   - kTypos (one edit): Xapian 1.4 has no fuzzy query, so each token of at
//     least 5 scalar values is expanded by hand: every string within one
//     edit (deletion, substitution, insertion, swap of neighbours) over the
//     database's alphabet (the scalar values of its unprefixed terms) is
//     generated and kept when it is a term; the token and its kept edits
//     form one OP_SYNONYM, so BM25 sees them as one term;
//   - kFold: the folded tokens against the folded terms;
//   - kCompleteTypos (a prefix with one edit): the last token's partial
//     expansion (OP_WILDCARD, 100 most frequent) of itself and of each of its
//     edits that begins some term, as one OP_SYNONYM; earlier tokens as
//     kTypos.
// Not thread-safe: one per thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

namespace varnu_bench {

enum class XapianMode { kExact, kComplete, kTypos, kFold, kCompleteTypos };

// The prefix of the folded terms.
inline constexpr const char* kFoldedPrefix = "XF";
// The value slot that holds a document's key, as decimal digits.
inline constexpr Xapian::valueno kKeySlot = 0;
// The terms a partial token expands to, at most.
inline constexpr Xapian::termcount kPartialExpansion = 100;

class XapianForgiving final {
 public:
  // Opens the database and reads its alphabet.
  explicit XapianForgiving(const std::string& path);

  const Xapian::Database& db() const { return db_; }
  std::size_t alphabet_size() const { return alphabet_.size(); }

  // The query of `text` in `mode`.
  Xapian::Query query(std::string_view text, XapianMode mode) const;

  // The best `limit` documents of `text` in `mode`, best first, as Xapian
  // docids (the service's doc number + 1). Each document's data (its text)
  // is read, as a search that returns hits would.
  std::vector<Xapian::docid> search(std::string_view text, XapianMode mode,
                                    Xapian::doccount limit);

  // The key that a document holds in slot 0.
  uint64_t key(Xapian::docid id) const;

 private:
  // The token and the terms within one edit of it, when it has at least 5
  // scalar values; `prefixes`: strings that begin some term instead.
  std::vector<std::string> near_forms(const std::string& token,
                                      bool prefixes) const;
  Xapian::Query typo_query(const std::string& token) const;
  Xapian::Query partial_typo_query(const std::string& token) const;

  Xapian::Database db_;
  std::u32string alphabet_;
  Xapian::QueryParser parser_;
  Xapian::Enquire enquire_;
};

}  // namespace varnu_bench
