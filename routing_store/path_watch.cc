#include "routing_store/path_watch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

namespace routing_store {

namespace {

namespace fs = std::filesystem;

// A directory on a path: its entries come, go or change, or it goes
// itself. Not the writes to its files, which would wake the watch for every
// write to a busy directory such as /tmp: the path's own file is watched
// for itself (see kEntryWrites).
constexpr unsigned kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;
// Writes to a directory's files, asked of the directory only for a path's
// own file that cannot be watched for itself.
constexpr unsigned kEntryWrites = IN_MODIFY;
// A path's own file or directory: written, cut, given other permissions or
// times, removed or renamed.
constexpr unsigned kSelfMask =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Events that concern whatever carries them.
constexpr unsigned kAlwaysConcerns =
    IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;

// As many links as the kernel follows in one resolution.
constexpr int kMaxLinks = 40;

// File systems on which every change, made by this machine, is seen by
// inotify. On others (NFS, SMB, FUSE, ...) another machine may change a
// file unseen.
bool seen_by_inotify(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2FC12FC1:  // ZFS
      return true;
    default:
      return false;
  }
}

std::string join(const std::string& dir, const std::string& name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  if (dir != "/") out.append(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

// The components of `path` after its root, "." left out.
std::deque<std::string> components(const fs::path& path) {
  std::deque<std::string> out;
  for (const fs::path& part : path.relative_path()) {
    std::string s = part.string();
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

PathWatch::PathWatch(std::vector<fs::path> paths) : paths_(std::move(paths)) {}

PathWatch::~PathWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool PathWatch::arm() {
  // A fresh descriptor: nothing of the old watches is left to read.
  if (fd_ >= 0) ::close(fd_);
  watched_.clear();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  vouches_ = fd_ >= 0 && std::all_of(paths_.begin(), paths_.end(),
                                     [this](const fs::path& path) {
                                       return watch_path(path);
                                     });
  if (!vouches_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    watched_.clear();
  }
  changed_ = !vouches_;
  return vouches_;
}

bool PathWatch::changed() {
  if (changed_) return true;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) return changed_ = true;
    for (ssize_t at = 0;
         at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buf + at, sizeof event);
      const char* name = buf + at + sizeof event;
      if (concerns(event.wd, event.mask, event.len != 0 ? name : nullptr))
        return changed_ = true;
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

bool PathWatch::concerns(int wd, unsigned mask, const char* name) const {
  if ((mask & kAlwaysConcerns) != 0) return true;
  const auto it = std::find_if(watched_.begin(), watched_.end(),
                               [wd](const Watched& w) { return w.wd == wd; });
  if (it == watched_.end() || name == nullptr) return true;
  return std::find(it->names.begin(), it->names.end(), name) != it->names.end();
}

int PathWatch::watch(const std::string& target, unsigned mask,
                     const std::string* name) {
  const int wd = ::inotify_add_watch(fd_, target.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) return errno;
  auto it = std::find_if(watched_.begin(), watched_.end(),
                         [wd](const Watched& w) { return w.wd == wd; });
  if (it == watched_.end()) {
    if (!seen_by_inotify(target)) return EXDEV;
    watched_.push_back({wd, {}});
    it = watched_.end() - 1;
  }
  if (name != nullptr &&
      std::find(it->names.begin(), it->names.end(), *name) == it->names.end())
    it->names.push_back(*name);
  return 0;
}

bool PathWatch::watch_path(const fs::path& path) {
  std::deque<std::string> rest = components(path);
  std::string dir = path.is_absolute() ? "/" : ".";
  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    // Every directory the resolution passes through is watched for the name
    // it looks up there; ".." leads to the parent, which a rename of `dir`
    // (an event of its own) would change.
    if (watch(dir, kDirMask, name == ".." ? nullptr : &name) != 0) return false;
    const std::string next = join(dir, name);
    struct stat st;
    // Missing, or not to be searched: the watch on `dir` sees the name or
    // the directory's permissions change.
    if (::lstat(next.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
      // A link changes only by being replaced, an event in `dir`; its target
      // is resolved in turn.
      if (++links > kMaxLinks) return true;
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return true;
      target.resize(static_cast<std::size_t>(n));
      const fs::path to(target);
      std::deque<std::string> more = components(to);
      rest.insert(rest.begin(), more.begin(), more.end());
      if (to.is_absolute()) dir.assign(1, '/');
      continue;
    }
    if (rest.empty()) {
      // The path's own file or directory. One that cannot be watched for
      // itself (no read permission) is still seen through `dir`: writes,
      // attributes and renames of its name there.
      const int refused = watch(next, kSelfMask, nullptr);
      if (refused == EACCES) return watch(dir, kEntryWrites, &name) == 0;
      return refused == 0;
    }
    // Not a directory: resolution stops here until the name is replaced.
    if (!S_ISDIR(st.st_mode)) return true;
    dir = next;
  }
  return watch(dir, kDirMask, nullptr) == 0;
}

}  // namespace routing_store
