/*
 * Builds, once, from the charger table's columns, the summaries that let a walk by distance skip
 * stations and subtrees. Stations are first counted per label and per offer list. NameBits then
 * numbers each distinct lower-cased plug name or label name, weighs it by those counts, and hands
 * out bits by rank. NumberLists remember which name numbers each label and offer list holds, so
 * their bit sets can be ORed once the bits exist. Station summaries are built in file order,
 * copied into the index's order, and then folded into leaf and upper node summaries.
 */
#include "station_summary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "routing_store/core_search/unicode.h"

namespace varnu_search {

namespace {

using routing_store::ChargerColumns;
using routing_store::kLabelTexts;
using routing_store::kNoText;

// Distinct lower-cased names, numbered as met, with how many stations have
// each; then a bit for each.
class NameBits {
 public:
  // Returns the name's number. A lower-cased name not met before gets the next free number, which
  // is the count of names so far, so names that differ only in case share one number.
  uint32_t number(std::string_view name) {
    const auto [it, added] =
        numbers_.try_emplace(routing_store::core_search::to_lower_full(name),
                             static_cast<uint32_t>(counts_.size()));
    if (added) counts_.push_back(0);
    return it->second;
  }
  void count(uint32_t number, uint64_t stations) {
    counts_[number] += stations;
  }

  // The most common names get bits first..shared - 1, in order of how many
  // stations have them (then by name); the rest share bit `shared`.
  // `bits` gets each name's bit, and the result holds each number's.
  std::vector<uint64_t> assign(
      unsigned first, unsigned shared,
      std::unordered_map<std::string, uint64_t>& bits) {
    // Ranks by descending station count, with ties broken by ascending name: the comparison puts a
    // before b when counts_[a] > counts_[b]. The pointers point at keys of numbers_, which does
    // not change while they are in use.
    std::vector<std::pair<const std::string*, uint32_t>> ranked;
    ranked.reserve(numbers_.size());
    for (const auto& [name, number] : numbers_)
      ranked.emplace_back(&name, number);
    std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
      return std::make_tuple(counts_[b.second], *a.first) <
             std::make_tuple(counts_[a.second], *b.first);
    });
    std::vector<uint64_t> by_number(counts_.size());
    for (std::size_t rank = 0; rank < ranked.size(); ++rank) {
      // With the plug range (first 2, shared 31), ranks 0..28 get bits 2..30. Rank 29 and every
      // later rank get bit 31, so the least common names share that bit.
      const unsigned bit =
          std::min(first + static_cast<unsigned>(rank), shared);
      by_number[ranked[rank].second] = uint64_t{1} << bit;
      bits.emplace(*ranked[rank].first, uint64_t{1} << bit);
    }
    return by_number;
  }

 private:
  std::unordered_map<std::string, uint32_t> numbers_;
  std::vector<uint64_t> counts_;
};

// Lists of name numbers, one after another: list i is
// numbers[starts[i], starts[i + 1]).
struct NumberLists {
  std::vector<uint32_t> starts{0};
  std::vector<uint32_t> numbers;

  void end_list() { starts.push_back(static_cast<uint32_t>(numbers.size())); }
  std::size_t size() const { return starts.size() - 1; }
  template <typename Visit>
  void for_each(std::size_t list, Visit visit) const {
    for (uint32_t k = starts[list]; k < starts[list + 1]; ++k)
      visit(numbers[k]);
  }
};

}  // namespace

double best_power_kw(const routing_store::ChargerStation& station) {
  const std::optional<float> own = station.power_kw();
  double best = own ? static_cast<double>(*own) : 0.0;
  for (const routing_store::ConnectorOfferView o : station.offers())
    best = std::max(best, static_cast<double>(o.power_kw));
  return best;
}

StationSummaries::StationSummaries(
    const routing_store::ChargerTable& table,
    const routing_store::geo::PointIndex& index) {
  const ChargerColumns& c = table.columns();
  // Each label holds kLabelTexts text numbers in a row. The guard on list_count keeps an empty
  // starts column from wrapping size() - 1.
  const std::size_t label_count = c.labels.size() / kLabelTexts;
  const std::size_t list_count =
      c.offer_list_starts.size() > 0 ? c.offer_list_starts.size() - 1 : 0;
  std::vector<uint64_t> label_stations(label_count), list_stations(list_count);
  // Counts stations per label and per offer list, so a name's weight is the number of stations
  // that carry it, not the number of labels or lists that name it.
  for (std::size_t i = 0; i < table.size(); ++i) {
    ++label_stations[c.label[i]];
    ++list_stations[c.offer_list[i]];
  }

  // The names of each label and each offer list, counted by station. A
  // text's name number is looked up once (texts are shared).
  NameBits plugs, names;
  const std::size_t text_count =
      c.text_starts.size() > 0 ? c.text_starts.size() - 1 : 0;
  // Marks a text whose number is not looked up yet. Plugs and names keep separate caches because
  // one text can be numbered in each NameBits.
  constexpr uint32_t kUnset = 0xFFFFFFFF;
  std::vector<uint32_t> name_of_text(text_count, kUnset);
  std::vector<uint32_t> plug_of_text(text_count, kUnset);
  const auto number_of = [&](NameBits& bits, std::vector<uint32_t>& of_text,
                             uint32_t t) {
    if (of_text[t] == kUnset) of_text[t] = bits.number(table.text(t));
    return of_text[t];
  };
  NumberLists label_plugs, label_names, list_plugs;
  for (std::size_t l = 0; l < label_count; ++l) {
    // Texts 1 and 2 of a label are its names; a missing one (kNoText) adds nothing to the list.
    for (const std::size_t which : {std::size_t{1}, std::size_t{2}}) {
      const uint32_t t = c.labels[l * kLabelTexts + which];
      if (t == kNoText) continue;
      const uint32_t number = number_of(names, name_of_text, t);
      names.count(number, label_stations[l]);
      label_names.numbers.push_back(number);
    }
    label_names.end_list();
  }
  for (std::size_t l = 0; l < label_count; ++l) {
    // Text 3 is the label's plug_types. Its pieces are numbered one by one and skip the text
    // cache, since the whole text is not a name. "CCS; Type 2" gives "ccs" and "type 2", and an
    // empty piece, as in "A;;B", is numbered as the empty name.
    const uint32_t t = c.labels[l * kLabelTexts + 3];
    if (t != kNoText) {
      // The plug_types text alone, split as any_plug_name() splits it.
      std::string_view rest = table.text(t);
      const auto space = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
      };
      while (true) {
        const std::size_t cut = rest.find(';');
        std::string_view name = rest.substr(0, cut);
        while (!name.empty() && space(name.front())) name.remove_prefix(1);
        while (!name.empty() && space(name.back())) name.remove_suffix(1);
        const uint32_t number = plugs.number(name);
        plugs.count(number, label_stations[l]);
        label_plugs.numbers.push_back(number);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
    label_plugs.end_list();
  }
  for (std::size_t o = 0; o < list_count; ++o) {
    for (uint32_t k = c.offer_list_starts[o]; k < c.offer_list_starts[o + 1];
         ++k) {
      // Offer plugs share `plugs` with the plug_types pieces, so a plug named both ways gets one
      // number and one bit.
      const uint32_t number = number_of(plugs, plug_of_text, c.offers[k].plug);
      plugs.count(number, list_stations[o]);
      list_plugs.numbers.push_back(number);
    }
    list_plugs.end_list();
  }

  // Bits can only be given out once every station has been counted. This also fills plug_bits_ and
  // name_bits_, which the filter looks up by lower-cased name.
  const std::vector<uint64_t> plug_bit =
      plugs.assign(kFirstPlugBit, kSharedPlugBit, plug_bits_);
  const std::vector<uint64_t> name_bit =
      names.assign(kFirstNameBit, kSharedNameBit, name_bits_);
  std::vector<uint64_t> label_bits(label_count), list_bits(list_count);
  for (std::size_t l = 0; l < label_count; ++l) {
    label_plugs.for_each(l, [&](uint32_t n) { label_bits[l] |= plug_bit[n]; });
    label_names.for_each(l, [&](uint32_t n) { label_bits[l] |= name_bit[n]; });
  }
  for (std::size_t o = 0; o < list_count; ++o)
    list_plugs.for_each(o, [&](uint32_t n) { list_bits[o] |= plug_bit[n]; });

  // Each station's summary in file order (the columns read one after
  // another), then in the index's order.
  std::vector<float> power(table.size());
  std::vector<uint64_t> station_bits(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const uint16_t flags = c.flags[i];
    uint64_t bits = label_bits[c.label[i]] | list_bits[c.offer_list[i]];
    if (flags & routing_store::station_flag::kFastDc) bits |= kFastDc;
    if (flags & routing_store::station_flag::kFastAc) bits |= kFastAc;
    station_bits[i] = bits;
    power[i] = static_cast<float>(best_power_kw(table.station(i)));
  }
  const std::size_t n = index.size();
  item_power_.resize(n);
  item_bits_.resize(n);
  // Position p of the index holds station id_at(p), so the item arrays follow the order the walk
  // reads.
  for (std::size_t p = 0; p < n; ++p) {
    const uint32_t i = index.id_at(p);
    item_bits_[p] = station_bits[i];
    item_power_[p] = power[i];
  }
  // The leaves (the first nodes, each over kNodeSize items) from their
  // items; every other node from the leaves under it.
  const std::size_t leaves =
      (n + routing_store::geo::PointIndex::kNodeSize - 1) /
      routing_store::geo::PointIndex::kNodeSize;
  node_power_.resize(index.node_count());
  node_bits_.resize(index.node_count());
  for (std::size_t node = 0; node < index.node_count(); ++node) {
    auto [first, end] = index.node_items(node);
    const float* powers = item_power_.data();
    const uint64_t* bits_of = item_bits_.data();
    // Upper nodes read leaf summaries. Their item range, divided by kNodeSize with the end rounded
    // up, gives the leaves under them; with a kNodeSize of 16, items [32, 70) map to leaves [2,
    // 5). This relies on leaf k starting at item k * kNodeSize, and on leaves coming first so they
    // are finished before any upper node reads them.
    if (node >= leaves) {
      first /= routing_store::geo::PointIndex::kNodeSize;
      end = (end + routing_store::geo::PointIndex::kNodeSize - 1) /
            routing_store::geo::PointIndex::kNodeSize;
      powers = node_power_.data();
      bits_of = node_bits_.data();
    }
    // Starting at -infinity and comparing with > skips NaN powers, because every comparison with
    // NaN is false. A range without a number power keeps -infinity.
    float most = -std::numeric_limits<float>::infinity();
    uint64_t bits = 0;
    for (std::size_t k = first; k < end; ++k) {
      if (powers[k] > most) most = powers[k];
      bits |= bits_of[k];
    }
    node_power_[node] = most;
    node_bits_[node] = bits;
  }
}

// Counts the capacities of the four summary arrays only; the two name maps are not included.
std::size_t StationSummaries::memory_bytes() const {
  return item_power_.capacity() * sizeof(float) +
         item_bits_.capacity() * sizeof(uint64_t) +
         node_power_.capacity() * sizeof(float) +
         node_bits_.capacity() * sizeof(uint64_t);
}

}  // namespace varnu_search
