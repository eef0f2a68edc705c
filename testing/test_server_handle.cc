/*
 * Hides a TestServer behind a pimpl so that the handle's header names nothing of the server
 * library. Each method forwards to the server's port, or to the gate and invoked counter of its
 * FakeState.
 */
#include "testing/test_server_handle.h"

#include "testing/test_server.h"

namespace server_testing {

struct FakeServerHandle::Impl {
  grpc_server::testing::TestServer server;
};

FakeServerHandle::FakeServerHandle() : impl_(std::make_unique<Impl>()) {}
FakeServerHandle::~FakeServerHandle() = default;
uint16_t FakeServerHandle::port() const { return impl_->server.port(); }
void FakeServerHandle::open_gate() { impl_->server.state().gate.open(); }
void FakeServerHandle::await_waiting(int n) {
  impl_->server.state().gate.await_waiting(n);
}
int FakeServerHandle::invoked() const { return impl_->server.state().invoked; }

}  // namespace server_testing
