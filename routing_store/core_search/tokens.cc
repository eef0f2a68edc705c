#include "routing_store/core_search/tokens.h"

#include <algorithm>

#include "routing_store/core_search/token_scan.h"

namespace routing_store::core_search {

namespace {

using detail::scan_pieces;

// Per-thread scratch: the lower-cased text and the tokens as views into it.
struct Scratch {
  detail::ScanBuffer buffer;
  std::vector<std::string_view> views;

  void release_if_large() {
    buffer.release_if_large();
    if (views.capacity() > 4096) views = {};
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Lower-cases `text` into s.buffer and leaves its tokens in s.views.
void collect_tokens(std::string_view text, Scratch& s) {
  char* const out = s.buffer.reserve_for(text.size());
  s.views.clear();
  scan_pieces<true>(text, out,
                    [&](std::size_t begin, std::size_t end, std::size_t chars) {
                      if (chars >= 2)
                        s.views.emplace_back(out + begin, end - begin);
                      return true;
                    });
}

}  // namespace

std::vector<std::string> query_tokens_ordered(std::string_view text) {
  Scratch& s = scratch();
  collect_tokens(text, s);
  std::vector<std::string> tokens(s.views.begin(), s.views.end());
  s.release_if_large();
  return tokens;
}

std::vector<std::string> query_tokens_for_and(std::string_view text) {
  Scratch& s = scratch();
  collect_tokens(text, s);
  // string_view compares bytes as unsigned char: code-point order.
  std::sort(s.views.begin(), s.views.end());
  const auto last = std::unique(s.views.begin(), s.views.end());
  std::vector<std::string> tokens(s.views.begin(), last);
  s.release_if_large();
  return tokens;
}

bool phrase_tokens_in_order(std::string_view text,
                            const std::vector<std::string>& phrase_tokens) {
  if (phrase_tokens.empty()) return false;
  Scratch& s = scratch();
  char* const out = s.buffer.reserve_for(text.size());
  std::size_t p = 0;
  scan_pieces<true>(
      text, out, [&](std::size_t begin, std::size_t end, std::size_t chars) {
        if (chars >= 2 &&
            std::string_view(out + begin, end - begin) == phrase_tokens[p])
          ++p;
        return p < phrase_tokens.size();
      });
  s.release_if_large();
  return p == phrase_tokens.size();
}

std::string normalize_token_gaps(std::string_view text) {
  // Without lower-casing the output never exceeds the input: each space
  // stands for at least one separator byte.
  std::string result(text.size() + 1, '\0');
  const std::size_t len = scan_pieces<false>(
      text, result.data(),
      [](std::size_t, std::size_t, std::size_t) { return true; });
  result.resize(len);
  return result;
}

}  // namespace routing_store::core_search
