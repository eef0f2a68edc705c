#pragma once

// The term dictionary of forgiving searches: every distinct token of the
// index with its folded form and where its postings are, so that completions,
// folded forms and near neighbours of a query token are found without
// scanning the buckets. Built in memory from the bucket files alone, so it
// serves any index of this format, wherever it was made; it reads every
// bucket file once, front to back, skipping the postings. The index builder
// may also leave it in a term file beside the buckets (below), which is
// loaded instead when it matches them.
//
// A term is kept as the exact lookup would find it: only in the bucket its
// hash selects, and the first entry when a bucket holds a token twice.
//
// Immutable once built or loaded; safe to share across threads without
// locking.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routing_store/error.h"
#include "routing_store/file.h"

namespace core_search_index {

// The optional file in the bucket directory that holds a dictionary written
// by the index builder, so that the service need not read every bucket file:
//
//   offset  width  field
//        0      8  magic "VTERMS01"
//        8   2048  the size of each bucket file 0..255 when it was written,
//                  u64 each (2^64 - 1: no file)
//     2056      4  term count n
//     2060         n terms in ascending token order: token_length k (u16),
//                  token (k bytes), bucket (u8), entry_offset (u64),
//                  posting_count (u32)
//                  then n u32: the term numbers in folded order
//
// All integers little-endian. A file that does not match its bucket files
// (another size, a term whose entry holds another token) is not used.
inline constexpr const char* kTermFileName = "core-search-terms.bin";

class TermDictionary final {
 public:
  struct Term {
    std::string_view token;
    std::string_view folded;  // fold_token(token)
    uint8_t bucket = 0;
    uint64_t entry_offset = 0;  // of its entry in the bucket file
    uint32_t posting_count = 0;
  };

  // A term found near a key, with the edits between them.
  struct Neighbour {
    uint32_t id;
    int edits;
  };

  // Reads the 256 bucket files of `buckets`; a missing bucket file holds
  // no terms. Errors: "open <path>" or "read <path>" caused by the I/O error,
  // "failed to fill whole buffer" inside an entry's token or count.
  static routing_store::Result<TermDictionary> build(
      const routing_store::Directory& buckets);
  static routing_store::Result<TermDictionary> build(
      const std::filesystem::path& bucket_dir);

  // The dictionary of the term file in `bucket_dir`, or none when there is
  // no such file or it cannot be read, is damaged or does not match the
  // bucket files: their sizes are compared, and the entries of up to 256
  // terms spread over the dictionary are read back.
  static std::optional<TermDictionary> load(
      const routing_store::Directory& buckets);
  static std::optional<TermDictionary> load(
      const std::filesystem::path& bucket_dir);

  // Writes the term file of `bucket_dir` (under a temporary name, renamed
  // into place). REQUIRES: the dictionary was built from that directory.
  routing_store::Result<void> write(
      const routing_store::Directory& buckets) const;
  routing_store::Result<void> write(
      const std::filesystem::path& bucket_dir) const;

  TermDictionary(TermDictionary&&) = default;
  TermDictionary& operator=(TermDictionary&&) = default;

  // Terms are numbered 0 .. size() - 1 in ascending byte order of tokens.
  std::size_t size() const { return terms_.size(); }
  Term term(uint32_t id) const;

  // Appends to `out` the ids of the terms whose token (or folded form, when
  // `folded`) equals `key`, or begins with it when `prefix`.
  void find(std::string_view key, bool folded, bool prefix,
            std::vector<uint32_t>& out) const;

  // Appends to `out` the terms whose token (or folded form) is within
  // `max_edits` edits of `key` (insertions, deletions, substitutions, swaps
  // of neighbours, over scalar values), equal ones included with 0 edits.
  // Walks the sorted keys as a trie, leaving every branch that is already
  // further away than max_edits.
  void find_within(std::u32string_view key, int max_edits, bool folded,
                   std::vector<Neighbour>& out) const;

  // Appends to `out` the ids of the terms whose token (or folded form) has a
  // prefix within `max_edits` edits of `key` (the whole token and the empty
  // prefix included), each once. The same walk as find_within; below a node
  // within reach of the whole key every term matches, and they are appended
  // without reading their keys.
  void find_prefix_within(std::u32string_view key, int max_edits, bool folded,
                          std::vector<uint32_t>& out) const;

  // Bytes held, roughly.
  std::size_t memory_bytes() const;

 private:
  struct Entry {
    uint64_t entry_offset;
    uint32_t posting_count;
    uint32_t token_at;  // in arena_
    uint32_t token_size;
    uint32_t folded_at;
    uint32_t folded_size;
    uint8_t bucket;
  };
  class Keys;

  TermDictionary() = default;
  // Appends a term; its folded form is made here.
  routing_store::Result<void> add(std::string_view token, uint64_t entry_offset,
                                  uint32_t posting_count, uint8_t bucket);
  std::string_view token_of(const Entry& e) const {
    return {arena_.data() + e.token_at, e.token_size};
  }
  std::string_view folded_of(const Entry& e) const {
    return {arena_.data() + e.folded_at, e.folded_size};
  }

  std::string arena_;
  std::vector<Entry> terms_;         // by token
  std::vector<uint32_t> by_folded_;  // ids by folded form, then id

  // The first two levels of each order's trie, where a walk that looks up
  // its children by binary search would pay the most: the root's children
  // and each of theirs, found once when the dictionary is made.
  struct Child {
    uint32_t lo, hi;  // its keys, in the order
    uint32_t next;    // bytes of the keys up to and including its edge
    char32_t c;       // the edge's scalar value
  };
  struct Levels {
    std::vector<Child> root;
    std::vector<uint32_t> second_at;  // root child r: second[second_at[r]..)
    std::vector<Child> second;
  };
  void make_levels();
  // Narrows [lo, hi), all keys of the order, to those that share the first
  // two scalar values of `key` (one, when it has one), as the levels tell;
  // false when no key does. REQUIRES: key not empty.
  bool narrow(std::string_view key, bool folded, std::size_t& lo,
              std::size_t& hi) const;
  Levels levels_[2];  // by token, by folded form

  // Where each distinct key begins in each order, by the hash of the key:
  // open addressing, positions + 1 (0: free), so that a key is found
  // equal in a probe or two rather than by a binary search.
  struct Slots {
    std::vector<uint32_t> at;
  };
  void make_slots();
  // The first position of the order whose key equals `key`, if any.
  std::optional<std::size_t> first_equal(std::string_view key,
                                         bool folded) const;
  Slots slots_[2];  // by token, by folded form

  // The trie walk of find_within: calls emit(lo, hi, edits) for the keys at
  // positions [lo, hi) of the order that end at a node within `max_edits` of
  // `key`, or with kPrefix for every key below the first such node on a path.
  template <bool kPrefix, typename Emit>
  void walk(std::u32string_view key, int max_edits, bool folded,
            const Emit& emit) const;
};

// The bucket files of one directory, each mapped on first use and kept, so
// that a search that reads many terms' postings pays no system call for
// each. A file that cannot be opened or mapped has no mapping, and is read.
// Thread-safe.
class BucketMaps final {
 public:
  // Borrows the directory, which must outlive the maps.
  explicit BucketMaps(const routing_store::Directory& buckets)
      : buckets_(buckets) {}
  BucketMaps(const BucketMaps&) = delete;
  BucketMaps& operator=(const BucketMaps&) = delete;

  // The mapping of `bucket`'s file, or null.
  const routing_store::FileMapping* get(uint8_t bucket) const;

 private:
  const routing_store::Directory& buckets_;
  mutable std::once_flag once_[256];
  mutable std::shared_ptr<const routing_store::FileMapping> maps_[256];
};

// Reads the postings of `term` from its bucket file, into `postings`:
// through its mapping when the reader has `maps` and the entry lies within
// it, else by reads, opening each bucket file once per reader. A term whose
// entry holds another token reads as empty, as the exact lookup does. Errors:
// the I/O error of the open or read, "failed to fill whole buffer" when the
// entry is cut short. One reader serves one thread.
class PostingsReader final {
 public:
  // Borrows the directory, which must outlive the reader.
  explicit PostingsReader(const routing_store::Directory& buckets,
                          const BucketMaps* maps = nullptr)
      : buckets_(buckets), maps_(maps) {}

  routing_store::Result<void> read(const TermDictionary::Term& term,
                                   std::vector<uint32_t>& postings);

  // Reads into `postings` those of `term`'s postings that are among `docs`
  // (strictly ascending), in their order: looked up one by one in the
  // mapping, so that a long list costs the logarithm of its length for each
  // of a few documents; a term read from its file is read whole and
  // filtered. A long list out of order may lose some of them.
  routing_store::Result<void> read_within(const TermDictionary::Term& term,
                                          std::span<const uint32_t> docs,
                                          std::vector<uint32_t>& postings);

  // True iff the term's entry holds its token and posting count.
  bool check(const TermDictionary::Term& term);

 private:
  // A term's postings in its bucket file's mapping: where they begin and
  // how many (none when the entry holds another token); nullopt when the
  // reader has no mapping or the entry is not whole in it.
  struct MappedList {
    const unsigned char* bytes;
    std::size_t count;
  };
  std::optional<MappedList> mapped(const TermDictionary::Term& term) const;
  routing_store::Result<const routing_store::File*> bucket_file(uint8_t bucket);

  const routing_store::Directory& buckets_;
  const BucketMaps* const maps_;
  std::vector<std::pair<uint8_t, routing_store::File>> open_;
  std::string token_;
};

}  // namespace core_search_index
