#include "routing_store/json_errors.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "routing_store/json_decoder.h"

namespace routing_store::json {

TextPosition position_after(std::string_view text, std::size_t index) {
  const std::string_view before = text.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start =
      last_newline == std::string_view::npos ? 0 : last_newline + 1;
  return {1 + static_cast<std::size_t>(
                  std::count(before.begin(), before.end(), '\n')),
          index - line_start};
}

namespace {

using internal::Anchor;
using internal::Decoder;
using internal::Event;

// The opening quote of the string whose closing quote is at text[close].
std::size_t opening_quote(std::string_view text, std::size_t close) {
  for (std::size_t p = std::min(close, text.size()); p-- > 0;) {
    if (text[p] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < p && text[p - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return p;
  }
  return 0;
}

struct Located {
  std::string message;
  std::size_t index;  // the message's place: position_after(text, index)
};

// Where a decoder error lies: `offset` is where the lexer stopped for it.
std::size_t field_error_index(std::string_view text, std::size_t offset,
                              Event event, Anchor anchor) {
  std::size_t start = offset, end = offset;
  switch (event) {
    case Event::kNull:
    case Event::kTrue:
      start = offset - std::min<std::size_t>(offset, 4);
      break;
    case Event::kFalse:
      start = offset - std::min<std::size_t>(offset, 5);
      break;
    case Event::kNumber:  // the lexer stops at the start of a number
      while (end < text.size() &&
             std::strchr("+-.0123456789eE", text[end]) != nullptr &&
             text[end] != '\0') {
        ++end;
      }
      break;
    case Event::kString:
      start = opening_quote(text, offset - std::min<std::size_t>(offset, 1));
      break;
    case Event::kKey:  // the reader has also passed the whitespace after a key
      while (end < text.size() && is_whitespace(text[end])) ++end;
      break;
    case Event::kOpen:
      start = offset - std::min<std::size_t>(offset, 1);
      break;
    case Event::kClose:
      break;
  }
  switch (anchor) {
    case Anchor::kEnd:
      return end;
    case Anchor::kBefore:
      return start;
    case Anchor::kStart:
      return start + 1;
  }
  return end;
}

// The message and place of a syntax error the lexer found at `offset`.
Located syntax_error(std::string_view text, rapidjson::ParseErrorCode code,
                     std::size_t offset) {
  const std::size_t n = text.size();
  const bool eof = offset >= n;
  const char c = eof ? '\0' : text[offset];
  const std::size_t at = std::min(offset + 1, n);  // on the offending character
  auto previous_token = [&]() -> char {
    for (std::size_t p = std::min(offset, n); p-- > 0;) {
      if (!is_whitespace(text[p])) return text[p];
    }
    return '\0';
  };
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return {eof ? "EOF while parsing a value" : "expected value", at};
    case rapidjson::kParseErrorValueInvalid: {
      if (eof) {
        // After "[" or "," the reader is inside a list (after a "," in an
        // object it reports a missing name instead).
        const char before = previous_token();
        return {before == '[' || before == ',' ? "EOF while parsing a list"
                                               : "EOF while parsing a value",
                n};
      }
      if (c == ']' && previous_token() == ',') return {"trailing comma", at};
      if (offset > 0 && text[offset - 1] == '-') return {"invalid number", at};
      // Inside a literal such as nul?
      for (std::string_view literal : {"null", "true", "false"}) {
        for (std::size_t len = 1; len < literal.size() && len <= offset;
             ++len) {
          if (text.substr(offset - len, len) == literal.substr(0, len)) {
            return {"expected ident", at};
          }
        }
      }
      return {"expected value", at};
    }
    case rapidjson::kParseErrorObjectMissName:
      if (eof) return {"EOF while parsing an object", n};
      return {c == '}' ? "trailing comma" : "key must be a string", at};
    case rapidjson::kParseErrorObjectMissColon:
      return {eof ? "EOF while parsing an object" : "expected `:`", at};
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return {eof ? "EOF while parsing an object" : "expected `,` or `}`", at};
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return {eof ? "EOF while parsing a list" : "expected `,` or `]`", at};
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: {
      // `offset` is the backslash of \uXXXX
      std::size_t p = offset + 2;
      for (int k = 0;
           k < 4 && p < n && std::isxdigit(static_cast<unsigned char>(text[p]));
           ++k) {
        ++p;
      }
      if (p >= n) return {"EOF while parsing a string", n};
      return {"invalid escape", p + 1};
    }
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return {"lone leading surrogate in hex escape", std::min(offset + 6, n)};
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (c == '\\') {
        if (offset + 1 >= n) return {"EOF while parsing a string", n};
        return {"invalid escape", offset + 2};
      }
      return {
          "control character (\\u0000-\\u001F) found while parsing a string",
          at};
    case rapidjson::kParseErrorStringMissQuotationMark:
      if (eof) return {"EOF while parsing a string", n};
      return {
          "control character (\\u0000-\\u001F) found while parsing a string",
          at};
    case rapidjson::kParseErrorStringInvalidEncoding:
      return {"invalid unicode code point", at};
    case rapidjson::kParseErrorNumberTooBig:
      return {std::string(kNumberOutOfRange), at};
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return {eof ? "EOF while parsing a value" : "invalid number", at};
    default:
      return {"expected value", at};
  }
}

}  // namespace

Result<void> decode_exact(const Text& text, const FieldSpec& root,
                          void* object) {
  // In situ, on a copy: strings are unescaped over the copy's own bytes and
  // numbers handed over as they stand, and RapidJSON's internal stack is
  // never used. Recursive descent is safe: the decoder refuses to open a
  // container beyond kMaxNestingDepth before the lexer descends into it.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  Text work = Text::copy_of(text.view());
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(work.data());
  Decoder decoder(root, object, /*exact=*/true);
  const rapidjson::ParseResult r = reader.Parse<kFlags>(in, decoder);
  const std::string_view view = text.view();  // the original places errors
  Located e{{}, 0};
  if (r.IsError() && r.Code() == rapidjson::kParseErrorTermination) {
    e = {decoder.error(), field_error_index(view, r.Offset(), decoder.event(),
                                            decoder.anchor())};
  } else if (r.IsError()) {
    e = syntax_error(view, r.Code(), r.Offset());
  } else {
    std::size_t i = in.Tell();
    while (i < view.size() && is_whitespace(view[i])) ++i;
    if (i == view.size()) return {};
    e = {"trailing characters", i + 1};
  }
  const TextPosition p = position_after(view, std::min(e.index, view.size()));
  return Error(e.message + " at line " + std::to_string(p.line) + " column " +
               std::to_string(p.column));
}

}  // namespace routing_store::json
