/*
 * Builds the columnar charger table and reads its stations back. ChargerTableBuilder::add gives
 * each record one entry in every station column, plus numbers into three deduplicated stores:
 * texts, four-text labels and offer lists, each looked up through a Numbering hash table keyed by
 * hash_bytes. finish hands the builder's owned vectors to a ChargerTable as its backing.
 * ChargerStation getters use the flags column to tell absent values from the zeros stored for
 * them. make_charger_table feeds a record vector to the builder, while load_charger_overlay_table
 * streams the JSON array through RecordStream so that only one record is decoded at a time.
 */
#include "routing_store/charger_table.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "routing_store/json.h"
#include "routing_store/json_schemas.h"

namespace routing_store {

namespace {

// Cap on stations, offers, text bytes and text numbers: one below the largest u32, so an accepted
// text number stays below kNoText and a number plus one, as Numbering stores it, still fits in 32
// bits.
constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max() - 1;

// A hash of `n` bytes: words mixed by multiplication (no need to resist
// chosen input: a collision costs a comparison, never a wrong number).
uint64_t hash_bytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15;
  // Seeding with the length separates inputs that differ only in trailing zero bytes, which the
  // zero-padded tail would otherwise hash alike. For n = 0 the result is 0: 0 * kMul, then 0 again
  // at the end.
  uint64_t h = n * kMul;
  // Whole 8-byte words, read with memcpy so any alignment works; each is mixed in by xor and
  // multiply, then a shift brings high bits down.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  // The last 1 to 7 bytes, zero-padded into one word in little-endian order.
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  // Numbering uses only the top 32 bits, which the final xor leaves unchanged; the extra multiply
  // spreads every earlier bit into them.
  h *= kMul;
  return h ^ (h >> 32);
}

}  // namespace

// Each optional getter checks its flag bit first: the column holds 0 for an absent value, so only
// the flag tells an absent value from a stored zero.
std::optional<int64_t> ChargerStation::nearest_node_id() const {
  if (!(flags() & station_flag::kNearestNode)) return std::nullopt;
  return table_->columns().nearest_node_id[i_];
}

std::optional<int64_t> ChargerStation::nearest_edge_from_node() const {
  if (!(flags() & station_flag::kEdgeFrom)) return std::nullopt;
  return table_->columns().nearest_edge_from_node[i_];
}

std::optional<int64_t> ChargerStation::nearest_edge_to_node() const {
  if (!(flags() & station_flag::kEdgeTo)) return std::nullopt;
  return table_->columns().nearest_edge_to_node[i_];
}

std::optional<float> ChargerStation::edge_offset_m() const {
  if (!(flags() & station_flag::kEdgeOffset)) return std::nullopt;
  return table_->columns().edge_offset_m[i_];
}

// Every field comes through the getters: absent numbers come back as nullopt from their flags,
// absent texts from kNoText label entries, and offers are copied in stored order.
ChargerOverlayRecord ChargerStation::to_record() const {
  // Copies a viewed text into an owned string and keeps absence as nullopt.
  const auto text = [](std::optional<std::string_view> t) {
    return t ? std::optional<std::string>(*t) : std::nullopt;
  };
  ChargerOverlayRecord r;
  r.id = id();
  r.source = std::string(source());
  r.lat = lat();
  r.lon = lon();
  r.power_kw = power_kw();
  for (const ConnectorOfferView o : offers())
    r.connector_offers.push_back({std::string(o.plug), o.count, o.power_kw});
  r.type2_max_kw = type2_max_kw();
  r.type2_cable_max_kw = type2_cable_max_kw();
  r.operator_ = text(operator_name());
  r.network = text(network());
  r.plug_types = text(plug_types());
  r.is_fast_ac = is_fast_ac();
  r.is_fast_dc = is_fast_dc();
  r.nearest_node_id = nearest_node_id();
  r.nearest_edge_from_node = nearest_edge_from_node();
  r.nearest_edge_to_node = nearest_edge_to_node();
  r.edge_offset_m = edge_offset_m();
  return r;
}

namespace {

// The columns of an empty table: one empty offer list and the start of the
// texts.
struct EmptyTable {
  // Two zero starts make offer list 0 exist and be empty; one zero start means no texts. Being
  // static, this storage is shared by every default-constructed table and needs no backing.
  const uint32_t offer_list_starts[2] = {0, 0};
  const uint32_t text_starts[1] = {0};
};

}  // namespace

ChargerTable::ChargerTable() {
  static const EmptyTable empty;
  columns_.offer_list_starts = Column<uint32_t>(
      reinterpret_cast<const unsigned char*>(empty.offer_list_starts), 2);
  columns_.text_starts = Column<uint32_t>(
      reinterpret_cast<const unsigned char*>(empty.text_starts), 1);
}

// The builder's columns, owned; a finished table keeps them as its backing.
struct ChargerTableBuilder::Columns {
  std::vector<int64_t> id;
  std::vector<double> lat;
  std::vector<double> lon;
  std::vector<float> power_kw;
  std::vector<float> type2_max_kw;
  std::vector<float> type2_cable_max_kw;
  std::vector<float> edge_offset_m;
  std::vector<uint32_t> label;
  std::vector<uint32_t> offer_list;
  std::vector<uint16_t> flags;
  std::vector<int64_t> nearest_node_id;
  std::vector<int64_t> nearest_edge_from_node;
  std::vector<int64_t> nearest_edge_to_node;
  std::vector<uint32_t> labels;
  std::vector<uint32_t> offer_list_starts;
  std::vector<StoredOffer> offers;
  std::vector<uint32_t> text_starts;
  std::vector<char> text_bytes;
};

ChargerTableBuilder::ChargerTableBuilder() : c_(std::make_unique<Columns>()) {
  // Each start column begins with 0, so list or text i spans starts[i] to starts[i + 1], and the
  // number of lists or texts is the column's size minus one.
  c_->offer_list_starts.push_back(0);
  c_->text_starts.push_back(0);
}

// Only per-station columns are reserved; the shared stores grow with the number of distinct
// values, which is not known in advance.
void ChargerTableBuilder::reserve(std::size_t n) {
  Columns& c = *c_;
  c.id.reserve(n);
  c.lat.reserve(n);
  c.lon.reserve(n);
  c.power_kw.reserve(n);
  c.type2_max_kw.reserve(n);
  c.type2_cable_max_kw.reserve(n);
  c.edge_offset_m.reserve(n);
  c.label.reserve(n);
  c.offer_list.reserve(n);
  c.flags.reserve(n);
  c.nearest_node_id.reserve(n);
  c.nearest_edge_from_node.reserve(n);
  c.nearest_edge_to_node.reserve(n);
}

template <typename Same>
uint32_t ChargerTableBuilder::Numbering::find_or_add(uint64_t hash,
                                                     uint32_t next, Same same) {
  // Grows before inserting so the table stays at most half full, which keeps probe runs short and
  // leaves an empty slot to end every search. On first use, size 0 gives 64 slots; the key added
  // with used_ = 31 needs 64 > 64, which fails, so it fits; with used_ = 32, 66 > 64 doubles the
  // table to 128.
  if (2 * (used_ + 1) > slots_.size()) {  // at most half full
    std::vector<uint64_t> old = std::move(slots_);
    // Sizes are always 64 times a power of two, so `mask` selects the low index bits.
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
    const std::size_t mask = slots_.size() - 1;
    for (const uint64_t slot : old) {
      if (slot == 0) continue;
      // Rehashing needs no key comparisons: the stored top hash bits pick the new home slot, and
      // the slot values move unchanged.
      std::size_t i = (slot >> 32) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }
  const std::size_t mask = slots_.size() - 1;
  const uint64_t top = hash >> 32;
  // Linear probing from the slot picked by the top hash bits; the loop ends because a free slot
  // always exists.
  for (std::size_t i = top & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) {
      // Stores number + 1 so that 0 can mean a free slot even for number 0. The caller must then
      // store the key's data under `next`, since `same` reads it on later lookups.
      slots_[i] = top << 32 | (uint64_t{next} + 1);
      ++used_;
      return next;
    }
    // Equal top bits only suggest a match; `same` compares the actual keys, and on a mismatch
    // probing goes on.
    if (slot >> 32 == top) {
      const auto number = static_cast<uint32_t>((slot & 0xFFFFFFFF) - 1);
      if (same(number)) return number;
    }
  }
}

uint32_t ChargerTableBuilder::intern_text(std::string_view text) {
  Columns& c = *c_;
  // The count of texts so far: text_starts has one more entry than there are texts.
  const auto next = static_cast<uint32_t>(c.text_starts.size() - 1);
  const auto stored = [&](uint32_t i) {
    return std::string_view(c.text_bytes.data() + c.text_starts[i],
                            c.text_starts[i + 1] - c.text_starts[i]);
  };
  // `stored(i)` is the bytes of text i; comparing them with the candidate settles hash collisions.
  const uint32_t number =
      texts_.find_or_add(hash_bytes(text.data(), text.size()), next,
                         [&](uint32_t i) { return stored(i) == text; });
  // Any number other than `next` is an existing text, so nothing is appended.
  if (number != next) return number;
  // Keeps text numbers below kMaxCount and the end offset within u32. On overflow the builder is
  // marked and 0 is returned in place of a number; add then fails before pushing this station.
  if (next >= kMaxCount || c.text_bytes.size() + text.size() > kMaxCount) {
    too_large_ = true;
    return 0;
  }
  // Appends the bytes and the new end, so text `next` is complete and `same` can see it from the
  // next lookup on.
  c.text_bytes.insert(c.text_bytes.end(), text.begin(), text.end());
  c.text_starts.push_back(static_cast<uint32_t>(c.text_bytes.size()));
  return number;
}

// Texts are interned first, because their numbers form the label key and the stored offers; then
// the label and offer list are found or added, and only after the size checks are the station
// columns pushed.
Result<void> ChargerTableBuilder::add(const ChargerOverlayRecord& r) {
  Columns& c = *c_;
  // Refuses any further station once a limit was hit, even by an earlier call.
  if (c.id.size() >= kMaxCount || too_large_)
    return Error("the overlay is too large for a charger table");
  namespace f = station_flag;
  // One bit for each optional field present, plus the two fast flags themselves.
  uint16_t flags = 0;
  if (r.power_kw) flags |= f::kPowerKw;
  if (r.type2_max_kw) flags |= f::kType2MaxKw;
  if (r.type2_cable_max_kw) flags |= f::kType2CableMaxKw;
  if (r.is_fast_ac) flags |= f::kFastAc;
  if (r.is_fast_dc) flags |= f::kFastDc;
  if (r.nearest_node_id) flags |= f::kNearestNode;
  if (r.nearest_edge_from_node) flags |= f::kEdgeFrom;
  if (r.nearest_edge_to_node) flags |= f::kEdgeTo;
  if (r.edge_offset_m) flags |= f::kEdgeOffset;

  const auto optional_text = [&](const std::optional<std::string>& t) {
    return t ? intern_text(*t) : kNoText;
  };
  // Braced initializers run left to right, so new texts are numbered in the order source,
  // operator, network, plug types. An absent text is kNoText, so an absent operator and an empty
  // one give different labels.
  const uint32_t label_texts[kLabelTexts] = {
      intern_text(r.source), optional_text(r.operator_),
      optional_text(r.network), optional_text(r.plug_types)};
  const auto next_label = static_cast<uint32_t>(c.labels.size() / kLabelTexts);
  // Labels are deduplicated by their 16 bytes of text numbers: stations sharing all four texts
  // share one label number.
  const uint32_t label = labels_.find_or_add(
      hash_bytes(label_texts, sizeof label_texts), next_label, [&](uint32_t i) {
        return std::memcmp(c.labels.data() + i * kLabelTexts, label_texts,
                           sizeof label_texts) == 0;
      });
  // A new label is appended as four numbers, so label i starts at labels[i * kLabelTexts].
  if (label == next_label) {
    c.labels.insert(c.labels.end(), std::begin(label_texts),
                    std::end(label_texts));
  }

  // offers_ is reused scratch, cleared so that it holds only this record's offers; because plugs
  // are interned, equal offers give equal bytes.
  offers_.clear();
  for (const ConnectorOffer& o : r.connector_offers)
    offers_.push_back({intern_text(o.plug), o.count, o.power_kw});
  // StoredOffer is three 4-byte fields in 12 bytes with no padding, so hashing and memcmp over its
  // bytes compare the stored bits of each value.
  const std::size_t offer_bytes = offers_.size() * sizeof(StoredOffer);
  const auto next_list = static_cast<uint32_t>(c.offer_list_starts.size() - 1);
  const uint32_t list = offer_lists_.find_or_add(
      hash_bytes(offers_.data(), offer_bytes), next_list, [&](uint32_t i) {
        const uint32_t begin = c.offer_list_starts[i];
        // Lists match when their lengths and bytes agree; memcmp is skipped for two empty lists,
        // whose data pointers may be null.
        return c.offer_list_starts[i + 1] - begin == offers_.size() &&
               (offers_.empty() ||
                std::memcmp(c.offers.data() + begin, offers_.data(),
                            offer_bytes) == 0);
      });
  // A new list is appended unless the offers would pass kMaxCount; in that case its end is not
  // recorded and the check below returns the error.
  if (list == next_list) {
    if (c.offers.size() + offers_.size() > kMaxCount) {
      too_large_ = true;
    } else {
      c.offers.insert(c.offers.end(), offers_.begin(), offers_.end());
      c.offer_list_starts.push_back(static_cast<uint32_t>(c.offers.size()));
    }
  }
  // Rejects the station if any store overflowed, or if the list number itself reached the cap.
  if (too_large_ || next_list >= kMaxCount)
    return Error("the overlay is too large for a charger table");

  // The station columns are pushed last and together, so they all keep the same length.
  c.id.push_back(r.id);
  c.lat.push_back(r.lat);
  c.lon.push_back(r.lon);
  // An absent value is stored as 0; its flag bit records whether it was present.
  c.power_kw.push_back(r.power_kw.value_or(0));
  c.type2_max_kw.push_back(r.type2_max_kw.value_or(0));
  c.type2_cable_max_kw.push_back(r.type2_cable_max_kw.value_or(0));
  c.edge_offset_m.push_back(r.edge_offset_m.value_or(0));
  c.label.push_back(label);
  c.offer_list.push_back(list);
  c.flags.push_back(flags);
  c.nearest_node_id.push_back(r.nearest_node_id.value_or(0));
  c.nearest_edge_from_node.push_back(r.nearest_edge_from_node.value_or(0));
  c.nearest_edge_to_node.push_back(r.nearest_edge_to_node.value_or(0));
  return {};
}

ChargerTable ChargerTableBuilder::finish() {
  // Moving c_ into a shared_ptr leaves the vectors where they are, so the Column views built from
  // them stay valid while the table keeps `owned` as its backing.
  std::shared_ptr<const Columns> owned = std::move(c_);
  const Columns& c = *owned;
  ChargerColumns columns;
  columns.id = Column<int64_t>(c.id);
  columns.lat = Column<double>(c.lat);
  columns.lon = Column<double>(c.lon);
  columns.power_kw = Column<float>(c.power_kw);
  columns.type2_max_kw = Column<float>(c.type2_max_kw);
  columns.type2_cable_max_kw = Column<float>(c.type2_cable_max_kw);
  columns.edge_offset_m = Column<float>(c.edge_offset_m);
  columns.label = Column<uint32_t>(c.label);
  columns.offer_list = Column<uint32_t>(c.offer_list);
  columns.flags = Column<uint16_t>(c.flags);
  columns.nearest_node_id = Column<int64_t>(c.nearest_node_id);
  columns.nearest_edge_from_node = Column<int64_t>(c.nearest_edge_from_node);
  columns.nearest_edge_to_node = Column<int64_t>(c.nearest_edge_to_node);
  columns.labels = Column<uint32_t>(c.labels);
  columns.offer_list_starts = Column<uint32_t>(c.offer_list_starts);
  columns.offers = Column<StoredOffer>(c.offers);
  columns.text_starts = Column<uint32_t>(c.text_starts);
  columns.text_bytes = Column<char>(c.text_bytes);
  // The builder becomes a fresh one, with its start columns back at [0], so it can be reused; the
  // table does not depend on it.
  ChargerTable table(columns, std::move(owned));
  *this = ChargerTableBuilder();
  return table;
}

Result<ChargerTable> make_charger_table(
    const std::vector<ChargerOverlayRecord>& records) {
  // Stops at the first record that add rejects and returns its error; the partly built builder is
  // dropped.
  ChargerTableBuilder builder;
  builder.reserve(records.size());
  for (const ChargerOverlayRecord& r : records) {
    Result<void> added = builder.add(r);
    if (!added.ok()) return std::move(added).error();
  }
  return builder.finish();
}

namespace {

// The top-level array of the overlay read as a stream: each record is decoded
// into one scratch record and handed to the builder once complete.
struct RecordStream {
  // Decoded in place for each record in turn; its strings and offer vector keep their capacity
  // from record to record.
  ChargerOverlayRecord scratch;
  ChargerTableBuilder builder;
  std::optional<Error> error;

  // Called when the decoder starts a new element. Every field is reset, since a field missing from
  // the next record would otherwise keep the previous record's value; the scratch record is then
  // returned as the element to fill.
  static void* append(void* seq) {
    ChargerOverlayRecord& r = static_cast<RecordStream*>(seq)->scratch;
    // Back to the defaults, keeping the memory of the texts and offers.
    r.id = 0;
    r.source.clear();
    r.lat = r.lon = 0;
    r.power_kw.reset();
    r.connector_offers.clear();
    r.type2_max_kw.reset();
    r.type2_cable_max_kw.reset();
    r.operator_.reset();
    r.network.reset();
    r.plug_types.reset();
    r.is_fast_ac = r.is_fast_dc = false;
    r.nearest_node_id.reset();
    r.nearest_edge_from_node.reset();
    r.nearest_edge_to_node.reset();
    r.edge_offset_m.reset();
    return &r;
  }
  // Passes the decoder's element-count hint on to the builder.
  static void reserve(void* seq, std::size_t n) {
    static_cast<RecordStream*>(seq)->builder.reserve(n);
  }
  // Called once the element is filled, to hand the scratch record to the builder. After the first
  // builder error, later records are ignored and decoding goes on; that error is reported when
  // decoding ends.
  static void finish(void* seq, void* /*element*/) {
    RecordStream& s = *static_cast<RecordStream*>(seq);
    if (s.error) return;
    Result<void> added = s.builder.add(s.scratch);
    if (!added.ok()) s.error = std::move(added).error();
  }
};

// Uses the record's field spec for each element but this stream's callbacks, so records go into
// the builder rather than into a vector.
constexpr json::SeqSpec kRecordStreamSpec{
    &json::kRecordSpec<ChargerOverlayRecord>, &RecordStream::append,
    &RecordStream::reserve, sizeof(ChargerOverlayRecord),
    &RecordStream::finish};

// The root of the overlay as a stream: the same key, expectation and
// requirement as the root of a std::vector<ChargerOverlayRecord>.
constexpr json::FieldSpec kRecordStreamRoot = [] {
  // Starts from the vector's root so that keys, messages and checks match
  // load_charger_overlay_records; only the sequence handling is replaced.
  json::FieldSpec root = json::kRootSpec<std::vector<ChargerOverlayRecord>>;
  root.seq = &kRecordStreamSpec;
  return root;
}();

}  // namespace

Result<ChargerTable> load_charger_overlay_table(
    const std::filesystem::path& path) {
  constexpr std::string_view kReadContext =
      "Failed to read charger overlay records: ";
  constexpr std::string_view kParseContext =
      "Failed to parse charger overlay records: ";
  // Kept in an optional so that it can be rebuilt from scratch if the fast decode fails partway.
  std::optional<RecordStream> stream;
  {
    // A failure to read gets the read context, as in load_charger_overlay_records.
    Result<json::Text> text = json::read_file(path);
    if (!text.ok()) {
      return std::move(text).error().context(std::string(kReadContext) +
                                             display_path(path));
    }
    stream.emplace();
    // The fast decoder reports only success or failure; on failure, the records it already added
    // are thrown away below.
    if (!json::decode_fast(text.value(), kRecordStreamRoot, &*stream)) {
      // As json::decode: the encoding first, then the exact reader from the
      // start, which names the error (or reads what the fast one left).
      if (!is_valid_utf8(text.value().view())) {
        // Invalid UTF-8 anywhere is a read error, even where the JSON fails earlier in the text.
        return Error(std::string(json::kNotUtf8))
            .context(std::string(kReadContext) + display_path(path));
      }
      // A fresh stream and builder, so no record from the failed fast pass is counted twice.
      stream.emplace();
      Result<void> r =
          json::decode_exact(text.value(), kRecordStreamRoot, &*stream);
      if (!r.ok()) {
        // Errors from the exact decoder get the parse context.
        return std::move(r).error().context(std::string(kParseContext) +
                                            display_path(path));
      }
    }
  }  // the text is freed before the table is made
  // A builder error, such as an overlay too large for a table, is also reported as a failure to
  // parse the file.
  if (stream->error) {
    return std::move(*stream->error)
        .context(std::string(kParseContext) + display_path(path));
  }
  // The table's columns live in the builder's vectors, so freeing the text earlier does not affect
  // them.
  return stream->builder.finish();
}

}  // namespace routing_store
