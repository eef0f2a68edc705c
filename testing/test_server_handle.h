#pragma once

// The test server behind a handle whose header names nothing of the server
// library, for tests that include gRPC's own headers: gRPC's C API declares a
// global `grpc_server` that clashes with this library's namespace.

#include <cstdint>
#include <memory>

namespace server_testing {

// A TestServer with the FakeService (see test_service.h for its methods).
class FakeServerHandle {
 public:
  FakeServerHandle();
  ~FakeServerHandle();

  uint16_t port() const;
  void open_gate();
  void await_waiting(int n);
  int invoked() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server_testing
