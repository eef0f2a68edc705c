#include "routing_store/core_search/scoring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "routing_store/core_search/token_scan.h"

namespace routing_store::core_search {

namespace {

constexpr double kWholeQueryBonus = 10;
constexpr double kInOrderBonus = 5;
constexpr double kRepeatWeight = 0.35;
constexpr std::size_t kRepeatCap = 4;
constexpr double kLengthDivisor = 180;
constexpr double kLengthPenaltyCap = 3;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kEarthRadiusM = 6371000;
constexpr double kInsideRadiusBonus = 3;
constexpr double kNearBandFactor = 3;
constexpr double kNearBandBonus = 0.6;
constexpr double kDistanceUnitM = 1000;

struct Scratch {
  detail::ScanBuffer query;
  detail::ScanBuffer candidate;
  std::vector<std::string_view> tokens;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

bool contains(std::string_view haystack, std::string_view needle) {
  // A short needle is found fastest by the plain search; glibc's memmem keeps
  // long ones linear in the worst case.
  if (needle.size() <= 32)
    return haystack.find(needle) != std::string_view::npos;
  return ::memmem(haystack.data(), haystack.size(), needle.data(),
                  needle.size()) != nullptr;
}

}  // namespace

double great_circle_distance_m(double latitude, double longitude,
                               double focus_latitude, double focus_longitude) {
  const double a = latitude;
  const double o = longitude;
  const double A = focus_latitude;
  const double O = focus_longitude;
  const double k = kDegreesToRadians;
  const double s_lat = std::sin((a - A) * k * 0.5);
  const double s_lon = std::sin((o - O) * k * 0.5);
  const double h =
      s_lat * s_lat + std::cos(a * k) * std::cos(A * k) * (s_lon * s_lon);
  const double c =
      2 * std::atan2(std::sqrt(h), std::sqrt(std::max(1 - h, 0.0)));
  return c * kEarthRadiusM;
}

double score_token_and_candidate(std::string_view candidate_text,
                                 std::string_view query_text,
                                 const std::vector<std::string>& and_tokens,
                                 const std::vector<std::string>& ordered_tokens,
                                 float latitude, float longitude,
                                 const std::optional<NearBias>& near) {
  Scratch& s = scratch();
  const auto ignore = [](std::size_t, std::size_t, std::size_t) {
    return true;
  };

  // Q and C: lower-cased, separators reduced to single spaces. The runs of C
  // with two or more scalar values are the candidate's tokens.
  char* const q = s.query.reserve_for(query_text.size());
  const std::size_t q_len = detail::scan_pieces<true>(query_text, q, ignore);
  char* const c = s.candidate.reserve_for(candidate_text.size());
  s.tokens.clear();
  std::size_t scalar_count = 0;
  const std::size_t c_len = detail::scan_pieces<true>(
      candidate_text, c,
      [&](std::size_t begin, std::size_t end, std::size_t chars) {
        if (chars >= 2) s.tokens.emplace_back(c + begin, end - begin);
        return true;
      },
      &scalar_count);

  double score = static_cast<double>(and_tokens.size());

  if (q_len != 0 &&
      contains(std::string_view(c, c_len), std::string_view(q, q_len))) {
    score += kWholeQueryBonus;
  }

  if (!ordered_tokens.empty()) {
    std::size_t p = 0;
    for (const std::string_view token : s.tokens) {
      if (token == ordered_tokens[p] && ++p == ordered_tokens.size()) break;
    }
    if (p == ordered_tokens.size()) score += kInOrderBonus;
  }

  for (const std::string& t : and_tokens) {
    std::size_t k = 0;
    for (const std::string_view token : s.tokens) k += token == t;
    if (k >= 2)
      score += kRepeatWeight * static_cast<double>(std::min(k - 1, kRepeatCap));
  }

  const double n = static_cast<double>(scalar_count);
  score -= std::min(n / kLengthDivisor, kLengthPenaltyCap);

  if (near) {
    const double d = great_circle_distance_m(latitude, longitude,
                                             near->latitude, near->longitude);
    const double r = near->radius_m;
    if (d <= r) {
      score += kInsideRadiusBonus;
    } else if (d <= r * kNearBandFactor) {
      score += kNearBandBonus;
    }
    score += 1 / (d / kDistanceUnitM + 1);
  }

  s.query.release_if_large();
  s.candidate.release_if_large();
  if (s.tokens.capacity() > 4096) s.tokens = {};
  return score;
}

}  // namespace routing_store::core_search
