#pragma once

// Internal: the constants and focus terms of the candidate score, shared by
// the exact scorer and the forgiving one, which must agree to the bit.

#include <cstddef>

namespace routing_store::core_search::detail {

inline constexpr double kWholeQueryBonus = 10;
inline constexpr double kInOrderBonus = 5;
inline constexpr double kRepeatWeight = 0.35;
inline constexpr std::size_t kRepeatCap = 4;
inline constexpr double kLengthDivisor = 180;
inline constexpr double kLengthPenaltyCap = 3;
inline constexpr double kInsideRadiusBonus = 3;
inline constexpr double kNearBandFactor = 3;
inline constexpr double kNearBandBonus = 0.6;
inline constexpr double kDistanceUnitM = 1000;

// The focus terms added to `score` for a candidate at distance d from a
// focus of radius r.
inline double add_focus_terms(double score, double d, double r) {
  if (d <= r) {
    score += kInsideRadiusBonus;
  } else if (d <= r * kNearBandFactor) {
    score += kNearBandBonus;
  }
  return score + 1 / (d / kDistanceUnitM + 1);
}

}  // namespace routing_store::core_search::detail
