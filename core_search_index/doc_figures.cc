#include "core_search_index/doc_figures.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "core_search_index/doc_file.h"

namespace core_search_index {

namespace {

namespace cs = routing_store::core_search;
using routing_store::FileMapping;

// Figures are kept for indexes of up to this many documents (128 MiB).
constexpr std::size_t kMaxDocs = std::size_t{1} << 26;
// Indexes whose figures are kept at once; the least recently used goes first.
constexpr std::size_t kKeptIndexes = 4;

}  // namespace

DocFigures::DocFigures(const FileMapping& docs, const FileMapping& text)
    : packed_(docs.size() / kDocRecordSize, kUnknown) {
  const auto* const texts = reinterpret_cast<const char*>(text.data());
  for (std::size_t doc = 0; doc < packed_.size(); ++doc) {
    const DocRecord record =
        decode_doc_record(docs.data() + doc * kDocRecordSize);
    if (uint64_t{record.text_offset} + record.text_length > text.size())
      continue;
    packed_[doc] =
        pack(cs::text_figures(std::string_view(texts + record.text_offset,
                                               record.text_length))
                 .scored());
  }
}

namespace {

struct Entry {
  std::weak_ptr<const FileMapping> docs;
  std::weak_ptr<const FileMapping> text;
  std::shared_ptr<const DocFigures> figures;  // null while being made
};

// Never destroyed: a thread that makes figures may outlive main().
struct Registry {
  std::mutex mutex;
  std::condition_variable made;
  std::list<Entry> entries;  // most recently used first
};

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

bool is_for(const Entry& e, const std::shared_ptr<const FileMapping>& docs,
            const std::shared_ptr<const FileMapping>& text) {
  return e.docs.lock() == docs && e.text.lock() == text;
}

// Makes the figures and hands them to the entry of the two mappings, if it
// is still there.
void make(const std::shared_ptr<const FileMapping>& docs,
          const std::shared_ptr<const FileMapping>& text) {
  auto figures = std::make_shared<const DocFigures>(*docs, *text);
  Registry& r = registry();
  {
    const std::lock_guard lock(r.mutex);
    for (Entry& e : r.entries) {
      if (is_for(e, docs, text)) e.figures = std::move(figures);
    }
  }
  r.made.notify_all();
}

}  // namespace

std::shared_ptr<const DocFigures> shared_doc_figures(
    const std::shared_ptr<const FileMapping>& docs,
    const std::shared_ptr<const FileMapping>& text, FiguresMaking making) {
  if (docs == nullptr || text == nullptr ||
      docs->size() / kDocRecordSize > kMaxDocs)
    return nullptr;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  std::erase_if(r.entries, [](const Entry& e) {
    return e.docs.expired() || e.text.expired();
  });
  const auto find = [&] {
    return std::find_if(r.entries.begin(), r.entries.end(),
                        [&](const Entry& e) { return is_for(e, docs, text); });
  };
  if (auto it = find(); it != r.entries.end()) {
    r.entries.splice(r.entries.begin(), r.entries, it);
  } else {
    r.entries.push_front(Entry{docs, text, nullptr});
    if (r.entries.size() > kKeptIndexes) r.entries.pop_back();
    if (making == FiguresMaking::kNow) {
      lock.unlock();
      make(docs, text);
      lock.lock();
    } else {
      try {
        std::thread(make, docs, text).detach();
      } catch (const std::system_error&) {
        r.entries.pop_front();  // no thread now: a later search tries again
      }
      return nullptr;
    }
  }
  if (making == FiguresMaking::kNow) {
    r.made.wait(lock, [&] {
      const auto it = find();
      return it == r.entries.end() || it->figures != nullptr;
    });
  }
  const auto it = find();
  return it == r.entries.end() ? nullptr : it->figures;
}

}  // namespace core_search_index
