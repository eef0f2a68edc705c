#pragma once

// Temporary bucket-index files left behind by builds that never finished (a
// process killed while building): "core-search-lexical-bNNN.idx.tmp-<pid>-
// <salt>-<n>" in the bucket directory. A finished or failed build renames or
// removes its file, so such a file is stale once its process is gone; one
// whose process still runs is a build in progress and is left alone, unless it
// is far older than any build takes (the number may belong to a process of
// another PID namespace sharing the directory).

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace core_search_index {

// A file whose process is gone is removed once it is this old, so that a
// build that has just created its file elsewhere is not raced.
inline constexpr std::chrono::seconds kStaleBuildMinAge{60};
// Any temporary index file older than this is removed.
inline constexpr std::chrono::seconds kStaleBuildMaxAge{3600};

// Removes the stale temporary index files of `bucket_dir` and returns how many
// went. Only names of exactly the pattern above are considered; errors (an
// unreadable directory, a file removed meanwhile) are skipped silently.
std::size_t remove_stale_index_builds(const std::filesystem::path& bucket_dir);

}  // namespace core_search_index
