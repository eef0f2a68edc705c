/*
 * Writes and loads the per-document importance file, and digests the docs file so that a loaded
 * file is tied to the docs file it was made with. `write_importance_file` encodes the header and
 * each float's bits, then writes them to a temporary file and commits it. `DocImportance::load`
 * checks, in order, that the file exists, its exact size, the magic, the count and the recomputed
 * sample sum. Only then does it decode the values and precompute each bonus. Any failed check
 * yields nullopt rather than an error.
 */
#include "core_search_index/doc_importance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core_search_index/doc_file.h"
#include "routing_store/coding.h"

namespace core_search_index {

namespace {

using routing_store::Directory;
using routing_store::File;
using routing_store::Result;

constexpr char kMagic[8] = {'V', 'I', 'M', 'P', 'R', 'T', '0', '1'};
constexpr std::size_t kHeaderSize = 24;
// With fewer documents than this, every record is sampled.
constexpr uint64_t kSampledRecords = 256;

// Rejects NaN, both infinities and negatives.
bool usable(float value) { return std::isfinite(value) && value >= 0; }

}  // namespace

double importance_bonus(float importance) {
  // For example, importance 99 gives log10(100) = 2 tenfolds; the cap applies from importance 1e8
  // - 1 upward.
  const double decades = std::log10(1.0 + static_cast<double>(importance));
  return kImportanceWeight * std::min(decades, kImportanceDecades);
}

Result<uint64_t> docs_sample_sum(const File& docs, uint64_t doc_count) {
  // FNV-1a over the count and the sampled records.
  uint64_t sum = 14695981039346656037ull;
  const auto mix = [&sum](const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      sum ^= p[i];
      sum *= 1099511628211ull;
    }
  };
  unsigned char count[8];
  // Mixing the count first makes the record count part of the digest, not only the sampled bytes.
  routing_store::store_u64(count, doc_count);
  mix(count, sizeof count);
  const uint64_t samples = std::min(doc_count, kSampledRecords);
  unsigned char record[kDocRecordSize];
  for (uint64_t i = 0; i < samples; ++i) {
    // Spread over the file, the last record included.
    const uint64_t doc = samples == 1 ? 0 : i * (doc_count - 1) / (samples - 1);
    auto read = docs.read_exact_at(record, sizeof record, doc * kDocRecordSize);
    if (!read.ok()) return std::move(read).error();
    mix(record, sizeof record);
  }
  return sum;
}

Result<void> write_importance_file(const Directory& buckets,
                                   std::span<const float> importance,
                                   uint64_t sample_sum) {
  std::string out(kMagic, sizeof kMagic);
  routing_store::append_u64(out, importance.size());
  routing_store::append_u64(out, sample_sum);
  out.reserve(out.size() + 4 * importance.size());
  for (float value : importance) {
    uint32_t bits;
    // The memcpy takes the float's bit pattern without breaking aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    routing_store::append_u32(out, bits);
  }
  auto file = routing_store::TempFile::create(buckets, kImportanceFileName);
  if (!file.ok()) return std::move(file).error();
  if (auto w = file.value().file().write_all(out); !w.ok()) return w;
  return file.value().commit();
}

std::optional<DocImportance> DocImportance::load(const Directory& buckets,
                                                 const File& docs,
                                                 uint64_t doc_count) {
  if (!buckets.status(kImportanceFileName).ok()) return std::nullopt;
  Result<File> file = buckets.open_read(kImportanceFileName);
  if (!file.ok()) return std::nullopt;
  Result<uint64_t> size = file.value().size();
  // With doc_count 3 the file must be exactly 24 + 12 = 36 bytes, so a cut-short or padded file is
  // refused before any read.
  if (!size.ok() || size.value() != kHeaderSize + 4 * doc_count)
    return std::nullopt;
  unsigned char head[kHeaderSize];
  if (!file.value().read_exact_at(head, sizeof head, 0).ok())
    return std::nullopt;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0 ||
      routing_store::load_u64(head + 8) != doc_count)
    return std::nullopt;
  Result<uint64_t> sum = docs_sample_sum(docs, doc_count);
  if (!sum.ok() || sum.value() != routing_store::load_u64(head + 16))
    return std::nullopt;
  std::vector<unsigned char> bytes(4 * doc_count);
  if (!file.value().read_exact_at(bytes.data(), bytes.size(), kHeaderSize).ok())
    return std::nullopt;
  DocImportance out;
  out.importance_.resize(doc_count);
  out.bonus_.resize(doc_count);
  for (uint64_t i = 0; i < doc_count; ++i) {
    const uint32_t bits = routing_store::load_u32(bytes.data() + 4 * i);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    // A single unusable value discards the whole file.
    if (!usable(value)) return std::nullopt;
    out.importance_[i] = value;
    out.bonus_[i] = importance_bonus(value);
  }
  return out;
}

}  // namespace core_search_index
