#pragma once

// Readers of the docs file and the text file of the core-search index.
//
// Docs file: one 28-byte record per document, no header, no padding; record n
// starts at byte n * 28. All fields little-endian:
//
//   offset  width  field
//        0      8  doc_key      unsigned, opaque
//        8      4  latitude     IEEE 754 single, degrees
//       12      4  longitude    IEEE 754 single, degrees
//       16      1  code_a       unsigned, opaque
//       17      1  code_b       unsigned, opaque
//       18      2  ref_index    unsigned, opaque; 0xFFFF means none
//       20      4  text_offset  unsigned, byte offset in the text file
//       24      4  text_length  unsigned, byte length of the text
//
// Text file: raw bytes, no header and no separators; a document's text is the
// byte range [text_offset, text_offset + text_length). Texts are UTF-8 by
// convention; invalid bytes read as U+FFFD (one per maximal invalid
// subsequence). Ranges may overlap or leave gaps.
//
// A record or text that reaches past the end of its file fails with
// "failed to fill whole buffer"; operating-system errors come back as
// Error::os. Both readers take the file by const reference and keep no state
// in it, so one open file may serve several threads.
//
// The batch reader may read through a mapping of a file (File::map), which
// holds the file as fstat found it when the index was opened. Index files are
// replaced by rename, never rewritten in place: a file truncated in place
// while a search reads it is outside the contract (a mapped read past its new
// end ends the process).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/error.h"
#include "routing_store/file.h"

namespace core_search_index {

using routing_store::File;

inline constexpr std::size_t kDocRecordSize = 28;
inline constexpr uint16_t kNoRefIndex = 0xFFFF;

struct DocRecord {
  uint64_t doc_key = 0;
  float latitude = 0;
  float longitude = 0;
  uint8_t code_a = 0;
  uint8_t code_b = 0;
  uint16_t ref_index = kNoRefIndex;
  uint32_t text_offset = 0;
  uint32_t text_length = 0;

  friend bool operator==(const DocRecord&, const DocRecord&) = default;
};

// Decodes one record from its 28 bytes.
DocRecord decode_doc_record(const unsigned char* bytes);

// Encodes `record` into 28 bytes at `out`.
void encode_doc_record(const DocRecord& record, unsigned char* out);

// The record of `doc_number`: one positioned read of 28 bytes at
// doc_number * 28 (computed in 64 bits).
routing_store::Result<DocRecord> read_doc_record(const File& docs,
                                                 uint32_t doc_number);

// The text of `record`: one positioned read, none when text_length is 0. A
// text_length beyond the end of the file fails without allocating it.
routing_store::Result<std::string> read_doc_text(const File& text,
                                                 const DocRecord& record);

// The buffers of a DocBatchReader, kept by a caller that reads one list after
// another so that their memory is reused.
struct DocReadBuffers {
  std::vector<unsigned char> records;
  std::vector<char> texts;
  std::string text;  // a text read alone or repaired

  // Gives back each buffer that has grown beyond `keep_bytes`.
  void trim(std::size_t keep_bytes);
};

// Reads the records and texts of many documents in few system calls, for
// callers that visit a list of candidates in ascending doc_number order:
// neighbouring records (gaps up to a few KiB) come in with one read of the
// docs file, and the texts of those documents with one read over the span of
// the text file that holds them. Any order of doc_numbers is read correctly;
// ascending order is what makes the runs long.
//
// Results and errors are exactly those of calling read_doc_record and then
// read_doc_text for each document in turn: next() returns the error that the
// one-by-one reads would have met first, at the same document. Wherever a
// batched read comes up short or fails, the reader falls back to the
// one-by-one reads for the documents concerned.
//
// A caller that needs the text of only some documents reads each record with
// next_record() and then either takes the text's bytes with raw_text() or
// passes over them with skip_text(), which reports the same errors as a read
// would for a text past the end of the file without reading it.
//
// Borrows both files and the list, which must outlive it. One reader serves one
// thread; the files may be shared.
//
//   DocBatchReader reader(docs, text, candidates);
//   for (;;) {
//     auto more = reader.next();
//     if (!more.ok()) return ...error...;
//     if (!more.value()) break;
//     use(reader.doc_number(), reader.record(), reader.text());
//   }
class DocBatchReader final {
 public:
  DocBatchReader(const File& docs, const File& text,
                 std::span<const uint32_t> doc_numbers);
  // Reads through `buffers`, which must outlive the reader.
  DocBatchReader(const File& docs, const File& text,
                 std::span<const uint32_t> doc_numbers,
                 DocReadBuffers& buffers);
  DocBatchReader(const DocBatchReader&) = delete;
  DocBatchReader& operator=(const DocBatchReader&) = delete;

  // Takes records and texts from mappings of the files as they are open in
  // `docs` and `text` instead of reading them; either may be null, and that
  // file is then read. Bytes beyond a mapping's size are read from the file,
  // so results and errors stay those of the reads. The mappings must outlive
  // the reader. Call before the first document is read.
  void read_through(const routing_store::FileMapping* docs,
                    const routing_store::FileMapping* text);

  // Reads the next document of the list. Returns true when one was read,
  // false once the list is exhausted. After an error the reader must not be
  // used again.
  routing_store::Result<bool> next();

  // Reads the record of the next document of the list: true when one was
  // read, false once the list is exhausted. Must be followed by raw_text() or
  // skip_text() before the next call. After an error the reader must not be
  // used again.
  routing_store::Result<bool> next_record();
  // The bytes of the current document's text as the file holds them, which
  // may be invalid UTF-8; valid until the next call of the reader.
  routing_store::Result<std::string_view> raw_text();
  // Passes over the current document's text: the error its read would give
  // when it reaches past the end of the text file, else nothing.
  routing_store::Result<void> skip_text();

  // Passes over the next document of the list without reading its record or
  // text, for a caller that knows that neither read can fail (DocFigures
  // tells). REQUIRES: the list is not exhausted.
  void pass() { ++pos_; }

  // The document read by the last successful next() that returned true.
  uint32_t doc_number() const { return doc_numbers_[pos_ - 1]; }
  const DocRecord& record() const { return record_; }
  // After next(): valid UTF-8; valid until the next call of the reader.
  std::string_view text() const { return text_; }

  // The index of the current document in the list.
  std::size_t index() const { return pos_ - 1; }

 private:
  routing_store::Result<void> load_record(std::size_t i);
  // Points text_ at the raw bytes of document i's text.
  routing_store::Result<void> load_text(std::size_t i);
  void fill_record_run(std::size_t i);
  // Through the mappings: asks the processor for the records and texts of
  // the documents a little ahead of the current one.
  void ask_ahead() const;
  void fill_text_span(std::size_t i);

  const File& docs_;
  const File& text_file_;
  const std::span<const uint32_t> doc_numbers_;
  DocReadBuffers own_buffers_;  // unused when the caller lends buffers
  DocReadBuffers& buffers_;
  std::size_t pos_ = 0;

  // Records of the current run: doc_numbers_[run_begin_, run_end_) lie in
  // buffers_.records, which holds run_got_ bytes from byte run_first_doc_ * 28.
  std::size_t run_begin_ = 0;
  std::size_t run_end_ = 0;
  uint64_t run_first_doc_ = 0;
  std::size_t run_got_ = 0;
  const unsigned char* run_data_ = nullptr;  // the run's first byte

  // The current text span: span_got_ bytes of the text file from span_lo_ in
  // buffers_.texts, planned for documents up to index span_last_ (exclusive).
  uint64_t span_lo_ = 0;
  std::size_t span_got_ = 0;
  std::size_t span_last_ = 0;
  const char* span_data_ = nullptr;  // the span's first byte

  const routing_store::FileMapping* docs_map_ = nullptr;
  const routing_store::FileMapping* text_map_ = nullptr;

  // The text file's size, looked up on the first skip_text(); -1 when the
  // lookup failed, -2 before it.
  int64_t text_file_size_ = -2;

  DocRecord record_;
  std::string_view text_;
};

}  // namespace core_search_index
