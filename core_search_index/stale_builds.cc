/*
 * Scans a bucket directory for temporary index files left by unfinished builds and deletes the
 * stale ones. Each entry's file name goes through owner_of, which accepts only the exact shape of
 * bucket number, temporary-file infix and three dash-separated numbers, and returns the owning
 * process number. A matching regular file is removed when it is older than the maximum age, or
 * older than the minimum age while its process no longer exists. Directory and per-file errors end
 * the scan or skip the file; they are never reported.
 */
#include "core_search_index/stale_builds.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "routing_store/file.h"

namespace core_search_index {

namespace {

namespace fs = std::filesystem;

// Consumes a non-empty run of digits of `base` from `s`; returns false when
// there is none or it overflows.
template <typename T>
bool take_number(std::string_view& s, int base, T& out) {
  // from_chars stops at the first character that is not a digit of `base` and reports
  // result_out_of_range on overflow; e.g. "1f-0" in base 16 yields 31 and leaves "-0".
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), out, base);
  // Every failure returns before the prefix is removed, so a failed parse never consumes input.
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The process number in a temporary index file's name, or -1 when the name
// is not one.
pid_t owner_of(std::string_view name) {
  // The size check keeps the three digit reads below inside the view; e.g. "07.idx…" passes it but
  // fails on the '.' in the third place.
  if (!take(name, "core-search-lexical-b") || name.size() < 3) return -1;
  for (int i = 0; i < 3; ++i)
    if (name[i] < '0' || name[i] > '9') return -1;
  name.remove_prefix(3);
  // The infix must follow ".idx" directly, so a finished "core-search-lexical-bNNN.idx" with
  // nothing after it is rejected here.
  if (!take(name, ".idx") || !take(name, routing_store::TempFile::kInfix))
    return -1;
  long pid = 0;
  unsigned long long salt = 0, n = 0;
  // Zero and negative numbers are rejected because kill with them targets process groups rather
  // than one process; the salt and counter are parsed only to check the name's shape, and the
  // final empty check rejects trailing text such as ".bak".
  if (!take_number(name, 10, pid) || pid <= 0 || !take(name, "-") ||
      !take_number(name, 16, salt) || !take(name, "-") ||
      !take_number(name, 16, n) || !name.empty())
    return -1;
  return static_cast<pid_t>(pid);
}

// Signal 0 only tests for existence; ESRCH means no such process, while EPERM (a process that
// exists but may not be signalled) counts as still running.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::size_t remove_stale_index_builds(const fs::path& bucket_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // The error_code overloads keep exceptions out of the scan; a directory that cannot be opened
  // gives zero removals.
  fs::directory_iterator it(bucket_dir, ec);
  if (ec) return 0;
  // One clock reading serves the whole scan, so every age is measured from the same instant.
  const auto now = fs::file_time_type::clock::now();
  // increment(ec) reports failure through ec, and the check at the top of the next pass ends the
  // scan with the removals counted so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const pid_t pid = owner_of(it->path().filename().native());
    if (pid < 0) continue;
    std::error_code stat_ec;
    const auto modified = fs::last_write_time(it->path(), stat_ec);
    // A matching name on a directory or other non-regular entry is left alone.
    if (stat_ec || !it->is_regular_file(stat_ec)) continue;
    const auto age = now - modified;
    // process_gone is asked only past the minimum age, so a young file survives even with a dead
    // owner; e.g. 120 s with the process gone is stale, 5 s is not, and 7300 s is stale
    // regardless.
    const bool stale = age > kStaleBuildMaxAge ||
                       (age > kStaleBuildMinAge && process_gone(pid));
    if (stale && fs::remove(it->path(), stat_ec)) ++removed;
  }
  return removed;
}

}  // namespace core_search_index
