/*
 * Splits the input into chunks of whole lines and turns one chunk into document records, one
 * concatenated text block and per-bucket token occurrence records. ChunkReader::next is called
 * repeatedly on one thread. It carries the partial line after a chunk's last line feed into the
 * next call and advances its line counter, so each chunk knows the input line number of its first
 * line. parse_chunk works only on the chunk it is given, so chunks can be parsed concurrently and
 * merged in order afterwards.
 */
#include "chunk_reader.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "input_line.h"
#include "routing_store/coding.h"
#include "routing_store/core_search/tokens.h"

namespace varnu_index_build {

namespace csi = core_search_index;
using csi::DocRecord;
using routing_store::append_u16;
using routing_store::append_u32;
using routing_store::Result;

namespace {

// A chunk stops growing once it holds 4 MiB (4 << 20 bytes), each read asks for 1 MiB more, and a
// token's length must fit the 2-byte length field of an occurrence record.
constexpr std::size_t kChunkBytes = 4 << 20;
constexpr std::size_t kReadBytes = 1 << 20;
constexpr std::size_t kMaxTokenBytes = 0xFFFF;

}  // namespace

ChunkDocs parse_chunk(Chunk chunk) {
  ChunkDocs out;
  out.texts.reserve(chunk.data.size() / 2);
  char* p = chunk.data.data();
  char* const end = p + chunk.data.size();
  // Every line, blank or not, advances line_no, so errors report input line numbers. memchr finds
  // a line feed because each chunk ends in one, and overwriting it with a NUL terminates the line
  // in place.
  for (uint64_t line_no = chunk.first_line; p < end; ++line_no) {
    char* nl = static_cast<char*>(
        std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    *nl = '\0';
    const std::size_t size = static_cast<std::size_t>(nl - p);
    char* line = p;
    p = nl + 1;
    if (is_blank_line(std::string_view(line, size))) continue;
    auto parsed = parse_document_line(line, size);
    if (!parsed.ok()) {
      out.error_line = line_no;
      out.error = parsed.error().message();
      return out;
    }
    const InputDocument& doc = parsed.value();
    // The document's index within the chunk is the number of records already kept, which is what
    // each of its occurrence records stores.
    const auto local = static_cast<uint32_t>(out.records.size());
    for (std::string& token :
         routing_store::core_search::query_tokens_for_and(doc.text)) {
      // A longer token cannot be encoded because its length is written as 2 bytes, so parsing
      // stops at this line and keeps the documents before it.
      if (token.size() > kMaxTokenBytes) {
        out.error_line = line_no;
        out.error = "\"text\" holds a word longer than 65535 bytes";
        return out;
      }
      std::string& part = out.occurrences[csi::bucket_for_token(token)];
      append_u16(part, static_cast<uint16_t>(token.size()));
      part += token;
      append_u32(part, local);
    }
    // text_offset stays 0 until the merge knows the document's place in the whole text file. Texts
    // are appended in record order, so their lengths alone locate each text within texts.
    out.records.push_back(
        DocRecord{.doc_key = doc.key,
                  .latitude = doc.lat,
                  .longitude = doc.lon,
                  .code_a = doc.code_a,
                  .code_b = doc.code_b,
                  .ref_index = doc.ref,
                  .text_offset = 0,
                  .text_length = static_cast<uint32_t>(doc.text.size())});
    // Relative offsets fit in 64 bits; the merge checks the 32-bit limit.
    out.lines.push_back(line_no);
    out.has_key.push_back(doc.has_key);
    out.importance.push_back(doc.importance);
    out.any_importance |= doc.has_importance;
    out.texts.append(doc.text);
  }
  return out;
}

Result<std::optional<Chunk>> ChunkReader::next() {
  Chunk chunk;
  chunk.first_line = next_line_;
  // The partial line left over from the previous call starts this chunk, and clearing carry_ after
  // the move leaves it empty.
  chunk.data = std::move(carry_);
  carry_.clear();
  std::string& data = chunk.data;
  std::size_t scanned = 0;  // data[0, scanned) holds no line feed
  for (;;) {
    // A chunk that is big enough, or the last one, is cut after its last line feed, and the rest
    // is carried over. For example, 4,194,500 bytes whose last line feed is at index 4,194,300
    // give a chunk of 4,194,301 bytes and carry 199 bytes.
    if (data.size() >= kChunkBytes || eof_) {
      const void* nl =
          data.size() > scanned
              ? ::memrchr(data.data() + scanned, '\n', data.size() - scanned)
              : nullptr;
      if (nl) {
        const std::size_t cut =
            static_cast<std::size_t>(static_cast<const char*>(nl) -
                                     data.data()) +
            1;
        carry_.assign(data, cut);
        data.resize(cut);
        break;
      }
      if (eof_) {
        if (data.empty()) return std::optional<Chunk>();
        data += '\n';  // the last line had no line feed
        break;
      }
      // Only bytes appended after this point are searched next time, so a long line is not
      // rescanned on every read.
      scanned = data.size();  // a line longer than a chunk: read on
    }
    const std::size_t old = data.size();
    // The buffer grows by a full read and then shrinks to what read_some delivered. A zero-byte
    // read marks the end of input, and the next pass cuts the last chunk.
    data.resize(old + kReadBytes);
    auto got = input_.read_some(data.data() + old, kReadBytes);
    if (!got.ok()) return std::move(got).error().context("read " + name_);
    data.resize(old + got.value());
    if (got.value() == 0) eof_ = true;
  }
  // Counting line feeds, including one added to an unterminated last line, gives the number of the
  // next chunk's first line.
  next_line_ +=
      static_cast<uint64_t>(std::count(data.begin(), data.end(), '\n'));
  return std::optional<Chunk>(std::move(chunk));
}

}  // namespace varnu_index_build
