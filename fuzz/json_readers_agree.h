#pragma once

// The check both JSON fuzz targets share: the common-case lexer may give up,
// but what it accepts the exact reader accepts too, with the same value, and
// the library's reader (`loaded`, its result for the same bytes) agrees with
// the exact reader, down to the error's text. Text that is not UTF-8 is
// accepted by neither, and named as such.

#include <string_view>

#include "routing_store/error.h"
#include "routing_store/json.h"
#include "routing_store/utf8.h"

template <typename T>
void check_json_readers_agree(std::string_view input,
                              const routing_store::Result<T>& loaded) {
  namespace json = routing_store::json;
  const json::Text text = json::Text::copy_of(input);
  T fast, exact;
  const bool fast_ok = json::decode_fast(text, json::kRootSpec<T>, &fast);
  if (!routing_store::is_valid_utf8(input)) {
    if (loaded.ok() || fast_ok) __builtin_trap();
    if (loaded.error().message() != json::kNotUtf8) __builtin_trap();
    return;
  }
  const routing_store::Result<void> r =
      json::decode_exact(text, json::kRootSpec<T>, &exact);
  if (r.ok() != loaded.ok()) __builtin_trap();
  if (!r.ok() && loaded.error().message() != r.error().message())
    __builtin_trap();
  if (fast_ok && (!r.ok() || !(fast == exact) || !(loaded.value() == exact)))
    __builtin_trap();
}
