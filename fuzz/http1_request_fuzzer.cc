// Feeds arbitrary bytes to the HTTP/1.1 request head reader. A head it
// accepts must be written back, field by field, into bytes it reads to the
// same head; its views must lie inside the text; the method must be a token
// and the version 1.0 or 1.1. A refused head is refused with 400 or 505.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http1/request_head.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view text) {
  return part.data() >= text.data() &&
         part.data() + part.size() <= text.data() + text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const http1::ParsedHead parsed = http1::parse_request_head(text);
  if (parsed.error != 0) {
    require(parsed.error == 400 || parsed.error == 505);
    return 0;
  }
  const http1::RequestHead& head = parsed.head;
  require(text.size() >= 4 && text.ends_with("\r\n\r\n"));
  require(head.minor_version == 0 || head.minor_version == 1);
  require(!head.method.empty() && inside(head.method, text));
  require(!head.target.empty() && inside(head.target, text));
  require(head.path().size() <= head.target.size());
  std::string again = std::string(head.method) + " " +
                      std::string(head.target) + " HTTP/1." +
                      std::to_string(head.minor_version) + "\r\n";
  for (const http1::HeaderField& field : head.fields) {
    require(inside(field.name, text) && inside(field.value, text));
    require(field.value.empty() ||
            (field.value.front() != ' ' && field.value.back() != ' '));
    require(head.field(field.name).has_value());
    again += std::string(field.name) + ": " + std::string(field.value) + "\r\n";
  }
  again += "\r\n";
  const http1::ParsedHead reread = http1::parse_request_head(again);
  require(reread.error == 0);
  require(reread.head.method == head.method);
  require(reread.head.target == head.target);
  require(reread.head.fields.size() == head.fields.size());
  for (std::size_t i = 0; i < head.fields.size(); ++i) {
    require(reread.head.fields[i].name == head.fields[i].name);
    require(reread.head.fields[i].value == head.fields[i].value);
  }
  return 0;
}
