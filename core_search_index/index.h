#pragma once

// An opened index: everything that belongs to one core-search index, owned
// in one place and shared read-only by the calls that search it. It holds its
// docs and text files open (and mapped), its bucket directory open, and makes
// on first use what belongs to it alone: the document figures that bound a
// search's candidates, and the term dictionary of forgiving searches.
//
// A file that cannot be opened keeps its error, which the first search that
// needs the file returns, so that a search meets the same errors, at the same
// point, as one that opened every file by path. Bucket files are opened by
// name in the open directory on each lookup, and a missing bucket index file
// is built there.
//
// IndexSwitch (below) is the index in force behind a set of paths: it opens a
// new Index when the files behind the paths change, and a call keeps the
// Index it began with until it answers, so that it never mixes two indexes.
//
// Every file operation goes through the FileSystem the index is opened with,
// which must outlive it. Thread-safe.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core_search_index/core_search_runtime.h"
#include "core_search_index/doc_figures.h"
#include "core_search_index/doc_importance.h"
#include "core_search_index/term_dictionary.h"
#include "routing_store/error.h"
#include "routing_store/file.h"
#include "routing_store/geo/point_index.h"
#include "routing_store/path_watch.h"

namespace core_search_index {

class Index final {
 public:
  // Opens the index whose files `paths` names. Never fails (see above).
  static std::shared_ptr<const Index> open(
      const CoreSearchRuntime& paths,
      const routing_store::FileSystem& fs = routing_store::FileSystem::real());

  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index();

  const CoreSearchRuntime& paths() const { return paths_; }
  const routing_store::Directory& buckets() const { return buckets_; }
  // The bucket files mapped, for reading many terms' postings.
  const BucketMaps& bucket_maps() const { return bucket_maps_; }

  // The docs and text files, or the error of opening them.
  routing_store::Result<const routing_store::File*> docs() const;
  routing_store::Result<const routing_store::File*> text() const;
  // Their mappings; null when a file is not mapped (then it is read).
  const routing_store::FileMapping* docs_map() const { return docs_map_.get(); }
  const routing_store::FileMapping* text_map() const { return text_map_.get(); }

  // The figures of every document. Until they are made, the first call
  // starts making them on a thread of its own and every call returns null;
  // with FiguresMaking::kNow the call makes them (or waits for them). Null
  // also when the files are not both mapped or the index is too large to
  // keep figures of.
  std::shared_ptr<const DocFigures> figures(
      FiguresMaking making = FiguresMaking::kInBackground) const;

  // The term dictionary, made on the first call: loaded from the term file
  // when it matches the bucket files, else built from them. Later calls share
  // it; while it is made they wait. A failed build is not kept: the next call
  // tries again. Errors: those of TermDictionary::build.
  routing_store::Result<std::shared_ptr<const TermDictionary>> terms() const;
  // The term dictionary when it is made already, else null, at once (not
  // waiting for a call that is making it).
  std::shared_ptr<const TermDictionary> terms_if_made() const;

  // The spatial index of the documents' positions (place_index.h), made on
  // the first call: loaded from the place index file when it belongs to the
  // docs file, else built from the docs file (a file that does not belong is
  // logged at WARN with the reason, and passed over). Later calls share it;
  // while it is made they wait; a failure is not kept. Errors: those of the
  // docs file.
  routing_store::Result<std::shared_ptr<const routing_store::geo::PointIndex>>
  places() const;
  // True iff places() has its index in memory: it then answers at once.
  // Never waits.
  bool places_ready() const {
    return places_ready_.load(std::memory_order_acquire);
  }

  // The importance of the documents, loaded on the first call from the
  // importance file when it belongs to the docs file; null without one (or
  // without a docs file).
  const DocImportance* importance() const;
  // True once importance() has returned: later calls read no file.
  bool importance_known() const {
    return importance_known_.load(std::memory_order_acquire);
  }

  // True while the paths still lead to the files this index opened: the same
  // docs and text files (device, inode, size, modification and change times)
  // and the same bucket directory (device, inode), or the same failure to
  // find them. Costs three stat calls.
  bool is_current() const;

 private:
  // What a path led to when the index was opened.
  struct Identity {
    int error = 0;  // errno of the failed stat, else 0
    struct stat st = {};
  };
  struct FiguresSlot;

  Index(const CoreSearchRuntime& paths, const routing_store::FileSystem& fs);

  // The identities of the three paths now.
  void identify(Identity (&out)[3]) const;
  static bool same(const Identity& a, const Identity& b, bool whole);

  const CoreSearchRuntime paths_;
  const routing_store::FileSystem& fs_;
  routing_store::Directory buckets_;
  BucketMaps bucket_maps_{buckets_};
  routing_store::Result<routing_store::File> docs_;
  routing_store::Result<routing_store::File> text_;
  std::shared_ptr<const routing_store::FileMapping> docs_map_;
  std::shared_ptr<const routing_store::FileMapping> text_map_;
  Identity identity_[3];  // docs, text, bucket directory

  const std::shared_ptr<FiguresSlot> figures_;
  mutable std::once_flag importance_once_;
  mutable std::optional<DocImportance> importance_;
  mutable std::atomic<bool> importance_known_{false};
  mutable std::mutex places_mu_;
  mutable std::shared_ptr<const routing_store::geo::PointIndex> places_;
  mutable std::atomic<bool> places_ready_{false};
  mutable std::mutex terms_mu_;
  mutable std::shared_ptr<const TermDictionary> terms_;
};

// The index in force behind the paths of a runtime. Thread-safe.
class IndexSwitch final {
 public:
  explicit IndexSwitch(
      CoreSearchRuntime paths,
      const routing_store::FileSystem& fs = routing_store::FileSystem::real());
  IndexSwitch(const IndexSwitch&) = delete;
  IndexSwitch& operator=(const IndexSwitch&) = delete;

  // The index for a call to search, from its first read to its answer: the
  // one in force while its paths still lead to its files, else one opened
  // anew (once, however many calls notice the change together). The old one
  // is closed when the last call holding it lets it go. Whether the paths
  // still lead to its files is asked of an inotify watch over them (one
  // read() of its descriptor), and of the files themselves (three stat
  // calls) only after the watch saw something that may concern them, or
  // always where it cannot vouch for every change (see PathWatch). Calls
  // that one read of a connection brought in ask the watch once for all of
  // them (see routing_store::InputBatch).
  std::shared_ptr<const Index> current() const;

 private:
  const CoreSearchRuntime paths_;
  const routing_store::FileSystem& fs_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Index> index_;  // null before the first call
  // Over the three paths, on the real file system: while it has seen
  // nothing that concerns them, the index in force is current without a
  // stat call. Dropped for good when it cannot vouch for every change.
  mutable std::optional<routing_store::PathWatch> watch_;
  // The input batch in which the watch last vouched for index_ (see
  // routing_store::InputBatch); 0: none.
  mutable uint64_t checked_in_ = 0;
};

}  // namespace core_search_index
