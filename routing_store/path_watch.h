#pragma once

// Tells, in one system call, whether what some paths lead to may have
// changed: inotify watches on each path's file or directory and on every
// directory that resolving the path walks through, symbolic links followed.
// A file renamed over, removed, written, cut, or given other permissions or
// times, and a directory or link on the way renamed, removed, replaced or
// given other permissions, each leave an event; events for the other names
// in those directories are passed over.
//
// It only says when to look again: a caller compares what the paths lead to
// (stat) after changed() says so, and arms the watch again first, so that a
// change while it looks is not lost. Where inotify cannot vouch for every
// change (no inotify, a watch refused, a path on a file system whose changes
// made elsewhere it does not see, such as NFS), changed() always says true.
//
// Not thread-safe: one thread at a time, e.g. under its owner's lock.

#include <filesystem>
#include <string>
#include <vector>

namespace routing_store {

class PathWatch final {
 public:
  // A watch over `paths`, unarmed: changed() says true until arm().
  explicit PathWatch(std::vector<std::filesystem::path> paths);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Places the watches afresh along the paths as they resolve now; what
  // happened before is forgotten. Returns whether the watch vouches for
  // every change from now on.
  bool arm();

  // Whether anything that may concern the paths happened since arm(): true
  // from the first such event until the next arm(), and always when the
  // watch does not vouch. Reads the events that arrived since the last call
  // (one read() when none did).
  bool changed();

 private:
  // One watched directory or file: the names in it that lie on a path (for a
  // directory), or none (a path's last component, watched for itself).
  struct Watched {
    int wd;
    std::vector<std::string> names;
  };

  // Watches the resolution of `path`; false when it cannot vouch for it.
  bool watch_path(const std::filesystem::path& path);
  // Adds `mask` for `target` and, when given, `name` as one of its names.
  // Returns the errno of a refusal, else 0.
  int watch(const std::string& target, unsigned mask, const std::string* name);
  bool concerns(int wd, unsigned mask, const char* name) const;

  const std::vector<std::filesystem::path> paths_;
  int fd_ = -1;
  bool vouches_ = false;
  bool changed_ = true;
  std::vector<Watched> watched_;
};

}  // namespace routing_store
