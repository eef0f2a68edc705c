#pragma once

// Prometheus's own check of an exposition, for tests of the metrics.

#include <string>

namespace varnu_testing {

// "" when `promtool check metrics` accepts `text`; otherwise what it said.
std::string promtool_check(const std::string& text);

}  // namespace varnu_testing
