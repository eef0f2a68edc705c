/*
 * Writes the build's output files: each bucket's binary file and optional index file, built from
 * token occurrences gathered per input chunk, and the manifest JSON. OutputFile wraps create,
 * write and close, adding its path to every error; create must come before write, and close
 * flushes buffered output before closing the file. write_bucket merges one bucket's records from
 * all chunks, sorts the tokens by their bytes and writes entries in that order, recording each
 * entry's offset in the .bin when an index is written. write_manifest writes the manifest and then
 * loads it with the service's runtime loader, so a manifest the service rejects fails the build.
 */
#include "index_writer.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "core_search_index/bucket_index.h"
#include "core_search_index/core_search_runtime.h"
#include "index_builder.h"
#include "routing_store/coding.h"
#include "routing_store/utf8.h"

namespace varnu_index_build {

namespace csi = core_search_index;
using routing_store::Error;
using routing_store::File;
using routing_store::load_u16;
using routing_store::load_u32;
using routing_store::Result;

namespace {

// The manifest's JSON text: an object with one key a line, indented by two
// spaces, ending in a line feed.
std::string manifest_json(const ManifestFields& m) {
  // Keys are written in a fixed order. The sample-documents test compares the whole text, so any
  // change in order or layout shows there.
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  const auto string = [&](const char* key, std::string_view value) {
    const std::string text = routing_store::lossy_utf8(value);
    writer.Key(key);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  };
  const auto number = [&](const char* key, uint64_t value) {
    writer.Key(key);
    writer.Uint64(value);
  };
  writer.StartObject();
  number("schema_version", 1);
  string("created_at", m.created_at);
  string("source_label", m.source_label);
  string("target_db", m.target_db);
  // routing_manifest is always written as null.
  writer.Key("routing_manifest");
  writer.Null();
  string("docs_file", kDocsFile);
  string("text_file", kTextFile);
  string("lexical_file", kBucketDir);
  string("lexical_bucket_dir", kBucketDir);
  string("lexical_bucket_file_pattern", "core-search-lexical-b{bucket:03}.bin");
  string("lexical_bucket_index_file_pattern",
         "core-search-lexical-b{bucket:03}.idx");
  string("lexical_bucket_format", "varnu-lexical-bucket-v1");
  string("lexical_bucket_index_format", "varnu-lexical-bucket-index-v1");
  string("docs_format", "varnu-doc-record-28-v1");
  number("lexical_bucket_count", csi::kBucketCount);
  number("doc_count", m.doc_count);
  number("token_count", m.token_count);
  writer.EndObject();
  // PrettyWriter emits no final line feed, so one is appended.
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace

Result<void> OutputFile::create() {
  auto file = File::create_new(path_);
  if (!file.ok())
    return std::move(file).error().context("create " +
                                           routing_store::display_path(path_));
  file_ = std::move(file).value();
  return {};
}

Result<void> OutputFile::write(std::string_view s) {
  if (auto w = out_.append(s); !w.ok())
    return write_error(std::move(w).error());
  return {};
}

Result<void> OutputFile::close() {
  // The flush comes first so that buffered bytes reach the file before it closes; errors from
  // either step carry the path.
  if (auto f = out_.flush(); !f.ok()) return write_error(std::move(f).error());
  if (auto c = file_.close(); !c.ok()) return write_error(std::move(c).error());
  return {};
}

Error OutputFile::write_error(Error error) const {
  return std::move(error).context("write " +
                                  routing_store::display_path(path_));
}

Result<uint64_t> write_bucket(const std::vector<ChunkOccurrences>& occurrences,
                              const std::filesystem::path& bucket_dir,
                              int bucket, bool with_index) {
  // The bucket's tokens with their postings, gathered chunk by chunk, so each
  // list comes out ascending.
  std::unordered_map<std::string_view, std::vector<uint32_t>> postings;
  // Each part is a run of records: a u16 token length k, k token bytes and a u32 document number
  // relative to the chunk, 6 + k bytes in all. For example, "roma" for document 3 of a chunk
  // starting at 100 takes 10 bytes and adds posting 103. The string_views point into these parts,
  // which outlive the map.
  for (const ChunkOccurrences& chunk : occurrences) {
    const std::string& part = chunk.parts[bucket];
    const auto* bytes = reinterpret_cast<const unsigned char*>(part.data());
    for (std::size_t at = 0; at < part.size();) {
      const std::size_t k = load_u16(bytes + at);
      const std::string_view token(part.data() + at + 2, k);
      postings[token].push_back(chunk.first_doc + load_u32(bytes + at + 2 + k));
      at += 6 + k;
    }
  }
  using Entry = const std::pair<const std::string_view, std::vector<uint32_t>>*;
  std::vector<Entry> entries;
  entries.reserve(postings.size());
  for (const auto& kv : postings) entries.push_back(&kv);
  // string_view comparison orders chars as unsigned bytes, giving the ascending byte order that
  // readers of a bucket rely on.
  std::sort(entries.begin(), entries.end(),
            [](Entry x, Entry y) { return x->first < y->first; });

  const auto b = static_cast<uint8_t>(bucket);
  OutputFile bin(csi::bucket_file_path(bucket_dir, b));
  if (auto c = bin.create(); !c.ok()) return std::move(c).error();
  std::optional<OutputFile> idx;
  if (with_index) {
    idx.emplace(csi::bucket_index_path(bucket_dir, b));
    if (auto c = idx->create(); !c.ok()) return std::move(c).error();
  }
  std::string entry, index_entry;
  // The byte offset of the current entry in the .bin. The index records it before it is advanced
  // by the entry's size.
  uint64_t position = 0;
  for (Entry e : entries) {
    const std::string_view token = e->first;
    const std::vector<uint32_t>& list = e->second;
    entry.clear();
    csi::append_bucket_entry(entry, token, list);
    if (auto w = bin.write(entry); !w.ok()) return std::move(w).error();
    if (idx) {
      index_entry.clear();
      csi::append_index_entry(index_entry, token, position);
      if (auto w = idx->write(index_entry); !w.ok())
        return std::move(w).error();
    }
    position += entry.size();
  }
  if (auto c = bin.close(); !c.ok()) return std::move(c).error();
  if (idx) {
    if (auto c = idx->close(); !c.ok()) return std::move(c).error();
  }
  // The number of distinct tokens in this bucket.
  return static_cast<uint64_t>(entries.size());
}

Result<void> write_manifest(const std::filesystem::path& dir,
                            const ManifestFields& m) {
  const std::string json = manifest_json(m);
  OutputFile file(dir / kManifestFile);
  if (auto r = file.create(); !r.ok()) return r;
  if (auto r = file.write(json); !r.ok()) return r;
  if (auto r = file.close(); !r.ok()) return r;
  // The service must accept what was written.
  auto loaded = csi::CoreSearchRuntime::load_from_manifest(dir / kManifestFile);
  if (!loaded.ok())
    return std::move(loaded).error().context(
        "the written manifest does not load");
  return {};
}

}  // namespace varnu_index_build
