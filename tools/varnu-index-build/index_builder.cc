/*
 * Runs one index build. The input is read in line chunks, parsed on worker threads and merged in
 * input order into the docs and text files, while each chunk's token occurrences stay in memory.
 * Threads then write the occurrences as lexical bucket files, followed by the optional term
 * dictionary, place index and importance file, and then the manifest. Everything goes into a
 * temporary directory beside the output, which TempDir removes on any early return and which
 * replaces the output only after every step has succeeded. Builder holds the counters and buffers
 * these steps share, so its methods must run in the order run calls them.
 */
#include "index_builder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_reader.h"
#include "core_search_index/bucket_index.h"
#include "core_search_index/doc_file.h"
#include "core_search_index/doc_importance.h"
#include "core_search_index/place_index.h"
#include "core_search_index/term_dictionary.h"
#include "index_writer.h"
#include "routing_store/rfc3339.h"

namespace varnu_index_build {

namespace csi = core_search_index;
using csi::DocRecord;
using routing_store::Error;
using routing_store::File;
using routing_store::Result;

namespace {

// A directory removed with its contents on destruction unless released.
class TempDir {
 public:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Errors while removing are ignored, since a destructor cannot report them.
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::filesystem::path& path() const { return path_; }
  // After release the destructor removes nothing; run calls it once the directory has been moved
  // into place.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

std::string utc_now() {
  // Sub-second digits are dropped, so the manifest time has whole seconds.
  return routing_store::format_rfc3339_utc(
      std::chrono::floor<std::chrono::seconds>(
          std::chrono::system_clock::now()));
}

// The state of one build.
class Builder {
 public:
  explicit Builder(const BuildOptions& options)
      : options_(options), start_(std::chrono::steady_clock::now()) {}

  Result<BuildSummary> run();

 private:
  Result<void> read_input(const std::filesystem::path& dir);
  Result<void> merge(ChunkDocs& docs, OutputFile& docs_file,
                     OutputFile& text_file);
  Result<void> write_buckets(const std::filesystem::path& dir);
  Result<void> write_importance(const std::filesystem::path& dir);
  Result<void> write_places(const std::filesystem::path& dir);
  unsigned thread_count() const {
    // hardware_concurrency may report 0, so at least one thread is used.
    return options_.threads ? options_.threads
                            : std::max(1u, std::thread::hardware_concurrency());
  }
  void report(const char* phase) {
    if (!options_.progress) return;
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - start_;
    options_.progress(
        Progress{phase, doc_count_, elapsed.count(), buckets_written_.load()});
  }

  const BuildOptions& options_;
  const std::chrono::steady_clock::time_point start_;
  uint64_t doc_count_ = 0;
  uint64_t text_bytes_ = 0;
  uint64_t token_count_ = 0;
  // Atomic because every bucket-writing thread increments it while report reads it.
  std::atomic<int> buckets_written_{0};
  // Each chunk's token occurrences with the number of its first document.
  std::vector<ChunkOccurrences> occurrences_;
  // Reused across merges for one chunk's encoded records, so each chunk is written with a single
  // call.
  std::string record_buf_;
  // Each document's importance, written when some line gives one.
  std::vector<float> importance_;
  bool any_importance_ = false;
};

Result<void> Builder::merge(ChunkDocs& docs, OutputFile& docs_file,
                            OutputFile& text_file) {
  // Numbers the chunk's documents after those already merged and places their texts after the
  // bytes already written. For example, with 10 documents and 100 text bytes so far and texts of
  // 5, 7 and 2 bytes, the documents become 10, 11 and 12 with offsets 100, 105 and 112, and the
  // totals become 13 and 114.
  const std::size_t n = docs.records.size();
  record_buf_.resize(n * csi::kDocRecordSize);
  uint64_t rel = 0;
  for (std::size_t i = 0; i < n; ++i) {
    DocRecord& r = docs.records[i];
    const uint64_t doc_number = doc_count_ + i;
    if (doc_number > UINT32_MAX)
      return Error("line " + std::to_string(docs.lines[i]) +
                   ": more than 4294967296 documents");
    const uint64_t offset = text_bytes_ + rel;
    // The limit applies to where a text begins, so the last text may reach past it.
    if (offset > options_.max_text_offset) {
      return Error("line " + std::to_string(docs.lines[i]) +
                   ": the text file would grow past 4 GiB");
    }
    r.text_offset = static_cast<uint32_t>(offset);
    // A line without a key gets its document number as its key.
    if (!docs.has_key[i]) r.doc_key = doc_number;
    rel += r.text_length;
    csi::encode_doc_record(
        r, reinterpret_cast<unsigned char*>(record_buf_.data()) +
               i * csi::kDocRecordSize);
  }
  // Records and texts before a bad line are written and counted before its error is returned.
  if (auto w = docs_file.write(record_buf_); !w.ok()) return w;
  if (auto w = text_file.write(docs.texts); !w.ok()) return w;
  importance_.insert(importance_.end(), docs.importance.begin(),
                     docs.importance.end());
  any_importance_ |= docs.any_importance;
  // The stored first-document number is the base that the chunk-local indices in its parts count
  // from. A chunk with no documents adds nothing.
  if (n > 0) {
    occurrences_.push_back(ChunkOccurrences{static_cast<uint32_t>(doc_count_),
                                            std::move(docs.occurrences)});
  }
  doc_count_ += n;
  text_bytes_ += rel;
  if (!docs.error.empty())
    return Error("line " + std::to_string(docs.error_line) + ": " + docs.error);
  return {};
}

Result<void> Builder::read_input(const std::filesystem::path& dir) {
  const bool from_stdin = options_.input == "-";
  const std::string name = from_stdin
                               ? "standard input"
                               : routing_store::display_path(options_.input);
  File input;
  if (from_stdin) {
    input = File(::dup(STDIN_FILENO));
    if (input.fd() < 0) return Error::os(errno).context("open " + name);
  } else {
    auto opened = File::open_read(options_.input);
    if (!opened.ok()) return std::move(opened).error().context("open " + name);
    input = std::move(opened).value();
  }
  OutputFile docs_file(dir / kDocsFile);
  if (auto c = docs_file.create(); !c.ok()) return c;
  OutputFile text_file(dir / kTextFile);
  if (auto c = text_file.create(); !c.ok()) return c;

  // One chunk more than there are threads keeps every worker busy while this thread merges.
  // Futures are taken from the front, so chunks merge in input order and document numbers do not
  // depend on which parse finishes first.
  const std::size_t max_in_flight = thread_count() + 1;
  ChunkReader reader(input, name);
  std::deque<std::future<ChunkDocs>> in_flight;
  report("reading");
  for (bool input_done = false;;) {
    while (!input_done && in_flight.size() < max_in_flight) {
      auto chunk = reader.next();
      // On an early return the deque's futures are destroyed, and a future from std::async waits
      // for its parse to finish.
      if (!chunk.ok()) return std::move(chunk).error();
      if (!chunk.value()) {
        input_done = true;
        break;
      }
      in_flight.push_back(std::async(std::launch::async, parse_chunk,
                                     std::move(*chunk.value())));
    }
    if (in_flight.empty()) break;
    ChunkDocs docs = in_flight.front().get();
    in_flight.pop_front();
    auto merged = merge(docs, docs_file, text_file);
    if (!merged.ok()) return merged;
    report("reading");
  }
  // Both files are closed explicitly, so close errors reach the caller.
  if (auto c = docs_file.close(); !c.ok()) return c;
  return text_file.close();
}

Result<void> Builder::write_places(const std::filesystem::path& dir) {
  Result<File> docs = File::open_read(dir / kDocsFile);
  if (!docs.ok()) return std::move(docs).error();
  auto index = csi::build_place_index(docs.value(), doc_count_);
  if (!index.ok()) return std::move(index).error();
  auto sum = csi::docs_sample_sum(docs.value(), doc_count_);
  if (!sum.ok()) return std::move(sum).error();
  // The place index goes into the bucket directory, so write_buckets must have created it first.
  return csi::write_place_index_file(
      routing_store::Directory::open(dir / kBucketDir), index.value(),
      doc_count_, sum.value());
}

Result<void> Builder::write_importance(const std::filesystem::path& dir) {
  Result<File> docs = File::open_read(dir / kDocsFile);
  if (!docs.ok()) return std::move(docs).error();
  Result<uint64_t> sum = csi::docs_sample_sum(docs.value(), doc_count_);
  if (!sum.ok()) return std::move(sum).error();
  return csi::write_importance_file(
      routing_store::Directory::open(dir / kBucketDir), importance_,
      sum.value());
}

Result<void> Builder::write_buckets(const std::filesystem::path& dir) {
  const std::filesystem::path bucket_dir = dir / kBucketDir;
  std::error_code ec;
  if (!std::filesystem::create_directory(bucket_dir, ec)) {
    return Error::os(ec.value())
        .context("create " + routing_store::display_path(bucket_dir));
  }
  // Buckets are independent: the threads take them in turn, this one
  // included, and each bucket's input is released once it is written.
  std::atomic<int> next{0};
  // Each bucket has its own error slot, so no two threads write the same element. After all
  // threads join, the error of the lowest failing bucket is returned.
  std::vector<std::optional<Error>> errors(csi::kBucketCount);
  std::atomic<uint64_t> tokens{0};
  const auto work = [&](bool reporting) {
    // fetch_add hands out each bucket number from 0 to kBucketCount - 1 exactly once across all
    // threads.
    for (int b; (b = next.fetch_add(1)) < csi::kBucketCount;) {
      auto written =
          write_bucket(occurrences_, bucket_dir, b, options_.with_index);
      if (written.ok()) {
        tokens += written.value();
      } else {
        errors[b] = std::move(written).error();
      }
      // Swapping with an empty string frees every chunk's part for this bucket, so memory shrinks
      // as buckets are written.
      for (auto& chunk : occurrences_) std::string().swap(chunk.parts[b]);
      ++buckets_written_;
      // Only the calling thread reports, so the progress callback runs on the building thread.
      if (reporting) report("writing buckets");
    }
  };
  std::vector<std::thread> helpers;
  // t starts at 1 because this thread works too, so thread_count threads write in all.
  for (unsigned t = 1; t < thread_count(); ++t)
    helpers.emplace_back(work, false);
  work(true);
  for (auto& h : helpers) h.join();
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  token_count_ = tokens;
  return {};
}

// Moves the finished directory `from` to `to`, replacing what is there.
Result<void> move_into_place(const std::filesystem::path& from,
                             const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // These errors mean something already sits at `to`, such as a non-empty directory or an entry of
  // the other kind. Any other error is returned.
  if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR &&
      errno != ENOTDIR) {
    return Error::os(errno).context("rename " +
                                    routing_store::display_path(from));
  }
  // Swap the two atomically, then remove the old index, now at `from`.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_EXCHANGE) != 0) {
    return Error::os(errno).context("replace " +
                                    routing_store::display_path(to));
  }
  std::error_code ec;
  // A failure to remove the old index is ignored, since the new one is already in place.
  std::filesystem::remove_all(from, ec);
  return {};
}

Result<BuildSummary> Builder::run() {
  std::filesystem::path out = options_.output_dir;
  // A trailing separator leaves an empty file name, so "out/" becomes "out".
  if (out.filename().empty()) out = out.parent_path();
  if (out.empty()) return Error("no output directory");
  if (!options_.created_at.empty() && !is_rfc3339(options_.created_at)) {
    return Error("--created-at: not an RFC 3339 date-time with offset: " +
                 options_.created_at);
  }
  std::error_code ec;
  // symlink_status makes a symbolic link count as existing even when its target is missing.
  if (std::filesystem::exists(std::filesystem::symlink_status(out, ec)) &&
      !options_.force) {
    return Error("output " + routing_store::display_path(out) +
                 " exists (--force replaces it)");
  }
  const std::filesystem::path parent = out.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return Error::os(ec.value())
          .context("create " + routing_store::display_path(parent));
  }
  std::filesystem::path tmp_path = out;
  // The temporary directory sits beside the output, for example out.tmp-4321. Anything left by an
  // earlier build with the same process number is removed first.
  tmp_path += ".tmp-" + std::to_string(::getpid());
  std::filesystem::remove_all(tmp_path, ec);
  if (::mkdir(tmp_path.c_str(), 0777) != 0) {
    return Error::os(errno).context("create " +
                                    routing_store::display_path(tmp_path));
  }
  // From here on, any early return removes the temporary directory.
  TempDir tmp(tmp_path);

  if (auto r = read_input(tmp.path()); !r.ok()) return std::move(r).error();
  // Buckets are written only after all input is read, because each bucket needs every chunk's
  // occurrences. The bucket directory created here also receives the term, place and importance
  // files.
  if (auto r = write_buckets(tmp.path()); !r.ok()) return std::move(r).error();
  if (options_.with_terms) {
    const std::filesystem::path bucket_dir = tmp.path() / kBucketDir;
    auto terms = csi::TermDictionary::build(bucket_dir);
    if (!terms.ok()) return std::move(terms).error();
    if (auto w = terms.value().write(bucket_dir); !w.ok())
      return std::move(w).error();
  }
  if (options_.with_places) {
    if (auto r = write_places(tmp.path()); !r.ok()) return std::move(r).error();
  }
  // The importance file is written only when some line gave an importance.
  if (any_importance_) {
    if (auto r = write_importance(tmp.path()); !r.ok())
      return std::move(r).error();
  }
  std::string label = options_.source_label;
  if (label.empty()) {
    label = options_.input == "-"
                ? "stdin"
                : routing_store::display_path(options_.input.filename());
  }
  const ManifestFields manifest{
      .created_at =
          options_.created_at.empty() ? utc_now() : options_.created_at,
      .source_label = std::move(label),
      .target_db = options_.target_db,
      .doc_count = doc_count_,
      .token_count = token_count_,
  };
  if (auto r = write_manifest(tmp.path(), manifest); !r.ok())
    return std::move(r).error();
  if (auto r = move_into_place(tmp.path(), out); !r.ok())
    return std::move(r).error();
  // The index now lives at `out`, so its directory must not be removed.
  tmp.release();
  report("done");
  return BuildSummary{doc_count_, token_count_};
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  return routing_store::parse_rfc3339_utc(s).ok();
}

Result<BuildSummary> build_index(const BuildOptions& options) {
  Builder builder(options);
  return builder.run();
}

}  // namespace varnu_index_build
