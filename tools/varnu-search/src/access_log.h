#pragma once

// The access log: one line per call under the log target "access",
//   ... INFO access: call method=/pkg.Svc/M status=0 duration_ms=0.412
//       peer=127.0.0.1:50412 request_bytes=17 response_bytes=230
// Text that the client chose (the path) is written with every byte outside
// visible ASCII, '%' and '"' percent-encoded, so a line stays one line and
// its fields stay apart. Thread-safe.

#include <string>
#include <string_view>

#include "grpc_server/observer.h"

namespace varnu_search {

inline constexpr char kAccessLogTarget[] = "access";

class AccessLog final : public grpc_server::Observer {
 public:
  void call_finished(const grpc_server::CallRecord& call) override;
};

// `text` with bytes outside '!'..'~', '%' and '"' written as %XX.
std::string escape_log_field(std::string_view text);

}  // namespace varnu_search
