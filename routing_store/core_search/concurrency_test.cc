/*
 * Scores 200 generated texts, lists their ordered tokens and checks their in-order flags on one
 * thread, then has four threads recompute all three for every text five times each. Each thread
 * counts its own disagreements, and the test passes only when all four counts are zero. Results
 * must match exactly, so any state leaking between calls or threads shows up as a mismatch.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "routing_store/core_search/reference_for_test.h"
#include "routing_store/core_search/scoring.h"
#include "routing_store/core_search/tokens.h"

namespace routing_store::core_search {
namespace {

// The token functions and the scorer keep per-thread scratch buffers; calls
// on many threads at once must give the single-threaded results.
TEST(CoreSearchConcurrencyTest, ThreadsAgreeWithSingleThreadedResults) {
  reference::TextGenerator gen(5);
  const std::string query = "Main St. Stra\u00DFe \u039F\u0394\u039F\u03A3";
  const auto and_tokens = query_tokens_for_and(query);
  const auto ordered_tokens = query_tokens_ordered(query);
  const NearBias near{52.5, 13.4, 1000};
  std::vector<std::string> texts;
  // Every 50th text (i = 0, 50, 100, 150) is generated at length 3000 instead of 30, so long and
  // short inputs alternate between calls.
  for (int i = 0; i < 200; ++i)
    texts.push_back(gen.text(i % 50 == 0 ? 3000 : 30) + query);
  std::vector<double> scores;
  std::vector<std::vector<std::string>> tokens;
  std::vector<bool> in_order;
  for (const std::string& t : texts) {
    scores.push_back(score_token_and_candidate(
        t, query, and_tokens, ordered_tokens, 52.51f, 13.41f, near));
    tokens.push_back(query_tokens_ordered(t));
    in_order.push_back(phrase_tokens_in_order(t, ordered_tokens));
  }

  // One counter per thread: each thread writes only mismatches[k], so no locking is needed.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    // Only k is captured by value; the shared vectors are read by reference and never written
    // during the threaded phase.
    threads.emplace_back([&, k] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const double s =
              score_token_and_candidate(texts[i], query, and_tokens,
                                        ordered_tokens, 52.51f, 13.41f, near);
          // Scores are compared with != on doubles, so even a last-bit difference counts as a
          // mismatch.
          if (s != scores[i] || query_tokens_ordered(texts[i]) != tokens[i] ||
              phrase_tokens_in_order(texts[i], ordered_tokens) != in_order[i]) {
            ++mismatches[k];
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace routing_store::core_search
