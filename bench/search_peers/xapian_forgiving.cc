/*
 * Builds Xapian queries that stand in for the service's forgiving modes and runs them. The
 * constructor collects the set of code points in the unprefixed terms once; the typo modes use
 * that set in near_forms to list one-edit variants that exist in the database. query dispatches on
 * the mode and builds an AND of per-token parts, except for kExact and kComplete, which return
 * early. search puts the query on the shared Enquire, so a search changes the object's state while
 * query does not.
 */
#include "xapian_forgiving.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "routing_store/core_search/fold.h"
#include "routing_store/core_search/forgiving.h"
#include "routing_store/core_search/tokens.h"
#include "routing_store/core_search/unicode.h"
#include "typed_queries.h"

namespace varnu_bench {

namespace cs = routing_store::core_search;

namespace {

// True iff the term is one of the prefixed kind (an upper-case ASCII first
// byte: the token rule lower-cases every token).
bool is_prefixed(const std::string& term) {
  return !term.empty() && term[0] >= 'A' && term[0] <= 'Z';
}

}  // namespace

XapianForgiving::XapianForgiving(const std::string& path)
    : db_(path), enquire_(db_) {
  // std::set removes duplicates and sorts, so the alphabet, and with it the order of candidates in
  // near_forms, depends only on the database.
  std::set<char32_t> seen;
  for (auto it = db_.allterms_begin(); it != db_.allterms_end(); ++it) {
    const std::string term = *it;
    // Prefixed terms are skipped entirely, so their upper-case prefix letters never become edit
    // candidates.
    if (is_prefixed(term)) continue;
    for (const char32_t c : cs::to_code_points(term)) seen.insert(c);
  }
  alphabet_.assign(seen.begin(), seen.end());
  parser_.set_database(db_);
  parser_.set_default_op(Xapian::Query::OP_AND);
  parser_.set_max_expansion(kPartialExpansion,
                            Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT,
                            Xapian::QueryParser::FLAG_PARTIAL);
}

std::vector<std::string> XapianForgiving::near_forms(const std::string& token,
                                                     bool prefixes) const {
  // The token itself always comes first, whether or not it is a term.
  std::vector<std::string> out{token};
  const std::u32string chars = cs::to_code_points(token);
  if (chars.size() < cs::kOneTypoLength) return out;
  const auto exists = [&](const std::string& s) {
    // With prefixes, a non-empty range of terms starting with s counts as a match.
    return prefixes ? db_.allterms_begin(s) != db_.allterms_end(s)
                    : db_.term_exists(s);
  };
  // Seeding with the token drops edits that rebuild it, such as substituting a character with
  // itself. Duplicates are dropped too: deleting either l of "hello" gives "helo" only once.
  std::unordered_set<std::u32string> tried{chars};
  const auto consider = [&](const std::u32string& edit) {
    if (!tried.insert(edit).second) return;
    const std::string s = utf8(edit);
    if (exists(s)) out.push_back(s);
  };
  std::u32string e;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    e = chars;
    e.erase(i, 1);
    consider(e);
    if (i + 1 < chars.size()) {
      e = chars;
      std::swap(e[i], e[i + 1]);
      consider(e);
    }
    // Each position gets one deletion, one swap and |alphabet| substitutions, and there are L+1
    // insertion slots. For L=5 and 30 code points, that is about 5*32+6*30=340 lookups.
    for (const char32_t c : alphabet_) {
      e = chars;
      e[i] = c;
      consider(e);
    }
  }
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    for (const char32_t c : alphabet_) {
      e = chars;
      e.insert(e.begin() + static_cast<std::ptrdiff_t>(i), c);
      consider(e);
    }
  }
  return out;
}

Xapian::Query XapianForgiving::typo_query(const std::string& token) const {
  const std::vector<std::string> forms = near_forms(token, false);
  // A token with no kept edits becomes a plain term query instead of a synonym of one term.
  if (forms.size() == 1) return Xapian::Query(forms[0]);
  return Xapian::Query(Xapian::Query::OP_SYNONYM, forms.begin(), forms.end());
}

Xapian::Query XapianForgiving::partial_typo_query(
    const std::string& token) const {
  std::vector<Xapian::Query> parts;
  for (const std::string& form : near_forms(token, true))
    parts.emplace_back(Xapian::Query::OP_WILDCARD, form, kPartialExpansion,
                       Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT);
  return Xapian::Query(Xapian::Query::OP_SYNONYM, parts.begin(), parts.end());
}

Xapian::Query XapianForgiving::query(std::string_view text,
                                     XapianMode mode) const {
  const std::vector<std::string> tokens = cs::query_tokens_for_and(text);
  std::vector<Xapian::Query> parts;
  switch (mode) {
    case XapianMode::kExact:
      return Xapian::Query(Xapian::Query::OP_AND, tokens.begin(), tokens.end());
    case XapianMode::kFold:
      for (const std::string& t : tokens)
        parts.emplace_back(kFoldedPrefix + cs::fold_token(t));
      break;
    case XapianMode::kTypos:
      for (const std::string& t : tokens) parts.push_back(typo_query(t));
      break;
    case XapianMode::kComplete: {
      std::string joined;
      for (const std::string& t : cs::query_tokens_ordered(text)) {
        if (!joined.empty()) joined += ' ';
        joined += t;
      }
      // An empty typed token means the text ends in a separator or a piece shorter than 2. The
      // trailing space then makes the parser treat no term as partial: "rue a" becomes "rue a ".
      if (typed_token(text).empty()) joined += ' ';
      // A copy: parse_query is not const, and this method is.
      Xapian::QueryParser parser = parser_;
      return parser.parse_query(joined, Xapian::QueryParser::FLAG_PARTIAL);
    }
    case XapianMode::kCompleteTypos: {
      const std::string typed = typed_token(text);
      for (const std::string& t : tokens)
        if (t != typed) parts.push_back(typo_query(t));
      if (!typed.empty()) parts.push_back(partial_typo_query(typed));
      break;
    }
  }
  return Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end());
}

std::vector<Xapian::docid> XapianForgiving::search(std::string_view text,
                                                   XapianMode mode,
                                                   Xapian::doccount limit) {
  // This writes to the shared Enquire, which is why search is not const.
  enquire_.set_query(query(text, mode));
  const Xapian::MSet mset = enquire_.get_mset(0, limit);
  std::vector<Xapian::docid> out;
  out.reserve(mset.size());
  std::size_t bytes = 0;
  for (auto it = mset.begin(); it != mset.end(); ++it) {
    // Reading each hit's data adds the cost of fetching documents. A non-empty result in which all
    // the data is empty means the database was built without it.
    bytes += it.get_document().get_data().size();
    out.push_back(*it);
  }
  if (bytes == 0 && !out.empty())
    throw Xapian::DatabaseError("documents without data");
  return out;
}

uint64_t XapianForgiving::key(Xapian::docid id) const {
  // stoull throws on a value that does not start with decimal digits.
  const std::string v = db_.get_document(id).get_value(kKeySlot);
  if (v.empty()) throw Xapian::DatabaseError("no key in slot 0");
  return std::stoull(v);
}

}  // namespace varnu_bench
