/*
 * Wraps the real FileSystem and, for each kind of call, injects a chosen errno, EINTR failures or
 * short writes. All of its state sits under one mutex. Read, pread and write first ask
 * interrupted(), then every call asks failure() with the path it concerns, and only when both
 * return 0 does it forward to the base class. Calls on a descriptor get their path from paths_,
 * which open() fills. A descriptor opened elsewhere maps to "", which only a rule with an empty
 * path_part matches.
 */
#include "testing/faulty_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varnu_testing {

namespace {

// Call values index the per-kind arrays of size kCalls.
std::size_t index(FaultyFileSystem::Call call) {
  return static_cast<std::size_t>(call);
}

}  // namespace

void FaultyFileSystem::fail(Call call, int errnum, std::string path_part,
                            int after, int times) {
  const std::lock_guard lock(mu_);
  // There is one rule per kind of call, so a new rule replaces the earlier one with its remaining
  // counts.
  rules_[index(call)] = Rule{errnum, std::move(path_part), after, times};
}

void FaultyFileSystem::clear() {
  const std::lock_guard lock(mu_);
  // Counters in calls_ survive, so calls() still reports what happened before the clear.
  rules_ = {};
  // All ones means no cap on the bytes per write.
  write_chunk_ = ~std::size_t{0};
  interrupts_ = 0;
}

void FaultyFileSystem::set_write_chunk(std::size_t bytes) {
  const std::lock_guard lock(mu_);
  write_chunk_ = bytes;
}

void FaultyFileSystem::set_interrupts(int times) {
  const std::lock_guard lock(mu_);
  interrupts_ = times;
}

int FaultyFileSystem::calls(Call call) const {
  const std::lock_guard lock(mu_);
  return calls_[index(call)];
}

int FaultyFileSystem::failure(Call call, const std::string& path) const {
  const std::lock_guard lock(mu_);
  // Every call that reaches here is counted, matched or not. A call turned away with EINTR never
  // gets here and is not counted.
  ++calls_[index(call)];
  Rule& rule = rules_[index(call)];
  // errnum 0 marks no rule. An empty path_part matches every path, because find("") returns 0.
  if (rule.errnum == 0 || path.find(rule.path_part) == std::string::npos)
    return 0;
  // Example with after=2 and times=1: the first two matching calls succeed, the third fails, and
  // every later one succeeds.
  if (rule.after > 0) {
    --rule.after;
    return 0;
  }
  if (rule.times <= 0) return 0;
  --rule.times;
  return rule.errnum;
}

int FaultyFileSystem::interrupted(Call call) const {
  const std::lock_guard lock(mu_);
  // With interrupts_=2, a kind's first two calls get EINTR and the third proceeds and resets the
  // counter, so each retry sequence meets the same two interruptions.
  int& done = interrupted_[index(call)];
  if (done < interrupts_) {
    ++done;
    return EINTR;
  }
  done = 0;
  return 0;
}

std::string FaultyFileSystem::path_of(int fd) const {
  const std::lock_guard lock(mu_);
  const auto it = paths_.find(fd);
  // A descriptor not opened through this object yields "".
  return it == paths_.end() ? std::string() : it->second;
}

int FaultyFileSystem::open(int dir, const char* path, int flags,
                           mode_t mode) const {
  // The comma expression sets errno and returns -1, as the system call would.
  if (const int e = failure(Call::kOpen, path)) return errno = e, -1;
  const int fd = FileSystem::open(dir, path, flags, mode);
  if (fd >= 0) {
    // The directory's path where it is known, so that rules may name it.
    std::string full = path;
    // For a directory descriptor unknown here, the recorded path becomes "/" followed by the name.
    if (dir != AT_FDCWD) full = path_of(dir) + "/" + full;
    // The lock is taken only after path_of has returned, since path_of locks mu_ itself and
    // std::mutex is not recursive.
    const std::lock_guard lock(mu_);
    paths_[fd] = std::move(full);
  }
  return fd;
}

ssize_t FaultyFileSystem::read(int fd, void* buf, std::size_t n) const {
  if (const int e = interrupted(Call::kRead)) return errno = e, -1;
  if (const int e = failure(Call::kRead, path_of(fd))) return errno = e, -1;
  return FileSystem::read(fd, buf, n);
}

ssize_t FaultyFileSystem::pread(int fd, void* buf, std::size_t n,
                                off_t offset) const {
  if (const int e = interrupted(Call::kPread)) return errno = e, -1;
  if (const int e = failure(Call::kPread, path_of(fd))) return errno = e, -1;
  return FileSystem::pread(fd, buf, n, offset);
}

ssize_t FaultyFileSystem::write(int fd, const void* buf, std::size_t n) const {
  if (const int e = interrupted(Call::kWrite)) return errno = e, -1;
  if (const int e = failure(Call::kWrite, path_of(fd))) return errno = e, -1;
  std::size_t chunk;
  {
    const std::lock_guard lock(mu_);
    // The chunk size is copied under the lock, so the lock is not held across the system call.
    chunk = write_chunk_;
  }
  // A capped write returns fewer bytes than asked, so callers must loop to write everything.
  return FileSystem::write(fd, buf, std::min(n, chunk));
}

int FaultyFileSystem::stat(int dir, const char* path, struct stat* st) const {
  std::string full = path;
  // Calls by path match rules against the joined path, built the same way open() builds it.
  if (dir != AT_FDCWD) full = path_of(dir) + "/" + full;
  if (const int e = failure(Call::kStat, full)) return errno = e, -1;
  return FileSystem::stat(dir, path, st);
}

int FaultyFileSystem::fstat(int fd, struct stat* st) const {
  if (const int e = failure(Call::kFstat, path_of(fd))) return errno = e, -1;
  return FileSystem::fstat(fd, st);
}

int FaultyFileSystem::fdatasync(int fd) const {
  if (const int e = failure(Call::kSync, path_of(fd))) return errno = e, -1;
  return FileSystem::fdatasync(fd);
}

int FaultyFileSystem::rename(int dir, const char* from, const char* to) const {
  // Renames are matched on the destination name, not the source.
  std::string full = to;
  if (dir != AT_FDCWD) full = path_of(dir) + "/" + full;
  if (const int e = failure(Call::kRename, full)) return errno = e, -1;
  return FileSystem::rename(dir, from, to);
}

int FaultyFileSystem::unlink(int dir, const char* path) const {
  std::string full = path;
  if (dir != AT_FDCWD) full = path_of(dir) + "/" + full;
  if (const int e = failure(Call::kUnlink, full)) return errno = e, -1;
  return FileSystem::unlink(dir, path);
}

const void* FaultyFileSystem::map(int fd, std::size_t size) const {
  if (const int e = failure(Call::kMap, path_of(fd))) return errno = e, nullptr;
  return FileSystem::map(fd, size);
}

}  // namespace varnu_testing
