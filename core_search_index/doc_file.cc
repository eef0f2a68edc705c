#include "core_search_index/doc_file.h"

#include <algorithm>
#include <bit>

#include "routing_store/coding.h"
#include "routing_store/prefetch.h"
#include "routing_store/utf8.h"

namespace core_search_index {

using routing_store::Error;
using routing_store::File;
using routing_store::load_u16;
using routing_store::load_u32;
using routing_store::load_u64;
using routing_store::Result;
using routing_store::store_u16;
using routing_store::store_u32;
using routing_store::store_u64;

namespace {

// Texts longer than this are checked against the file size before their
// buffer is allocated, so a corrupt length cannot claim gigabytes.
constexpr uint32_t kTextSizeCheckThreshold = 1 << 20;

// A batched read goes on through a gap of unneeded bytes up to this size: a
// system call costs about as much as copying some tens of KiB from the page
// cache (measured on a virtual machine, where system calls are dear).
constexpr uint64_t kMaxGapBytes = 32 * 1024;
// Largest single batched read of records and of texts: small enough for the
// buffer to stay in the processor's cache while its documents are scored.
constexpr uint64_t kMaxRunBytes = 256 * 1024;
constexpr uint64_t kMaxSpanBytes = 256 * 1024;

// Where a record keeps its text's offset and length.
constexpr std::size_t kTextOffsetAt = 20;
constexpr std::size_t kTextLengthAt = 24;

// A reader through mappings asks the processor for the record of the
// document twice this many places ahead and for the text of the one this
// many places ahead, so that the memory of several documents is on its way
// at once.
constexpr std::size_t kPrefetchDocs = 16;

// Replaces `s` by its lossy decoding when it is not valid UTF-8.
void repair_utf8(std::string& s) {
  if (!routing_store::is_valid_utf8(s)) s = routing_store::lossy_utf8(s);
}

// The bytes of `record`'s text into `out`, reusing its memory.
Result<void> read_text_bytes(const File& text, const DocRecord& record,
                             std::string& out) {
  out.clear();
  if (record.text_length == 0) return {};
  if (record.text_length > kTextSizeCheckThreshold) {
    auto size = text.size();
    if (!size.ok()) return std::move(size).error();
    if (uint64_t{record.text_offset} + record.text_length > size.value())
      return Error::short_read();
  }
  out.resize(record.text_length);
  return text.read_exact_at(out.data(), out.size(), record.text_offset);
}

}  // namespace

DocRecord decode_doc_record(const unsigned char* b) {
  DocRecord r;
  r.doc_key = load_u64(b);
  r.latitude = std::bit_cast<float>(load_u32(b + 8));
  r.longitude = std::bit_cast<float>(load_u32(b + 12));
  r.code_a = b[16];
  r.code_b = b[17];
  r.ref_index = load_u16(b + 18);
  r.text_offset = load_u32(b + kTextOffsetAt);
  r.text_length = load_u32(b + kTextLengthAt);
  return r;
}

void encode_doc_record(const DocRecord& r, unsigned char* out) {
  store_u64(out, r.doc_key);
  store_u32(out + 8, std::bit_cast<uint32_t>(r.latitude));
  store_u32(out + 12, std::bit_cast<uint32_t>(r.longitude));
  out[16] = r.code_a;
  out[17] = r.code_b;
  store_u16(out + 18, r.ref_index);
  store_u32(out + 20, r.text_offset);
  store_u32(out + 24, r.text_length);
}

Result<DocRecord> read_doc_record(const File& docs, uint32_t doc_number) {
  unsigned char buf[kDocRecordSize];
  auto read = docs.read_exact_at(buf, sizeof buf,
                                 uint64_t{doc_number} * kDocRecordSize);
  if (!read.ok()) return std::move(read).error();
  return decode_doc_record(buf);
}

Result<std::string> read_doc_text(const File& text, const DocRecord& record) {
  std::string out;
  auto read = read_text_bytes(text, record, out);
  if (!read.ok()) return std::move(read).error();
  repair_utf8(out);
  return out;
}

void DocReadBuffers::trim(std::size_t keep_bytes) {
  if (records.capacity() > keep_bytes) records = {};
  if (texts.capacity() > keep_bytes) texts = {};
  if (text.capacity() > keep_bytes) text = {};
}

DocBatchReader::DocBatchReader(const File& docs, const File& text,
                               std::span<const uint32_t> doc_numbers)
    : docs_(docs),
      text_file_(text),
      doc_numbers_(doc_numbers),
      buffers_(own_buffers_) {}

DocBatchReader::DocBatchReader(const File& docs, const File& text,
                               std::span<const uint32_t> doc_numbers,
                               DocReadBuffers& buffers)
    : docs_(docs),
      text_file_(text),
      doc_numbers_(doc_numbers),
      buffers_(buffers) {}

void DocBatchReader::read_through(const routing_store::FileMapping* docs,
                                  const routing_store::FileMapping* text) {
  docs_map_ = docs;
  text_map_ = text;
  if (text != nullptr) text_file_size_ = static_cast<int64_t>(text->size());
}

Result<bool> DocBatchReader::next() {
  auto more = next_record();
  if (!more.ok() || !more.value()) return more;
  auto txt = load_text(pos_ - 1);
  if (!txt.ok()) return std::move(txt).error();
  if (!routing_store::is_valid_utf8(text_)) {
    std::string repaired = routing_store::lossy_utf8(text_);
    buffers_.text = std::move(repaired);
    text_ = buffers_.text;
  }
  return true;
}

Result<bool> DocBatchReader::next_record() {
  if (pos_ >= doc_numbers_.size()) return false;
  auto rec = load_record(pos_);
  if (!rec.ok()) return std::move(rec).error();
  ask_ahead();
  ++pos_;
  return true;
}

void DocBatchReader::ask_ahead() const {
  if (docs_map_ != nullptr && text_map_ != nullptr) {
    // Mapped memory costs little once the processor fetches several
    // documents at a time; without these requests it waits for each record
    // and text in turn. The record asked for last time has arrived by now
    // and tells where its text is. Both ends of each are asked for: either
    // may cross a cache line.
    const unsigned char* const records = docs_map_->data();
    const uint64_t records_size = docs_map_->size();
    const auto record_at = [&](std::size_t k) -> const unsigned char* {
      if (k >= doc_numbers_.size()) return nullptr;
      const uint64_t at = uint64_t{doc_numbers_[k]} * kDocRecordSize;
      return at + kDocRecordSize <= records_size ? records + at : nullptr;
    };
    if (const unsigned char* r = record_at(pos_ + 2 * kPrefetchDocs)) {
      routing_store::prefetch(r);
      routing_store::prefetch(r + kDocRecordSize - 1);
    }
    if (const unsigned char* r = record_at(pos_ + kPrefetchDocs)) {
      const uint64_t offset = load_u32(r + kTextOffsetAt);
      const uint64_t length = load_u32(r + kTextLengthAt);
      if (offset < text_map_->size()) {
        routing_store::prefetch(text_map_->data() + offset);
        if (length > 1 && offset + length <= text_map_->size())
          routing_store::prefetch(text_map_->data() + offset + length - 1);
      }
    }
  }
}

Result<std::string_view> DocBatchReader::raw_text() {
  auto txt = load_text(pos_ - 1);
  if (!txt.ok()) return std::move(txt).error();
  return text_;
}

Result<void> DocBatchReader::skip_text() {
  text_ = {};
  if (record_.text_length == 0) return {};
  if (text_file_size_ == -2) {
    auto size = text_file_.size();
    text_file_size_ = size.ok() ? static_cast<int64_t>(size.value()) : -1;
  }
  // Without the size, read the text to learn its fate.
  if (text_file_size_ < 0) return load_text(pos_ - 1);
  if (uint64_t{record_.text_offset} + record_.text_length >
      static_cast<uint64_t>(text_file_size_))
    return Error::short_read();
  return {};
}

namespace {

// True iff the run buffer holds the whole record of `doc`.
bool run_holds(uint64_t first_doc, std::size_t got, uint32_t doc) {
  return doc >= first_doc && (doc - first_doc + 1) * kDocRecordSize <= got;
}

}  // namespace

void DocBatchReader::fill_record_run(std::size_t i) {
  const uint64_t first = doc_numbers_[i];
  std::size_t j = i + 1;
  while (j < doc_numbers_.size()) {
    const uint32_t prev = doc_numbers_[j - 1], cur = doc_numbers_[j];
    if (cur < prev ||
        (uint64_t{cur} - prev - (cur > prev ? 1 : 0)) * kDocRecordSize >
            kMaxGapBytes)
      break;
    if ((cur - first + 1) * kDocRecordSize > kMaxRunBytes) break;
    ++j;
  }
  run_begin_ = i;
  run_end_ = j;
  run_first_doc_ = first;
  const std::size_t want = static_cast<std::size_t>(
      (doc_numbers_[j - 1] - first + 1) * kDocRecordSize);
  if (docs_map_ != nullptr) {
    const uint64_t at = first * kDocRecordSize, size = docs_map_->size();
    run_data_ = docs_map_->data() + std::min(at, size);
    run_got_ =
        at < size
            ? static_cast<std::size_t>(std::min<uint64_t>(want, size - at))
            : 0;
    return;
  }
  std::vector<unsigned char>& buf = buffers_.records;
  if (buf.size() < want) buf.resize(want);
  run_data_ = buf.data();
  auto got = docs_.read_at(buf.data(), want, first * kDocRecordSize);
  // A failed read leaves nothing in the run: every record of it is then read
  // alone, which meets the failure at the right document.
  run_got_ = got.ok() ? got.value() : 0;
}

Result<void> DocBatchReader::load_record(std::size_t i) {
  const uint32_t doc = doc_numbers_[i];
  if (i < run_begin_ || i >= run_end_) fill_record_run(i);
  if (run_holds(run_first_doc_, run_got_, doc)) {
    record_ =
        decode_doc_record(run_data_ + (doc - run_first_doc_) * kDocRecordSize);
    return {};
  }
  auto rec = read_doc_record(docs_, doc);
  if (!rec.ok()) return std::move(rec).error();
  record_ = rec.value();
  return {};
}

void DocBatchReader::fill_text_span(std::size_t i) {
  uint64_t lo = record_.text_offset;
  uint64_t hi = lo + record_.text_length;
  std::size_t k = i + 1;
  if (hi - lo <= kMaxSpanBytes) {
    // Take in the texts of the following documents whose records are at
    // hand while they lie close ahead.
    for (; k < run_end_; ++k) {
      const uint32_t doc = doc_numbers_[k];
      if (!run_holds(run_first_doc_, run_got_, doc)) break;
      const DocRecord r = decode_doc_record(run_data_ + (doc - run_first_doc_) *
                                                            kDocRecordSize);
      if (r.text_length == 0) continue;
      const uint64_t start = r.text_offset, end = start + r.text_length;
      if (start < lo || start > hi + kMaxGapBytes) break;
      const uint64_t new_hi = std::max(hi, end);
      if (new_hi - lo > kMaxSpanBytes) break;
      hi = new_hi;
    }
  } else if (text_map_ == nullptr) {
    hi = lo;  // too long to batch: read alone, with its size check
  }
  span_lo_ = lo;
  span_last_ = k;
  const std::size_t want = static_cast<std::size_t>(hi - lo);
  if (text_map_ != nullptr) {
    const uint64_t size = text_map_->size();
    span_data_ =
        reinterpret_cast<const char*>(text_map_->data()) + std::min(lo, size);
    span_got_ =
        lo < size
            ? static_cast<std::size_t>(std::min<uint64_t>(want, size - lo))
            : 0;
    return;
  }
  std::vector<char>& buf = buffers_.texts;
  if (buf.size() < want) buf.resize(want);
  span_data_ = buf.data();
  auto got = want == 0 ? Result<std::size_t>(std::size_t{0})
                       : text_file_.read_at(buf.data(), want, lo);
  span_got_ = got.ok() ? got.value() : 0;
}

Result<void> DocBatchReader::load_text(std::size_t i) {
  const uint64_t start = record_.text_offset, len = record_.text_length;
  if (len == 0) {
    text_ = {};
    return {};
  }
  const auto covered = [&] {
    return start >= span_lo_ && start + len <= span_lo_ + span_got_;
  };
  bool ok = covered();
  if (!ok && i >= span_last_) {
    fill_text_span(i);
    ok = covered();
  }
  if (ok) {
    text_ = std::string_view(span_data_ + (start - span_lo_), len);
    return {};
  }
  auto txt = read_text_bytes(text_file_, record_, buffers_.text);
  if (!txt.ok()) return std::move(txt).error();
  text_ = buffers_.text;
  return {};
}

}  // namespace core_search_index
