/*
 * Builds, saves, loads and searches an in-memory dictionary of the tokens in the bucket files,
 * each with its bucket, entry offset and posting count. build reads every bucket file's entry
 * heads, keeps tokens hashed to their own bucket, sorts and deduplicates them, and stores each
 * token and any differing folded form in one arena; by_folded_ orders the same ids by folded form.
 * For both orders make_levels builds a two-level trie index and make_slots an open-addressing
 * table, serving prefix, exact and edit-distance lookups. write and load persist terms with the
 * bucket files' sizes; PostingsReader and BucketMaps read a term's postings.
 */
#include "core_search_index/term_dictionary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <system_error>

#include "core_search_index/bucket_index.h"
#include "routing_store/coding.h"
#include "routing_store/core_search/fold.h"
#include "routing_store/utf8.h"

namespace core_search_index {

namespace {

using routing_store::append_u16;
using routing_store::append_u32;
using routing_store::append_u64;
using routing_store::BufferedReader;
using routing_store::Directory;
using routing_store::Error;
using routing_store::File;
using routing_store::load_u16;
using routing_store::load_u32;
using routing_store::load_u64;
using routing_store::Result;

// Upper bound of 2 MiB on the read buffer used per bucket file.
constexpr std::size_t kBucketReadBuffer = std::size_t{2} << 20;

}  // namespace

// The sorted keys of one order: tokens, or folded forms.
class TermDictionary::Keys {
 public:
  // Position i in token order is the term id itself, because terms_ is filled in token order; in
  // folded order by_folded_ maps position to id.
  Keys(const TermDictionary& d, bool folded) : d_(d), folded_(folded) {}
  std::size_t size() const { return d_.terms_.size(); }
  uint32_t id(std::size_t i) const {
    return folded_ ? d_.by_folded_[i] : static_cast<uint32_t>(i);
  }
  std::string_view key(std::size_t i) const {
    const Entry& e = d_.terms_[id(i)];
    return folded_ ? d_.folded_of(e) : d_.token_of(e);
  }
  // The first position in [lo, hi) whose key is not below `key`, or hi.
  std::size_t lower_bound(std::string_view key, std::size_t lo,
                          std::size_t hi) const {
    // E.g. keys {a, ab, b} and key "ab" over [0, 3): mid 1 is not below so hi becomes 1, mid 0 is
    // below so lo becomes 1, and 1 is returned.
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (this->key(mid) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

 private:
  const TermDictionary& d_;
  const bool folded_;
};

Result<TermDictionary> TermDictionary::build(
    const std::filesystem::path& bucket_dir) {
  return build(Directory::open(bucket_dir));
}

std::optional<TermDictionary> TermDictionary::load(
    const std::filesystem::path& bucket_dir) {
  return load(Directory::open(bucket_dir));
}

Result<void> TermDictionary::write(
    const std::filesystem::path& bucket_dir) const {
  return write(Directory::open(bucket_dir));
}

Result<TermDictionary> TermDictionary::build(const Directory& buckets) {
  const std::filesystem::path& bucket_dir = buckets.path();
  // Raw records name tokens by offset into `tokens` rather than by view, because appending to the
  // string may reallocate it.
  struct Raw {
    uint32_t token_at;
    uint32_t token_size;
    uint64_t entry_offset;
    uint32_t posting_count;
    uint8_t bucket;
  };
  std::string tokens;  // every kept token, back to back
  std::vector<Raw> raw;
  std::string head_bytes;
  for (int b = 0; b < kBucketCount; ++b) {
    const auto bucket = static_cast<uint8_t>(b);
    const std::string name = bucket_file_name(bucket);
    const std::filesystem::path path = bucket_dir / name;
    // A missing bucket file holds no terms; any other failure to look at it
    // is met again by the open.
    struct stat st = {};
    // When stat fails for another reason, st stays zero-initialised and the buffer below falls
    // back to the entry-head minimum.
    if (buckets.file_system().stat(buckets.at_fd(),
                                   buckets.at_name(name).c_str(), &st) != 0 &&
        (errno == ENOENT || errno == ENOTDIR))
      continue;
    Result<File> file = buckets.open_read(name);
    if (!file.ok())
      return std::move(file).error().context("open " + path.string());
    // No more than the file holds, but room for the longest entry head:
    // most bucket files of a small index are small.
    const std::size_t buffer = std::min<uint64_t>(
        kBucketReadBuffer,
        std::max<uint64_t>(
            static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)),
            kBucketEntryFixed + 0xFFFF));
    // E.g. a 4 KiB bucket file still gets kBucketEntryFixed + 0xFFFF bytes, while a 10 MiB one is
    // capped at 2 MiB.
    BufferedReader reader(file.value(), buffer);
    // Byte offset of the current entry's head; it becomes the term's entry_offset and is advanced
    // past head and postings.
    uint64_t position = 0;
    for (;;) {
      auto read = read_bucket_entry_head(reader, head_bytes);
      if (!read.ok())
        return std::move(read).error().context("read " + path.string());
      if (!read.value()) break;  // the end of the bucket
      const BucketEntryHead& head = *read.value();
      const std::string_view token = head.token;
      // The postings themselves are skipped unread; only the head feeds the dictionary.
      reader.skip(head.postings_size());
      // An entry whose token hashes elsewhere is dropped but still advances position, so later
      // offsets stay right.
      if (bucket_for_token(token) == bucket) {
        // Token offsets are stored as uint32_t, so the concatenated tokens must fit in that range.
        if (tokens.size() + token.size() > std::numeric_limits<uint32_t>::max())
          return Error("term dictionary too large for " + bucket_dir.string());
        raw.push_back({static_cast<uint32_t>(tokens.size()),
                       static_cast<uint32_t>(token.size()), position,
                       head.posting_count, bucket});
        tokens += token;
      }
      position += head.size + head.postings_size();
    }
  }

  const auto token_of = [&tokens](const Raw& r) {
    return std::string_view(tokens.data() + r.token_at, r.token_size);
  };
  // By token; of a token's entries in one bucket the first is kept.
  std::stable_sort(raw.begin(), raw.end(), [&](const Raw& a, const Raw& b) {
    return token_of(a) < token_of(b);
  });
  // unique keeps the first of each run, which after the stable sort is the earliest in its bucket
  // file; every kept copy of a token lies in the one bucket its hash names.
  raw.erase(std::unique(raw.begin(), raw.end(),
                        [&](const Raw& a, const Raw& b) {
                          return token_of(a) == token_of(b);
                        }),
            raw.end());

  TermDictionary d;
  d.terms_.reserve(raw.size());
  // Room for the tokens plus an eighth more for folded forms that differ from their token.
  d.arena_.reserve(tokens.size() + tokens.size() / 8);
  // raw is sorted by token, so each term's id equals its token-order position, which Keys relies
  // on.
  for (const Raw& r : raw) {
    if (auto added =
            d.add(token_of(r), r.entry_offset, r.posting_count, r.bucket);
        !added.ok()) {
      return std::move(added).error().context("build term dictionary of " +
                                              bucket_dir.string());
    }
  }
  // Drops the spare reserve, which memory_bytes would otherwise count through capacity().
  d.arena_.shrink_to_fit();
  d.by_folded_.resize(d.terms_.size());
  for (std::size_t i = 0; i < d.by_folded_.size(); ++i)
    d.by_folded_[i] = static_cast<uint32_t>(i);
  // Equal folded forms are ordered by id, making the order total; load accepts only exactly this
  // order.
  std::sort(d.by_folded_.begin(), d.by_folded_.end(),
            [&d](uint32_t a, uint32_t b) {
              const std::string_view fa = d.folded_of(d.terms_[a]);
              const std::string_view fb = d.folded_of(d.terms_[b]);
              return fa != fb ? fa < fb : a < b;
            });
  // Levels and slots read both orders, so they are made only once by_folded_ is sorted.
  d.make_levels();
  d.make_slots();
  return d;
}

Result<void> TermDictionary::add(std::string_view token, uint64_t entry_offset,
                                 uint32_t posting_count, uint8_t bucket) {
  constexpr std::size_t kMaxArena = std::numeric_limits<uint32_t>::max();
  // The first check allows for a folded form as long as the token; the second, after folding,
  // checks the folded form's real size.
  if (arena_.size() + 2 * token.size() > kMaxArena)
    return Error("term dictionary too large");
  Entry e{};
  e.entry_offset = entry_offset;
  e.posting_count = posting_count;
  e.bucket = bucket;
  e.token_at = static_cast<uint32_t>(arena_.size());
  e.token_size = static_cast<uint32_t>(token.size());
  arena_ += token;
  // A token that folds to itself shares its bytes: the folded view points at the token.
  e.folded_at = e.token_at;
  e.folded_size = e.token_size;
  if (!routing_store::core_search::folds_to_itself(token)) {
    const std::string folded = routing_store::core_search::fold_token(token);
    if (arena_.size() + folded.size() > kMaxArena)
      return Error("term dictionary too large");
    e.folded_at = static_cast<uint32_t>(arena_.size());
    e.folded_size = static_cast<uint32_t>(folded.size());
    arena_ += folded;
  }
  terms_.push_back(e);
  return {};
}

namespace {

constexpr char kTermFileMagic[8] = {'V', 'T', 'E', 'R', 'M', 'S', '0', '1'};
// Size written for a bucket with no regular file, so a file that appears later changes the header
// and invalidates a saved dictionary.
constexpr uint64_t kNoBucketFile = ~uint64_t{0};
// Magic, one u64 size per bucket, then the u32 term count.
constexpr std::size_t kTermFileHeader = 8 + 8 * kBucketCount + 4;
// A term's bytes besides its token: length, bucket, offset and count.
constexpr std::size_t kTermFixed = 2 + 1 + 8 + 4;

// The sizes of the bucket files now.
std::vector<uint64_t> bucket_file_sizes(const Directory& dir) {
  std::vector<uint64_t> sizes(kBucketCount, kNoBucketFile);
  for (int b = 0; b < kBucketCount; ++b) {
    auto st = dir.status(bucket_file_name(static_cast<uint8_t>(b)));
    if (st.ok() && S_ISREG(st.value().st_mode))
      sizes[b] = static_cast<uint64_t>(st.value().st_size);
  }
  return sizes;
}

}  // namespace

// Layout after the header: per term a u16 token length, the token bytes, the bucket byte, a u64
// offset and a u32 count; then the by_folded_ ids as u32. Folded forms are not stored; load
// recomputes them through add.
Result<void> TermDictionary::write(const Directory& buckets) const {
  std::string out(kTermFileMagic, sizeof kTermFileMagic);
  for (uint64_t size : bucket_file_sizes(buckets)) append_u64(out, size);
  append_u32(out, static_cast<uint32_t>(terms_.size()));
  for (const Entry& e : terms_) {
    append_u16(out, static_cast<uint16_t>(e.token_size));
    out += token_of(e);
    out += static_cast<char>(e.bucket);
    append_u64(out, e.entry_offset);
    append_u32(out, e.posting_count);
  }
  for (uint32_t id : by_folded_) append_u32(out, id);
  // The bytes go to a TempFile that is committed only after the whole write succeeded; a failed
  // write returns before commit.
  auto file = routing_store::TempFile::create(buckets, kTermFileName);
  if (!file.ok()) return std::move(file).error();
  if (auto w = file.value().file().write_all(out); !w.ok()) return w;
  return file.value().commit();
}

// Every failure, from a missing file to a bad id, gives nullopt; no error detail is kept.
std::optional<TermDictionary> TermDictionary::load(const Directory& buckets) {
  if (!buckets.status(kTermFileName).ok()) return std::nullopt;
  Result<File> file = buckets.open_read(kTermFileName);
  if (!file.ok()) return std::nullopt;
  Result<uint64_t> size = file.value().size();
  // A file shorter than the header cannot hold the magic, sizes and count that are read below
  // without further bounds checks.
  if (!size.ok() || size.value() < kTermFileHeader) return std::nullopt;
  std::vector<unsigned char> bytes(size.value());
  if (!file.value().read_exact_at(bytes.data(), bytes.size(), 0).ok())
    return std::nullopt;
  const unsigned char* p = bytes.data();
  const unsigned char* const end = p + bytes.size();
  if (std::memcmp(p, kTermFileMagic, sizeof kTermFileMagic) != 0)
    return std::nullopt;
  p += sizeof kTermFileMagic;
  // The bucket files must be the ones it was made from.
  for (uint64_t now : bucket_file_sizes(buckets)) {
    // E.g. a bucket file that gained one entry since the write has another size, and the whole
    // file is rejected.
    if (load_u64(p) != now) return std::nullopt;
    p += 8;
  }
  const uint32_t n = load_u32(p);
  p += 4;
  TermDictionary d;
  // Each term takes at least kTermFixed bytes, so a count the remaining bytes cannot hold is
  // rejected before memory is reserved.
  if (n > static_cast<std::size_t>(end - p) / kTermFixed) return std::nullopt;
  d.terms_.reserve(n);
  std::string_view previous;
  for (uint32_t i = 0; i < n; ++i) {
    if (end - p < 2) return std::nullopt;
    const uint16_t k = load_u16(p);
    // The length is read first, then the whole record is bounds-checked before any other field is
    // loaded.
    if (static_cast<std::size_t>(end - p) < kTermFixed + k) return std::nullopt;
    const std::string_view token(reinterpret_cast<const char*>(p + 2), k);
    // Strictly ascending: sorted and distinct, as the lookups need.
    if (i > 0 && !(previous < token)) return std::nullopt;
    const uint8_t bucket = p[2 + k];
    // The bucket byte must agree with the token's hash, as build kept only such entries.
    if (bucket_for_token(token) != bucket) return std::nullopt;
    if (!d.add(token, load_u64(p + 3 + k), load_u32(p + 11 + k), bucket).ok())
      return std::nullopt;
    previous = token;
    p += kTermFixed + k;
  }
  // What remains must be exactly the n folded-order ids.
  if (static_cast<std::size_t>(end - p) != std::size_t{4} * n)
    return std::nullopt;
  d.by_folded_.resize(n);
  std::vector<bool> seen(n, false);
  for (uint32_t i = 0; i < n; ++i, p += 4) {
    const uint32_t id = load_u32(p);
    // seen makes the ids a permutation of 0 to n − 1.
    if (id >= n || seen[id]) return std::nullopt;
    seen[id] = true;
    d.by_folded_[i] = id;
    if (i > 0) {
      const uint32_t before = d.by_folded_[i - 1];
      const std::string_view fa = d.folded_of(d.terms_[before]);
      const std::string_view fb = d.folded_of(d.terms_[id]);
      // Neighbours must follow build's order: folded form ascending, equal forms by ascending id.
      if (fa > fb || (fa == fb && before > id)) return std::nullopt;
    }
  }
  d.make_levels();
  d.make_slots();
  // Read back the entries of terms spread over the dictionary.
  PostingsReader reader(buckets);
  // Spot check against the bucket files; e.g. n = 1000 gives step 3 and checks ids 0, 3, …, 999,
  // while n below 512 checks every term.
  const std::size_t step = std::max<std::size_t>(1, n / 256);
  for (std::size_t i = 0; i < n; i += step) {
    if (!reader.check(d.term(static_cast<uint32_t>(i)))) return std::nullopt;
  }
  return d;
}

TermDictionary::Term TermDictionary::term(uint32_t id) const {
  const Entry& e = terms_[id];
  return {token_of(e), folded_of(e), e.bucket, e.entry_offset, e.posting_count};
}

// Uses the first one or two UTF-8 scalars of key to shrink [lo, hi) to the keys sharing them;
// returns false when no key can match, and true with lo and hi untouched when a scalar is invalid.
bool TermDictionary::narrow(std::string_view key, bool folded, std::size_t& lo,
                            std::size_t& hi) const {
  const Levels& levels = levels_[folded];
  // The child of `children` whose edge is `c`: null when none is, and the
  // whole order when `c` is not read from valid UTF-8, as bytes that are
  // not may begin keys of other edges.
  bool whole = false;
  const auto child_of = [&whole](std::span<const Child> children,
                                 char32_t c) -> const Child* {
    if (c == routing_store::kReplacementCharacter) {
      whole = true;
      return nullptr;
    }
    const auto it = std::lower_bound(
        children.begin(), children.end(), c,
        [](const Child& child, char32_t value) { return child.c < value; });
    return it != children.end() && it->c == c ? &*it : nullptr;
  };
  std::size_t next = 0;
  const Child* child =
      child_of(levels.root, routing_store::decode_utf8(key, next));
  // The second level is consulted only when key goes on after its first scalar; a one-scalar key
  // keeps the root child's whole range.
  if (child != nullptr && next < key.size()) {
    const auto r = static_cast<std::size_t>(child - levels.root.data());
    // second_at[r] and second_at[r + 1] bound root child r's slice of `second`; the sentinel
    // pushed by make_levels makes r + 1 valid for the last child.
    const std::size_t first = levels.second_at[r];
    child = child_of(std::span<const Child>(levels.second)
                         .subspan(first, levels.second_at[r + 1] - first),
                     routing_store::decode_utf8(key, next));
  }
  // Tested before the null check, since child_of also returns null for an invalid scalar.
  if (whole) return true;
  if (child == nullptr) return false;
  lo = child->lo;
  hi = child->hi;
  return true;
}

namespace {

// The slot of a table of `capacity` slots that `key` starts from: its hash
// scaled to the capacity, which need not be a power of two.
std::size_t home_slot(std::string_view key, std::size_t capacity) {
  // Multiply-shift maps the 64-bit hash into [0, capacity) without a modulo; e.g. h = 2^63 with
  // capacity 10 gives slot 5.
  const uint64_t h = std::hash<std::string_view>{}(key);
  return static_cast<std::size_t>(
      (static_cast<unsigned __int128>(h) * capacity) >> 64);
}

}  // namespace

// Only the first position of each run of equal keys is stored, as position + 1 so that 0 marks an
// empty slot; runs occur in folded order when several tokens fold alike.
void TermDictionary::make_slots() {
  for (const bool folded : {false, true}) {
    const Keys keys(*this, folded);
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
      distinct += i == 0 || keys.key(i - 1) != keys.key(i);
    // At most three slots in four taken: probes stay short.
    Slots& slots = slots_[folded];
    // E.g. 6 distinct keys get 6 + 2 + 1 = 9 slots; at least one slot always stays empty, which
    // ends every probe loop.
    slots.at.assign(distinct + distinct / 3 + 1, 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string_view key = keys.key(i);
      if (i > 0 && keys.key(i - 1) == key) continue;
      std::size_t slot = home_slot(key, slots.at.size());
      while (slots.at[slot] != 0)
        slot = slot + 1 == slots.at.size() ? 0 : slot + 1;
      slots.at[slot] = static_cast<uint32_t>(i + 1);
    }
  }
}

// Probes from the home slot until an empty slot; since only first positions are stored, the result
// is the start of the key's run.
std::optional<std::size_t> TermDictionary::first_equal(std::string_view key,
                                                       bool folded) const {
  const Keys keys(*this, folded);
  const std::vector<uint32_t>& at = slots_[folded].at;
  for (std::size_t slot = home_slot(key, at.size()); at[slot] != 0;
       slot = slot + 1 == at.size() ? 0 : slot + 1) {
    const std::size_t i = at[slot] - 1;
    if (keys.key(i) == key) return i;
  }
  return std::nullopt;
}

void TermDictionary::find(std::string_view key, bool folded, bool prefix,
                          std::vector<uint32_t>& out) const {
  const Keys keys(*this, folded);
  if (!prefix) {
    const std::optional<std::size_t> first = first_equal(key, folded);
    // value_or(keys.size()) makes the loop empty when the key is absent.
    for (std::size_t i = first.value_or(keys.size());
         i < keys.size() && keys.key(i) == key; ++i)
      out.push_back(keys.id(i));
    return;
  }
  std::size_t lo = 0, hi = keys.size();
  // The first two levels of the trie narrow the keys that may match.
  if (!key.empty() && !narrow(key, folded, lo, hi)) return;
  // Keys with the prefix are contiguous in sorted order, so the first key without it ends the
  // scan.
  for (std::size_t i = keys.lower_bound(key, lo, hi); i < hi; ++i) {
    const std::string_view k = keys.key(i);
    if (prefix ? !k.starts_with(key) : k != key) break;
    out.push_back(keys.id(i));
  }
}

// For each order, builds the root children (by first scalar) and each root child's children (by
// second scalar), each with its key range [lo, hi) and the byte offset just past its edge.
void TermDictionary::make_levels() {
  for (const bool folded : {false, true}) {
    const Keys keys(*this, folded);
    Levels& levels = levels_[folded];
    levels = {};
    // The child of the keys from `i` on that share their first `bytes`
    // bytes, up to `hi`.
    const auto child_at = [&keys](std::size_t i, std::size_t hi,
                                  std::size_t bytes) {
      // The edge is the first key's scalar starting at `bytes`; following keys join while they
      // have the same bytes there. E.g. sorted {"ab", "ac", "b"} from 0 with bytes 0 gives edge
      // "a", range [0, 2) and next 1.
      const std::string_view first = keys.key(i);
      std::size_t next = bytes;
      const char32_t c = routing_store::decode_utf8(first, next);
      const std::string_view edge = first.substr(bytes, next - bytes);
      std::size_t end = i + 1;
      while (end < hi && keys.key(end).substr(bytes, edge.size()) == edge)
        ++end;
      return Child{static_cast<uint32_t>(i), static_cast<uint32_t>(end),
                   static_cast<uint32_t>(next), c};
    };
    for (std::size_t i = 0; i < keys.size();) {
      if (keys.key(i).empty()) {
        ++i;  // a key that ends at the root: none are made
        continue;
      }
      const Child r = child_at(i, keys.size(), 0);
      levels.root.push_back(r);
      levels.second_at.push_back(static_cast<uint32_t>(levels.second.size()));
      std::size_t j = r.lo;
      while (j < r.hi && keys.key(j).size() == r.next) ++j;
      while (j < r.hi) {
        const Child child = child_at(j, r.hi, r.next);
        levels.second.push_back(child);
        j = child.hi;
      }
      i = r.hi;
    }
    // Closing sentinel so that second_at[r + 1] exists for the last root child.
    levels.second_at.push_back(static_cast<uint32_t>(levels.second.size()));
  }
}

namespace {

// The buffers of a thread's trie walks, kept from one to the next.
struct WalkScratch {
  std::vector<int> rows;
  std::vector<char32_t> path;
};

WalkScratch& walk_scratch() {
  thread_local WalkScratch s;
  return s;
}

}  // namespace

// Depth-first edit-distance walk, counting adjacent transpositions, over the implicit trie of
// sorted keys, with one edit-table row per depth. Depths 0 and 1 take their children from levels;
// deeper nodes split [lo, hi) by the next scalar using a binary search. A branch is dropped once
// no entry of its row is within max_edits.
template <bool kPrefix, typename Emit>
void TermDictionary::walk(std::u32string_view key, int max_edits, bool folded,
                          const Emit& emit) const {
  const Keys keys(*this, folded);
  const Levels& levels = levels_[folded];
  const std::size_t n = key.size();
  const std::size_t width = n + 1;
  // row(depth) is the edit-table row of the trie node at that depth (the
  // distances from each prefix of `key` to the node's prefix).
  // No node deeper than n + max_edits is within reach.
  WalkScratch& scratch = walk_scratch();
  // Rows for depths 0 to n + max_edits + 1, each n + 1 wide; e.g. n = 4 and max_edits = 1 give 7
  // rows of 5. Descent stops by depth n + max_edits, whose children write one row deeper.
  scratch.rows.resize(
      (n + static_cast<std::size_t>(std::max(max_edits, 0)) + 2) * width);
  int* const rows = scratch.rows.data();
  const auto row = [rows, width](std::size_t depth) {
    return rows + depth * width;
  };
  // Row 0 holds the distance from each prefix of key to the empty string: i deletions.
  for (std::size_t i = 0; i <= n; ++i) rows[i] = static_cast<int>(i);
  std::vector<char32_t>& path = scratch.path;  // the node's scalar values
  path.clear();
  constexpr std::size_t kNoRoot = ~std::size_t{0};

  // Visits the node whose keys are [lo, hi), sharing `bytes` bytes; `root`
  // is the index of the root's child on the path at depth 1.
  const auto visit = [&](const auto& self, std::size_t lo, std::size_t hi,
                         std::size_t bytes, std::size_t root) -> void {
    const std::size_t depth = path.size();
    // Distance from the whole key to this node's prefix.
    const int whole = row(depth)[n];
    if constexpr (kPrefix) {
      // In prefix mode a node within reach yields its whole key range at once, since every key
      // below it starts with this prefix.
      if (whole <= max_edits) {
        emit(lo, hi, whole);
        return;
      }
    }
    // Keys that end here are the node's own term(s).
    const std::size_t own = lo;
    while (lo < hi && keys.key(lo).size() == bytes) ++lo;
    // In exact mode only keys ending exactly at this node are emitted, and only when the whole key
    // is within reach.
    if (!kPrefix && lo > own && whole <= max_edits) emit(own, lo, whole);
    // Goes down to the child `c` of keys [lo, end) if it can still lead to a
    // key within reach.
    const auto descend = [&](char32_t c, std::size_t child_lo,
                             std::size_t child_hi, std::size_t next,
                             std::size_t child_root) {
      const int* const prev = row(depth);
      int* const cur = row(depth + 1);
      cur[0] = static_cast<int>(depth + 1);
      int row_min = cur[0];
      for (std::size_t i = 1; i <= n; ++i) {
        // Deletion or insertion from the neighbouring entries, then match or substitution from the
        // diagonal.
        int d = std::min(prev[i] + 1, cur[i - 1] + 1);
        d = std::min(d, prev[i - 1] + (key[i - 1] != c));
        // Adjacent transposition: key's last two scalars swapped against the node's last two,
        // costing one from two rows up.
        if (i > 1 && depth > 0 && key[i - 1] == path[depth - 1] &&
            key[i - 2] == c)
          d = std::min(d, row(depth - 1)[i - 2] + 1);
        cur[i] = d;
        row_min = std::min(row_min, d);
      }
      // Entries only grow from the row minimum deeper down, so a row beyond max_edits cannot lead
      // to a match.
      if (row_min <= max_edits) {
        path.push_back(c);
        self(self, child_lo, child_hi, next, child_root);
        path.pop_back();
      }
    };
    if (depth == 0) {
      for (std::size_t r = 0; r < levels.root.size(); ++r) {
        const Child& child = levels.root[r];
        descend(child.c, child.lo, child.hi, child.next, r);
      }
      return;
    }
    // Depth 1 is reached only through a root child, so root names its precomputed second-level
    // slice.
    if (depth == 1 && root != kNoRoot) {
      for (uint32_t k = levels.second_at[root]; k < levels.second_at[root + 1];
           ++k) {
        const Child& child = levels.second[k];
        descend(child.c, child.lo, child.hi, child.next, kNoRoot);
      }
      return;
    }
    while (lo < hi) {
      const std::string_view first = keys.key(lo);
      std::size_t next = bytes;
      // Decodes the next scalar of the run's first key; its bytes form the edge being split off.
      const char32_t c = routing_store::decode_utf8(first, next);
      // The keys of [lo, hi) that go on with the same bytes follow `lo`.
      // (Every key of the node has more than `bytes` bytes; the edge has one
      // to four, compared here rather than by a call.)
      const auto goes_on = [&](std::size_t i) {
        const std::string_view k = keys.key(i);
        if (k.size() < next) return false;
        for (std::size_t j = bytes; j < next; ++j) {
          if (k[j] != first[j]) return false;
        }
        return true;
      };
      // The keys sharing this edge are contiguous after lo, so a binary search finds where the run
      // ends.
      std::size_t a = lo + 1, b = hi;
      while (a < b) {
        const std::size_t mid = a + (b - a) / 2;
        if (goes_on(mid)) {
          a = mid + 1;
        } else {
          b = mid;
        }
      }
      descend(c, lo, a, next, kNoRoot);
      lo = a;
    }
  };
  visit(visit, 0, keys.size(), 0, kNoRoot);
}

// Each emitted range carries its exact edit count and is converted from order positions to ids.
void TermDictionary::find_within(std::u32string_view key, int max_edits,
                                 bool folded,
                                 std::vector<Neighbour>& out) const {
  const Keys keys(*this, folded);
  walk<false>(key, max_edits, folded,
              [&](std::size_t lo, std::size_t hi, int edits) {
                for (std::size_t i = lo; i < hi; ++i)
                  out.push_back({keys.id(i), edits});
              });
}

void TermDictionary::find_prefix_within(std::u32string_view key, int max_edits,
                                        bool folded,
                                        std::vector<uint32_t>& out) const {
  const Keys keys(*this, folded);
  walk<true>(key, max_edits, folded,
             [&](std::size_t lo, std::size_t hi, int /*edits*/) {
               if (!folded) {
                 // Positions in token order are the ids.
                 for (std::size_t i = lo; i < hi; ++i)
                   out.push_back(static_cast<uint32_t>(i));
               } else {
                 // In folded order positions map to ids through by_folded_, so a range copies a
                 // slice of it.
                 out.insert(
                     out.end(),
                     by_folded_.begin() + static_cast<std::ptrdiff_t>(lo),
                     by_folded_.begin() + static_cast<std::ptrdiff_t>(hi));
               }
             });
}

// Counts capacities rather than sizes, giving the bytes allocated for the arena, terms, folded
// order, trie levels and slot tables.
std::size_t TermDictionary::memory_bytes() const {
  std::size_t levels = 0;
  for (const Levels& l : levels_) {
    levels += (l.root.capacity() + l.second.capacity()) * sizeof(Child) +
              l.second_at.capacity() * sizeof(uint32_t);
  }
  for (const Slots& s : slots_) levels += s.at.capacity() * sizeof(uint32_t);
  return arena_.capacity() + terms_.capacity() * sizeof(Entry) +
         by_folded_.capacity() * sizeof(uint32_t) + levels;
}

// Reads only the fixed head plus the token at the term's offset, and requires the head to be
// complete, name the same token and give the same posting count.
bool PostingsReader::check(const TermDictionary::Term& term) {
  Result<const File*> file = bucket_file(term.bucket);
  if (!file.ok()) return false;
  token_.resize(kBucketEntryFixed + term.token.size());
  if (!file.value()
           ->read_exact_at(token_.data(), token_.size(), term.entry_offset)
           .ok())
    return false;
  const BucketEntryHead head = decode_bucket_entry_head(
      reinterpret_cast<const unsigned char*>(token_.data()), token_.size());
  return head.complete && head.token == term.token &&
         head.posting_count == term.posting_count;
}

Result<const File*> PostingsReader::bucket_file(uint8_t bucket) {
  // Linear search of the files opened so far; each bucket file is opened at most once per reader
  // and then kept in open_.
  for (const auto& [b, f] : open_) {
    if (b == bucket) return &f;
  }
  Result<File> opened = buckets_.open_read(bucket_file_name(bucket));
  if (!opened.ok()) return std::move(opened).error();
  open_.emplace_back(bucket, std::move(opened).value());
  return &open_.back().second;
}

const routing_store::FileMapping* BucketMaps::get(uint8_t bucket) const {
  // call_once runs each bucket's open and map once across threads; a failure leaves the slot null
  // and is never retried.
  std::call_once(once_[bucket], [this, bucket] {
    Result<File> file = buckets_.open_read(bucket_file_name(bucket));
    if (file.ok()) maps_[bucket] = file.value().map();
  });
  return maps_[bucket].get();
}

// Serves posting bytes straight from the mapping when the head there is complete and the whole
// list fits; anything cut short returns nullopt so that the reads take over and report the error.
std::optional<PostingsReader::MappedList> PostingsReader::mapped(
    const TermDictionary::Term& term) const {
  const routing_store::FileMapping* map =
      maps_ != nullptr ? maps_->get(term.bucket) : nullptr;
  if (map == nullptr || term.entry_offset >= map->size()) return std::nullopt;
  const std::size_t available =
      map->size() - static_cast<std::size_t>(term.entry_offset);
  const unsigned char* const p = map->data() + term.entry_offset;
  const BucketEntryHead head = decode_bucket_entry_head(p, available);
  // A different token at the offset gives an empty list, matching what read returns in that case.
  if (head.has_token && head.token != term.token) return MappedList{p, 0};
  if (head.complete && available - head.size >= head.postings_size())
    return MappedList{p + head.size, head.posting_count};
  return std::nullopt;  // cut short in the mapping: the reads tell how
}

// docs must be ascending: the mapped path walks it in order and the fallback binary-searches it.
Result<void> PostingsReader::read_within(const TermDictionary::Term& term,
                                         std::span<const uint32_t> docs,
                                         std::vector<uint32_t>& postings) {
  postings.clear();
  if (const std::optional<MappedList> m = mapped(term)) {
    const unsigned char* const list = m->bytes;
    const std::size_t n = m->count;
    const auto at = [list](std::size_t i) {
      return routing_store::load_u32(list + 4 * i);
    };
    // Each document from where the one before was found: by steps that
    // double, then a binary search.
    std::size_t i = 0;
    for (const uint32_t doc : docs) {
      // E.g. list 2, 4, 6, 8, 10 from i = 0 and doc 9: probes 0, 1 and 3 are below, the next probe
      // 7 is past the end, and the binary search over [4, 5) stops at 4, whose 10 is not 9.
      std::size_t below = i, step = 1, probe = i;
      while (probe < n && at(probe) < doc) {
        below = probe + 1;
        probe += step;
        step *= 2;
      }
      std::size_t hi = std::min(probe + 1, n);
      std::size_t lo = below;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (at(mid) < doc) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      i = lo;
      // Once the list is exhausted, no later doc can match.
      if (i == n) break;
      if (at(i) == doc) postings.push_back(doc);
    }
    return {};
  }
  // Without a mapping the whole list is read and then filtered by binary search in docs.
  if (auto r = read(term, postings); !r.ok()) return r;
  std::erase_if(postings, [docs](uint32_t value) {
    return !std::binary_search(docs.begin(), docs.end(), value);
  });
  return {};
}

Result<void> PostingsReader::read(const TermDictionary::Term& term,
                                  std::vector<uint32_t>& postings) {
  postings.clear();
  if (const std::optional<MappedList> m = mapped(term)) {
    postings.resize(m->count);
    decode_postings(m->bytes, m->count, postings.data());
    return {};
  }
  Result<const File*> opened = bucket_file(term.bucket);
  if (!opened.ok()) return std::move(opened).error();
  const File* file = opened.value();
  // The entry: its token, which must be the term's, its count and postings.
  token_.resize(kBucketEntryFixed + term.token.size());
  if (auto r =
          file->read_exact_at(token_.data(), token_.size(), term.entry_offset);
      !r.ok()) {
    return std::move(r).error();
  }
  const BucketEntryHead head = decode_bucket_entry_head(
      reinterpret_cast<const unsigned char*>(token_.data()), token_.size());
  // A different token at the offset yields an empty list, not an error.
  if (!head.has_token || head.token != term.token) return {};
  const uint32_t c = head.posting_count;
  // The file must hold what the count claims before it is allocated.
  Result<uint64_t> size = file->size();
  if (!size.ok()) return std::move(size).error();
  const uint64_t at = term.entry_offset + head.size;
  // Dividing avoids overflow in 4 * c; e.g. 40 bytes left with c = 11 is a short read.
  if (size.value() < at || (size.value() - at) / 4 < c)
    return Error::short_read();
  std::vector<unsigned char> bytes(std::size_t{4} * c);
  if (auto r = file->read_exact_at(bytes.data(), bytes.size(), at); !r.ok())
    return std::move(r).error();
  postings.resize(c);
  decode_postings(bytes.data(), c, postings.data());
  return {};
}

}  // namespace core_search_index
