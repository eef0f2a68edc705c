#pragma once

// Queries as drivers type them, made from indexed texts with a fixed seed,
// for the benchmarks that set the service's forgiving search beside Xapian's
// (forgiving_peers_bench, forgiving_quality, forgiving_grpc_load). Every
// query is made of the service's tokens of a text (lower-cased, joined by
// one space) and then changed:
//   - complete (as you type): 1 to 3 consecutive tokens of the text, the
//     last cut after 2 to 6 scalar values (a token of 2 stays whole);
//   - typo: 1 to 3 consecutive tokens, one of which has at least 5 scalar
//     values and gets one random edit (edit() below);
//   - fold: 1 to 3 consecutive tokens, one of which folding changes
//     (fold_token), all folded: typed without accents.
// Each mode has the service's options and Xapian's mode that fit it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/core_search/forgiving.h"
#include "xapian_forgiving.h"

namespace varnu_bench {

// A small random source whose sequence is the same on every platform
// (splitmix64).
class Rng final {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, n). REQUIRES: n > 0.
  std::size_t below(std::size_t n);

 private:
  uint64_t state_;
};

enum class TypedMode { kComplete, kTypo, kFold, kCompleteTypo };

inline constexpr TypedMode kSpeedModes[] = {TypedMode::kComplete,
                                            TypedMode::kTypo, TypedMode::kFold};

const char* mode_name(TypedMode mode);
std::optional<TypedMode> parse_mode(std::string_view name);
// The service's options of the mode alone: completion, max_typos 1, folding,
// or completion with max_typos 1.
routing_store::core_search::ForgivingOptions mode_options(TypedMode mode);
// Every forgiving option, as an app sends them while the driver types:
// completion, max_typos 1, folding.
routing_store::core_search::ForgivingOptions all_options();
XapianMode xapian_mode(TypedMode mode);

// UTF-8 of the scalar values.
std::string utf8(std::u32string_view chars);

// The token being typed: the last piece of the lower-cased text when the
// text ends in an alphanumeric character and the piece has at least 2
// scalar values (as the service decides it); else empty.
std::string typed_token(std::string_view text);

// `word` with one random edit over scalar values: a substitution or an
// insertion of a letter a-z, a deletion, or a swap of two different
// neighbours (a substitution when all neighbours are equal). Never `word`.
// REQUIRES: word has at least 2 scalar values.
std::string edit(std::string_view word, Rng& rng);

struct TypedQuery {
  TypedMode mode;
  std::string text;
};

// `count` queries of `mode` made from random texts of `texts` (see above);
// fewer when too few texts fit the mode.
std::vector<TypedQuery> make_queries(const std::vector<std::string>& texts,
                                     TypedMode mode, std::size_t count,
                                     Rng& rng);

// Lines "mode<TAB>query".
void write_queries(const std::string& path,
                   const std::vector<TypedQuery>& queries);
std::vector<TypedQuery> read_queries(const std::string& path);

}  // namespace varnu_bench
