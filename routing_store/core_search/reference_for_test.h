#pragma once

// A plain, slow restatement of the token rule and the score for tests: it
// decodes the whole text, lower-cases it with the sigma context looked up
// backwards and forwards, and splits it, one step at a time. The library's
// single-pass version must agree with it on every input. Likewise the
// forgiving match of two tokens, by whole edit tables.

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/core_search/fold.h"
#include "routing_store/core_search/forgiving.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/unicode.h"
#include "routing_store/utf8.h"

namespace routing_store::core_search::reference {

inline std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out += decode_utf8(s, i);
  return out;
}

inline std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

inline std::u32string lower(const std::u32string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != U'\u03A3') {
      out += decode(to_lower_full(encode(std::u32string(1, s[i]))));
      continue;
    }
    bool cased_before = false;
    for (std::size_t j = i; j-- > 0;) {
      if (!is_case_ignorable(s[j])) {
        cased_before = is_cased(s[j]);
        break;
      }
    }
    bool cased_after = false;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (!is_case_ignorable(s[j])) {
        cased_after = is_cased(s[j]);
        break;
      }
    }
    out += cased_before && !cased_after ? U'\u03C2' : U'\u03C3';
  }
  return out;
}

// The pieces of s between separators, empty ones dropped.
inline std::vector<std::u32string> pieces(const std::u32string& s) {
  std::vector<std::u32string> out(1);
  for (char32_t c : s) {
    if (is_alphanumeric(c)) {
      out.back() += c;
    } else if (!out.back().empty()) {
      out.emplace_back();
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

inline std::vector<std::string> tokens_ordered(std::string_view text) {
  std::vector<std::string> out;
  for (const std::u32string& p : pieces(lower(decode(text)))) {
    if (p.size() >= 2) out.push_back(encode(p));
  }
  return out;
}

inline std::vector<std::string> tokens_for_and(std::string_view text) {
  std::vector<std::string> out = tokens_ordered(text);
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

inline bool phrase_in_order(std::string_view text,
                            const std::vector<std::string>& phrase) {
  if (phrase.empty()) return false;
  std::size_t p = 0;
  for (const std::string& t : tokens_ordered(text)) {
    if (p < phrase.size() && t == phrase[p]) ++p;
  }
  return p == phrase.size();
}

inline std::string normalize(const std::u32string& s) {
  std::string out;
  for (const std::u32string& p : pieces(s)) {
    if (!out.empty()) out += ' ';
    out += encode(p);
  }
  return out;
}

inline double score(std::string_view candidate, std::string_view query,
                    const std::vector<std::string>& and_tokens,
                    const std::vector<std::string>& ordered_tokens,
                    float latitude, float longitude,
                    const std::optional<NearBias>& near) {
  double score = static_cast<double>(and_tokens.size());
  const std::string q = normalize(lower(decode(query)));
  const std::string c = normalize(lower(decode(candidate)));
  if (!q.empty() && c.find(q) != std::string::npos) score += 10;
  if (phrase_in_order(candidate, ordered_tokens)) score += 5;
  const std::vector<std::string> tokens = tokens_ordered(candidate);
  for (const std::string& t : and_tokens) {
    const auto k =
        static_cast<std::size_t>(std::count(tokens.begin(), tokens.end(), t));
    if (k >= 2)
      score += 0.35 * static_cast<double>(std::min<std::size_t>(k - 1, 4));
  }
  score -= std::min(static_cast<double>(decode(candidate).size()) / 180, 3.0);
  if (near) {
    const double k = 0.017453292519943295;
    const double a = latitude, o = longitude;
    const auto squared = [](double x) { return x * x; };
    const double h = squared(std::sin((a - near->latitude) * k * 0.5)) +
                     std::cos(a * k) * std::cos(near->latitude * k) *
                         squared(std::sin((o - near->longitude) * k * 0.5));
    const double d =
        2 * std::atan2(std::sqrt(h), std::sqrt(std::max(1 - h, 0.0))) * 6371000;
    if (d <= near->radius_m) {
      score += 3;
    } else if (d <= near->radius_m * 3) {
      score += 0.6;
    }
    score += 1 / (d / 1000 + 1);
  }
  return score;
}

// The optimal string alignment distance of `a` and `b`, by the whole table.
inline int edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) {
    for (std::size_t j = 0; j <= b.size(); ++j) {
      if (i == 0 || j == 0) {
        d[i][j] = static_cast<int>(i + j);
        continue;
      }
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The least distance between `key` and a prefix of `text`, every prefix
// tried.
inline int prefix_distance(const std::u32string& key,
                           const std::u32string& text) {
  int best = edit_distance(key, U"");
  for (std::size_t j = 1; j <= text.size(); ++j)
    best = std::min(best, edit_distance(key, text.substr(0, j)));
  return best;
}

// The cost of matching the query token `query` (lower-cased; `complete`
// when it is the token being typed) with the document token `doc`, every
// way of matching tried; negative when none does.
inline double forgiving_cost(const std::string& query, bool complete,
                             const ForgivingOptions& options,
                             const std::string& doc) {
  const bool fold = options.fold_accents;
  const std::string qf = fold ? fold_token(query) : query;
  const std::string df = fold ? fold_token(doc) : doc;
  const std::size_t length = decode(query).size();
  int allowed = 0;
  if (options.max_typos >= 1 && length >= 5) allowed = 1;
  if (options.max_typos >= 2 && length >= 9) allowed = 2;
  const bool needs_fold = fold && (doc != df || query != qf);
  std::vector<double> costs;
  if (doc == query) costs.push_back(0);
  if (complete && doc.starts_with(query)) costs.push_back(kCompletionCost);
  if (fold && df == qf) costs.push_back(kFoldCost);
  if (fold && complete && df.starts_with(qf))
    costs.push_back(kFoldCost + kCompletionCost);
  const int edits = edit_distance(decode(qf), decode(df));
  if (edits >= 1 && edits <= allowed)
    costs.push_back(kTypoCost * edits + (needs_fold ? kFoldCost : 0));
  if (complete && allowed >= 1 && prefix_distance(decode(qf), decode(df)) <= 1)
    costs.push_back(kCompletionCost + kTypoCost + (needs_fold ? kFoldCost : 0));
  return costs.empty() ? -1 : *std::min_element(costs.begin(), costs.end());
}

// Random texts that stress the token rule: ASCII words and punctuation,
// case-ignorable marks, capital sigma in every context, characters whose lower
// case is longer or shorter in UTF-8, non-Latin digits and letters, and
// invalid or truncated UTF-8.
class TextGenerator {
 public:
  explicit TextGenerator(unsigned seed) : rng_(seed) {}

  std::string text(std::size_t max_pieces) {
    static const char* const kPieces[] = {
        "a",
        "B",
        "z",
        "Q",
        "0",
        "7",
        "Main",
        "ST",
        "berlin",
        "Stra\u00DFe",
        " ",
        "  ",
        "-",
        ".",
        ",",
        "'",
        ":",
        "_",
        "^",
        "`",
        "\t",
        "\u03A3",
        "\u03A3",
        "\u0391",
        "\u03BF",
        "\u0301",
        "\u0307",
        "\u02B0",
        "\u0345",
        "\u00AD",
        "\u0130",
        "\u1E9E",
        "\u212A",
        "\u023A",
        "\u2C65",
        "\u0663",
        "\u2160",
        "\u00BD",
        "\u4E2D",
        "\u00E9",
        "\u00C9",
        "\U00010D50",
        "\U0001F600",
        "\u3000",
        "\uFFFD",
        "\xFF",
        "\xC3",
        "\xE2\x82",
        "\xED\xA0\x80",
        "\xF0\x9F",
        "\x80",
        "\xC0\xAF",
    };
    std::string out;
    const std::size_t n =
        std::uniform_int_distribution<std::size_t>(0, max_pieces)(rng_);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
    for (std::size_t i = 0; i < n; ++i) out += kPieces[pick(rng_)];
    return out;
  }

  // Long ASCII runs of lengths around 8, 16 and 32 bytes, split by the ASCII
  // bytes on either side of the alphanumeric ranges and by pieces of text(),
  // so that runs and separators fall on and next to 8- and 16-byte
  // boundaries.
  std::string ascii_heavy_text(std::size_t max_runs) {
    static constexpr std::size_t kRunLengths[] = {1,  2,  7,  8,  9,  15,
                                                  16, 17, 31, 32, 33, 48};
    static constexpr char kAlnum[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr char kSeparators[] = " -.,':/@[`{\x7F\t\x01";
    std::string out(std::uniform_int_distribution<std::size_t>(0, 15)(rng_),
                    ' ');
    const std::size_t n =
        std::uniform_int_distribution<std::size_t>(1, max_runs)(rng_);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t len = kRunLengths[rng_() % std::size(kRunLengths)];
      for (std::size_t k = 0; k < len; ++k)
        out += kAlnum[rng_() % (std::size(kAlnum) - 1)];
      switch (rng_() % 4) {
        case 0:
          out += text(2);
          break;
        case 1:
          out += kSeparators[rng_() % (std::size(kSeparators) - 1)];
          out += kSeparators[rng_() % (std::size(kSeparators) - 1)];
          break;
        default:
          out += kSeparators[rng_() % (std::size(kSeparators) - 1)];
      }
    }
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

}  // namespace routing_store::core_search::reference
