#include "core_search_index/index.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "core_search_index/doc_file.h"
#include "core_search_index/place_index.h"
#include "routing_store/input_batch.h"
#include "routing_store/log.h"

namespace core_search_index {

using routing_store::Directory;
using routing_store::Error;
using routing_store::File;
using routing_store::FileMapping;
using routing_store::FileSystem;
using routing_store::Result;

namespace {

// Opening is tried again when the paths were switched while the files were
// being opened, so that the files of one index are opened together.
constexpr int kOpenAttempts = 3;

}  // namespace

// The document figures of one index: made once, on a thread of their own,
// which holds the slot and the mappings (not the index) while it works.
struct Index::FiguresSlot {
  std::mutex mu;
  std::condition_variable made;
  bool started = false;
  bool done = false;
  std::shared_ptr<const DocFigures> figures;
};

Index::Index(const CoreSearchRuntime& paths, const FileSystem& fs)
    : paths_(paths),
      fs_(fs),
      buckets_(Directory::open(paths.bucket_dir(), fs)),
      docs_(File::open_read(paths.docs_path(), fs)),
      text_(File::open_read(paths.text_path(), fs)),
      figures_(std::make_shared<FiguresSlot>()) {
  if (docs_.ok()) docs_map_ = docs_.value().map();
  if (text_.ok()) text_map_ = text_.value().map();
  // Each identity as the open file or directory has it; a path that could
  // not be opened as the path has it now.
  const auto of_fd = [this](int fd, Identity& id) {
    if (fs_.fstat(fd, &id.st) != 0) id.error = errno;
  };
  Identity now[3];
  identify(now);
  identity_[0] = now[0];
  identity_[1] = now[1];
  identity_[2] = now[2];
  if (docs_.ok()) of_fd(docs_.value().fd(), identity_[0]);
  if (text_.ok()) of_fd(text_.value().fd(), identity_[1]);
  if (buckets_.fd() >= 0) of_fd(buckets_.fd(), identity_[2]);
}

Index::~Index() = default;

std::shared_ptr<const Index> Index::open(const CoreSearchRuntime& paths,
                                         const FileSystem& fs) {
  std::shared_ptr<const Index> index;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    index.reset(new Index(paths, fs));
    if (index->is_current()) break;
  }
  return index;
}

void Index::identify(Identity (&out)[3]) const {
  const std::filesystem::path* const paths[3] = {
      &paths_.docs_path(), &paths_.text_path(), &paths_.bucket_dir()};
  for (int i = 0; i < 3; ++i) {
    out[i] = {};
    if (fs_.stat(AT_FDCWD, paths[i]->c_str(), &out[i].st) != 0)
      out[i].error = errno;
  }
}

bool Index::same(const Identity& a, const Identity& b, bool whole) {
  if (a.error != 0 || b.error != 0) return a.error == b.error;
  const struct stat &x = a.st, &y = b.st;
  if (x.st_dev != y.st_dev || x.st_ino != y.st_ino) return false;
  // A directory's times change with every index file a search builds in it.
  if (!whole) return true;
  return x.st_size == y.st_size && x.st_mtim.tv_sec == y.st_mtim.tv_sec &&
         x.st_mtim.tv_nsec == y.st_mtim.tv_nsec &&
         x.st_ctim.tv_sec == y.st_ctim.tv_sec &&
         x.st_ctim.tv_nsec == y.st_ctim.tv_nsec;
}

bool Index::is_current() const {
  Identity now[3];
  identify(now);
  return same(now[0], identity_[0], true) && same(now[1], identity_[1], true) &&
         same(now[2], identity_[2], false);
}

Result<const File*> Index::docs() const {
  if (!docs_.ok()) return docs_.error();
  return &docs_.value();
}

Result<const File*> Index::text() const {
  if (!text_.ok()) return text_.error();
  return &text_.value();
}

std::shared_ptr<const DocFigures> Index::figures(FiguresMaking making) const {
  if (docs_map_ == nullptr || text_map_ == nullptr ||
      docs_map_->size() / kDocRecordSize > kMaxFiguresDocs)
    return nullptr;
  FiguresSlot& slot = *figures_;
  std::unique_lock lock(slot.mu);
  if (!slot.started) {
    slot.started = true;
    // The thread holds its own copies of these while it runs.
    const auto make = [](const std::shared_ptr<FiguresSlot>& to,
                         const std::shared_ptr<const FileMapping>& docs,
                         const std::shared_ptr<const FileMapping>& text) {
      auto figures = std::make_shared<const DocFigures>(*docs, *text);
      {
        const std::lock_guard made_lock(to->mu);
        to->figures = std::move(figures);
        to->done = true;
      }
      to->made.notify_all();
    };
    if (making == FiguresMaking::kNow) {
      lock.unlock();
      make(figures_, docs_map_, text_map_);
      lock.lock();
    } else {
      try {
        std::thread(make, figures_, docs_map_, text_map_).detach();
      } catch (const std::system_error&) {
        slot.started = false;  // no thread now: a later search tries again
      }
      return nullptr;
    }
  }
  if (making == FiguresMaking::kNow)
    slot.made.wait(lock, [&slot] { return slot.done; });
  return slot.figures;
}

Result<std::shared_ptr<const TermDictionary>> Index::terms() const {
  const std::lock_guard lock(terms_mu_);
  if (terms_ == nullptr) {
    if (std::optional<TermDictionary> loaded = TermDictionary::load(buckets_)) {
      terms_ =
          std::make_shared<const TermDictionary>(std::move(loaded).value());
      return terms_;
    }
    Result<TermDictionary> built = TermDictionary::build(buckets_);
    if (!built.ok()) return std::move(built).error();
    terms_ = std::make_shared<const TermDictionary>(std::move(built).value());
  }
  return terms_;
}

std::shared_ptr<const TermDictionary> Index::terms_if_made() const {
  const std::unique_lock lock(terms_mu_, std::try_to_lock);
  return lock.owns_lock() ? terms_ : nullptr;
}

Result<std::shared_ptr<const routing_store::geo::PointIndex>> Index::places()
    const {
  const std::lock_guard lock(places_mu_);
  if (places_ != nullptr) return places_;
  if (!docs_.ok()) return docs_.error();
  const File& docs = docs_.value();
  Result<uint64_t> size = docs.size();
  if (!size.ok()) return std::move(size).error();
  const uint64_t doc_count = size.value() / kDocRecordSize;
  auto loaded = load_place_index_file(buckets_, docs, doc_count);
  if (loaded.ok() && loaded.value()) {
    places_ = std::make_shared<const routing_store::geo::PointIndex>(
        std::move(*loaded.value()));
    places_ready_.store(true, std::memory_order_release);
    return places_;
  }
  if (!loaded.ok()) {
    routing_store::log(routing_store::LogLevel::kWarn, "core_search_index",
                       "Place index file not used; building the index",
                       {{"reason", loaded.error().message()}});
  }
  auto built = build_place_index(docs, doc_count);
  if (!built.ok()) return std::move(built).error();
  places_ = std::make_shared<const routing_store::geo::PointIndex>(
      std::move(built).value());
  places_ready_.store(true, std::memory_order_release);
  return places_;
}

const DocImportance* Index::importance() const {
  std::call_once(importance_once_, [this] {
    if (docs_.ok()) {
      if (Result<uint64_t> size = docs_.value().size(); size.ok())
        importance_ = DocImportance::load(buckets_, docs_.value(),
                                          size.value() / kDocRecordSize);
    }
    importance_known_.store(true, std::memory_order_release);
  });
  return importance_ ? &*importance_ : nullptr;
}

IndexSwitch::IndexSwitch(CoreSearchRuntime paths, const FileSystem& fs)
    : paths_(std::move(paths)), fs_(fs) {
  // Another file system's changes are its own, unseen by inotify.
  if (&fs_ == &FileSystem::real())
    watch_.emplace(std::vector<std::filesystem::path>{
        paths_.docs_path(), paths_.text_path(), paths_.bucket_dir()});
}

std::shared_ptr<const Index> IndexSwitch::current() const {
  std::shared_ptr<const Index> index;
  {
    const std::lock_guard lock(mu_);
    if (watch_) {
      // Checked since the read that brought this call in.
      const uint64_t batch = routing_store::InputBatch::serial();
      if (index_ != nullptr && batch != 0 && batch == checked_in_)
        return index_;
      if (index_ != nullptr && !watch_->changed()) {
        checked_in_ = batch;
        return index_;
      }
      // Armed before the paths are looked at, so that a change while they
      // are is seen by the next call.
      if (watch_->arm()) {
        if (index_ == nullptr || !index_->is_current())
          index_ = Index::open(paths_, fs_);
        checked_in_ = batch;
        return index_;
      }
      watch_.reset();
    }
    index = index_;
  }
  if (index != nullptr && index->is_current()) return index;
  const std::lock_guard lock(mu_);
  // Another call may have opened the new one meanwhile.
  if (index_ != index && index_ != nullptr && index_->is_current())
    return index_;
  index_ = Index::open(paths_, fs_);
  return index_;
}

}  // namespace core_search_index
