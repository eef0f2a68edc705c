#pragma once

// The decoder that both lexers feed: a RapidJSON SAX handler that stores each
// value into typed records while the text is read, stops at the first error
// and keeps what is needed to place it. Internal to the JSON layer.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

// RapidJSON comes in through this header, so that every file of the layer
// sees it configured alike. SSE2 is part of x86-64; its lexer then skips
// whitespace and scans strings sixteen bytes at a time, reading whole aligned
// blocks (Text pads for them).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "routing_store/json_record.h"
#include "routing_store/json_scalar.h"

namespace routing_store::json::internal {

inline constexpr uint32_t kNoField = std::numeric_limits<uint32_t>::max();

// The lexer event during which decoding failed; with the lexer's offset it
// locates the value.
enum class Event : uint8_t {
  kNull,
  kTrue,
  kFalse,
  kNumber,
  kString,
  kKey,
  kOpen,
  kClose
};

// Where an error lies, relative to the value of the failed event.
enum class Anchor : uint8_t {
  kEnd,     // after the value's last character
  kBefore,  // before its first character (a container that was not entered)
  kStart,   // on its first character
};

static_assert(std::endian::native == std::endian::little,
              "FieldSpec::KeyWords");

// Whether `key` is field.key. With `padded`, at least 24 bytes can be read
// from key.data(), and the first 24 are compared as three words.
inline bool same_key(const FieldSpec& field, std::string_view key,
                     bool padded) {
  const std::size_t n = key.size();
  if (n != field.key.size()) return false;
  if (!padded)
    return n == 0 || std::memcmp(key.data(), field.key.data(), n) == 0;
  const FieldSpec::KeyWords& k = field.key_words;
  uint64_t w[3];
  std::memcpy(w, key.data(), sizeof w);
  if ((((w[0] ^ k.word[0]) & k.mask[0]) | ((w[1] ^ k.word[1]) & k.mask[1]) |
       ((w[2] ^ k.word[2]) & k.mask[2])) != 0) {
    return false;
  }
  return n <= 24 ||
         std::memcmp(key.data() + 24, field.key.data() + 24, n - 24) == 0;
}

struct Frame {
  enum class Kind : uint8_t { kRoot, kKeyed, kPositional, kSeq, kSkip };
  Kind kind = Kind::kRoot;
  // kKeyed: the field whose value comes next (kNoField: an unknown key's);
  // kPositional: the next field; kSeq: the elements so far; kSkip:
  // containers open within the skipped value.
  uint32_t index = 0;
  uint32_t hint = 0;  // kKeyed: where to look for the next key first
  uint64_t seen = 0;  // kKeyed: the fields given so far
  const RecordSpec* record = nullptr;
  const SeqSpec* seq = nullptr;
  void* object = nullptr;
};

// The RapidJSON SAX handler: turns lexer events into stores into typed
// records and stops at the first error. A skipped value is still lexed, and
// so fully checked, by the lexer.
class Decoder final {
 public:
  // `exact`: the lexer is RapidJSON, which lets a lone trailing surrogate
  // escape (\uDC00) through as invalid UTF-8; the decoder refuses it in keys
  // and in the values it keeps.
  Decoder(const FieldSpec& root, void* object, bool exact = false)
      : root_(&root), exact_(exact) {
    frames_[0].object = object;
  }

  // Lets the decoder size the top-level sequence from how far into the text
  // its first elements reach: `*cursor` is the lexer's place in `text`.
  void set_progress(const char* const* cursor, std::string_view text) {
    cursor_ = cursor;
    text_ = text;
  }

  const std::string& error() const { return error_; }
  Event event() const { return event_; }
  Anchor anchor() const { return anchor_; }

  bool Null() {
    event_ = Event::kNull;
    return scalar(Scalar{Scalar::Kind::kNull, false, {}, {}});
  }
  bool Bool(bool b) {
    event_ = b ? Event::kTrue : Event::kFalse;
    return scalar(Scalar{Scalar::Kind::kBool, b, {}, {}});
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    event_ = Event::kNumber;
    return scalar(
        Scalar{Scalar::Kind::kNumber, false, std::string_view(s, n), {}});
  }
  // A number whose digits the lexer has read.
  bool Number(std::string_view literal, const Scalar::Digits& digits) {
    event_ = Event::kNumber;
    return scalar(Scalar{Scalar::Kind::kNumber, false, literal, digits});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    event_ = Event::kString;
    return scalar(
        Scalar{Scalar::Kind::kString, false, std::string_view(s, n), {}});
  }
  // Numbers arrive as literals only (kParseNumbersAsStringsFlag).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool StartObject() { return open(/*is_object=*/true); }
  bool StartArray() { return open(/*is_object=*/false); }

  // `copy` is false when the key stands in the text itself, which padding
  // follows (both lexers; the fast one copies keys with escapes).
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) return true;
    const std::string_view key(s, n);
    if (exact_ && has_surrogate(key)) {
      event_ = Event::kString;
      return lone_surrogate();
    }
    const std::span<const FieldSpec> fields = f.record->fields;
    const bool padded = !copy;
    uint32_t i = f.hint;  // keys mostly come in field order
    if (i >= fields.size() || !same_key(fields[i], key, padded)) {
      for (i = 0; i < fields.size() && !same_key(fields[i], key, padded); ++i) {
      }
    }
    if (i == fields.size()) {
      f.index = kNoField;
      return true;
    }
    const uint64_t bit = uint64_t{1} << i;
    if (f.seen & bit) {
      event_ = Event::kKey;
      return fail("duplicate field `" + std::string(key) + "`", Anchor::kEnd);
    }
    f.seen |= bit;
    f.index = i;
    f.hint = i + 1;
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    --depth_;
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) {
      if (--f.index == 0) --top_;
      return true;
    }
    const uint64_t missing = f.record->required & ~f.seen;
    if (missing != 0) {
      event_ = Event::kClose;
      return fail(
          "missing field `" +
              std::string(f.record->fields[std::countr_zero(missing)].key) +
              "`",
          Anchor::kEnd);
    }
    pop();
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    --depth_;
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) {
      if (--f.index == 0) --top_;
      return true;
    }
    if (f.kind == Frame::Kind::kPositional &&
        f.index < f.record->fields.size()) {
      event_ = Event::kClose;
      return fail("invalid length " + std::to_string(f.index) +
                      ", expected struct " + std::string(f.record->name) +
                      " with " + std::to_string(f.record->fields.size()) +
                      " elements",
                  Anchor::kEnd);
    }
    pop();
    return true;
  }

 private:
  // Closes the record or sequence on top; an element of a sequence that
  // wants to know is then complete.
  void pop() {
    const Frame& done = *top_--;
    if (top_->kind == Frame::Kind::kSeq && top_->seq->finish != nullptr)
      top_->seq->finish(top_->object, done.object);
  }

  // A UTF-16 surrogate encoded as UTF-8 (ED A0..BF xx), which only an
  // escape can produce here: the text itself is valid UTF-8.
  static bool has_surrogate(std::string_view s) {
    for (std::size_t i = s.find('\xED'); i != std::string_view::npos;
         i = s.find('\xED', i + 1)) {
      if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0)
        return true;
    }
    return false;
  }

  // Reserves room for the whole top-level sequence, estimated from the
  // text its first kSampleElements took, so that a large file's records are
  // neither moved nor held twice while the vector grows. Called before the
  // next element is appended, when no frame refers to an element.
  void reserve_top_level(const Frame& f);

  bool lone_surrogate() {
    return fail("invalid unicode code point", Anchor::kEnd);
  }

  bool fail(std::string message, Anchor anchor) {
    error_ = std::move(message);
    anchor_ = anchor;
    return false;
  }

  static std::string expected_of(const FieldSpec& field);

  // The field that the next value of frame `f` belongs to and the object
  // holding it; `field` is null when the value is to be skipped. False on
  // error.
  bool target(Frame& f, const FieldSpec*& field, void*& object) {
    object = f.object;
    switch (f.kind) {
      case Frame::Kind::kRoot:
        field = root_;
        return true;
      case Frame::Kind::kKeyed:
        field = f.index == kNoField ? nullptr : &f.record->fields[f.index];
        return true;
      case Frame::Kind::kPositional:
        if (f.index == f.record->fields.size()) {
          return fail("trailing characters", Anchor::kStart);
        }
        field = &f.record->fields[f.index++];
        return true;
      case Frame::Kind::kSeq:
        element_.record = f.seq->element;
        field = &element_;
        return true;
      case Frame::Kind::kSkip:
        field = nullptr;
        return true;
    }
    return false;
  }

  bool scalar(const Scalar& v) {
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) return true;
    const FieldSpec* field;
    void* object;
    if (!target(f, field, object)) return false;
    if (field == nullptr) return true;
    if (exact_ && v.kind == Scalar::Kind::kString && has_surrogate(v.text)) {
      return lone_surrogate();
    }
    if (field->store == nullptr)
      return fail(invalid_type(v, expected_of(*field)), Anchor::kEnd);
    if (!field->store(field->slot(object), v, error_)) {
      anchor_ = Anchor::kEnd;
      return false;
    }
    return true;
  }

  bool open(bool is_object) {
    event_ = Event::kOpen;
    if (++depth_ > kMaxNestingDepth)
      return fail("recursion limit exceeded", Anchor::kStart);
    Frame& f = *top_;
    if (f.kind == Frame::Kind::kSkip) {
      ++f.index;
      return true;
    }
    const FieldSpec* field;
    void* object;
    if (!target(f, field, object)) return false;
    Frame child;
    if (field == nullptr) {
      child.kind = Frame::Kind::kSkip;
      child.index = 1;
    } else if (field == &element_) {
      if (f.index++ == kSampleElements && top_ == frames_ + 1 &&
          cursor_ != nullptr) {
        reserve_top_level(f);
      }
      child.kind = is_object ? Frame::Kind::kKeyed : Frame::Kind::kPositional;
      child.record = field->record;
      child.object = f.seq->append(object);
    } else if (field->record != nullptr) {
      child.kind = is_object ? Frame::Kind::kKeyed : Frame::Kind::kPositional;
      child.record = field->record;
      child.object = field->slot(object);
    } else if (field->seq != nullptr && !is_object) {
      child.kind = Frame::Kind::kSeq;
      child.seq = field->seq;
      child.object = field->slot(object);
    } else {
      return fail(std::string("invalid type: ") +
                      (is_object ? "map" : "sequence") + ", expected " +
                      expected_of(*field),
                  Anchor::kBefore);
    }
    *++top_ = child;
    return true;
  }

  // The root frame, then one frame per open container, except that one
  // frame stands for a whole skipped value.
  Frame frames_[kMaxNestingDepth + 1];
  Frame* top_ = frames_;
  static constexpr uint32_t kSampleElements = 4096;

  const FieldSpec* root_;
  const bool exact_;
  const char* const* cursor_ = nullptr;
  std::string_view text_;
  FieldSpec element_{};  // stands for "an element of the sequence on top"
  uint32_t depth_ = 0;
  Event event_ = Event::kNull;
  Anchor anchor_ = Anchor::kEnd;
  std::string error_;
};

}  // namespace routing_store::json::internal
