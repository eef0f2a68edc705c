/*
 * Builds the spatial index of the documents from the docs file, stores it as a file in the bucket
 * directory, and loads it back. build_place_index reads the docs file record by record in chunks.
 * write_place_index_file writes a 32-byte header and then 12-byte items, and load_place_index_file
 * checks the same layout before using it. A load returns no index when the file is absent, and an
 * error when the file belongs to another docs file or is damaged.
 */
#include "core_search_index/place_index.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core_search_index/doc_file.h"
#include "core_search_index/doc_importance.h"
#include "routing_store/coding.h"

namespace core_search_index {

namespace {

using routing_store::Directory;
using routing_store::Error;
using routing_store::File;
using routing_store::Result;
using routing_store::geo::PointIndex;

constexpr char kMagic[8] = {'V', 'P', 'L', 'A', 'C', 'E', '0', '1'};
// The 8-byte magic followed by three u64 fields: document count, sample sum and item count.
constexpr std::size_t kHeaderSize = 32;
// Each item is a u32 document number followed by two single-precision coordinates.
constexpr std::size_t kItemSize = 12;
// Records read from the docs file at once while building.
constexpr std::size_t kChunkRecords = 4096;

}  // namespace

Result<PointIndex> build_place_index(const File& docs, uint64_t doc_count) {
  std::vector<PointIndex::Item> items;
  items.reserve(doc_count);
  // One buffer is sized for a whole chunk and reused for every chunk.
  std::vector<unsigned char> chunk(kChunkRecords * kDocRecordSize);
  for (uint64_t first = 0; first < doc_count; first += kChunkRecords) {
    // The last chunk is shorter: with doc_count 5000 the chunks are 4096 records at 0 and then 904
    // records at 4096.
    const uint64_t count = std::min<uint64_t>(kChunkRecords, doc_count - first);
    auto read = docs.read_exact_at(chunk.data(), count * kDocRecordSize,
                                   first * kDocRecordSize);
    if (!read.ok()) return std::move(read).error();
    for (uint64_t i = 0; i < count; ++i) {
      const DocRecord r = decode_doc_record(chunk.data() + i * kDocRecordSize);
      // The item's id is the record's number in the docs file, which is what load later checks
      // against doc_count.
      items.push_back(
          {static_cast<uint32_t>(first + i), r.latitude, r.longitude});
    }
  }
  return PointIndex(std::move(items));
}

Result<void> write_place_index_file(const Directory& buckets,
                                    const PointIndex& index, uint64_t doc_count,
                                    uint64_t docs_sample_sum) {
  // Items are written in the index's sorted order, so a load can rebuild the index with
  // from_sorted and does not sort them again.
  const std::vector<PointIndex::Item> items = index.sorted_items();
  std::string out(kMagic, sizeof kMagic);
  routing_store::append_u64(out, doc_count);
  routing_store::append_u64(out, docs_sample_sum);
  routing_store::append_u64(out, items.size());
  out.reserve(out.size() + kItemSize * items.size());
  for (const PointIndex::Item& item : items) {
    routing_store::append_u32(out, item.id);
    // Coordinates are narrowed to float and stored as their bit patterns.
    routing_store::append_u32(
        out, std::bit_cast<uint32_t>(static_cast<float>(item.lat)));
    routing_store::append_u32(
        out, std::bit_cast<uint32_t>(static_cast<float>(item.lon)));
  }
  // The file is written under a temporary name and committed, so a failed write leaves nothing
  // under kPlaceIndexFileName.
  auto file = routing_store::TempFile::create(buckets, kPlaceIndexFileName);
  if (!file.ok()) return std::move(file).error();
  if (auto w = file.value().file().write_all(out); !w.ok()) return w;
  return file.value().commit();
}

Result<std::optional<PointIndex>> load_place_index_file(
    const Directory& buckets, const File& docs, uint64_t doc_count) {
  // Any failed status, not only a missing file, counts as no file.
  if (!buckets.status(kPlaceIndexFileName).ok())
    return std::optional<PointIndex>();
  const std::string name =
      "place index file " +
      routing_store::display_path(buckets.path() / kPlaceIndexFileName);
  Result<File> file = buckets.open_read(kPlaceIndexFileName);
  if (!file.ok()) return std::move(file).error().context("open " + name);
  Result<uint64_t> size = file.value().size();
  if (!size.ok()) return std::move(size).error().context("read " + name);
  const auto damaged = [&name](const std::string& why) {
    return Error(name + " is damaged: " + why);
  };
  if (size.value() < kHeaderSize) return damaged("shorter than its header");
  unsigned char header[kHeaderSize];
  if (auto r = file.value().read_exact_at(header, sizeof header, 0); !r.ok())
    return std::move(r).error().context("read " + name);
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return damaged("it does not begin with VPLACE01");
  const uint64_t made_for = routing_store::load_u64(header + 8);
  const uint64_t made_sum = routing_store::load_u64(header + 16);
  const uint64_t count = routing_store::load_u64(header + 24);
  // The document count is compared first because it is cheap; the sample sum must read the docs
  // file.
  if (made_for != doc_count) {
    return Error(name + " was made for another docs file: it holds " +
                 std::to_string(made_for) + " documents, the docs file " +
                 std::to_string(doc_count));
  }
  Result<uint64_t> sum = docs_sample_sum(docs, doc_count);
  if (!sum.ok()) return std::move(sum).error();
  if (sum.value() != made_sum) {
    return Error(name +
                 " was made for another docs file: their sampled records "
                 "differ");
  }
  // Requiring count ≤ doc_count keeps count*kItemSize from overflowing. For example, 3 items need
  // a file of 32+36=68 bytes.
  if (count > doc_count || size.value() != kHeaderSize + count * kItemSize) {
    return damaged("its size is not that of " + std::to_string(count) +
                   " items");
  }
  std::vector<unsigned char> bytes(count * kItemSize);
  if (auto r =
          file.value().read_exact_at(bytes.data(), bytes.size(), kHeaderSize);
      !r.ok()) {
    return std::move(r).error().context("read " + name);
  }
  std::vector<PointIndex::Item> items(count);
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* p = bytes.data() + i * kItemSize;
    PointIndex::Item& item = items[i];
    item.id = routing_store::load_u32(p);
    item.lat = std::bit_cast<float>(routing_store::load_u32(p + 4));
    item.lon = std::bit_cast<float>(routing_store::load_u32(p + 8));
    // Each id must be a record number in the docs file, and neither coordinate may be NaN.
    if (item.id >= doc_count || std::isnan(item.lat) || std::isnan(item.lon))
      return damaged("item " + std::to_string(i) + " is not a document");
  }
  return std::optional<PointIndex>(PointIndex::from_sorted(items));
}

}  // namespace core_search_index
