/*
 * Serves the gRPC health Check and Watch methods from a shared HealthStatus, a mutex-guarded map
 * from service name to status plus a set of registered wakers. set, set_all and end_watches change
 * the state and then wake every registered waker. A Check call decodes the service name and
 * answers once from the map. A Watch call registers its waker on the first message, writes the
 * status whenever a wake finds it changed, ends with UNAVAILABLE once watches are ended, and
 * unregisters in its destructor.
 */
#include "proto/health.h"

#include <utility>

#include "proto/fields.h"

namespace proto {

using grpc_server::Status;
using grpc_server::StatusCode;

namespace {

// HealthCheckRequest: the service name, or the error of a message that does
// not decode.
routing_store::Result<std::string> decode_request(std::string_view message) {
  // The callback assigns on every occurrence, so the last service field wins; a message without
  // one yields the empty name.
  std::string service;
  routing_store::Result<void> read = fields::read(
      message, "HealthCheckRequest",
      {{1, "service", fields::Field::Kind::kString}},
      [&](uint32_t, const fields::Value& v) { service.assign(v.bytes); });
  if (!read.ok()) return std::move(read).error();
  return service;
}

// HealthCheckResponse; the zero status is left out as proto3 does.
std::string encode_response(ServingStatus status) {
  // A status equal to kUnknown encodes as an empty message.
  std::string out;
  if (status != ServingStatus::kUnknown)
    fields::put_varint_field(out, 1, static_cast<uint64_t>(status));
  return out;
}

Status decode_failure(const routing_store::Error& error) {
  // Decode failures are reported as INTERNAL, with the field reader's full text as the message.
  return {StatusCode::kInternal, error.message(), {}};
}

class CheckCall final : public grpc_server::UnaryCall {
 public:
  explicit CheckCall(std::shared_ptr<HealthStatus> status)
      : status_(std::move(status)) {}

  Status decode(std::string_view message) override {
    routing_store::Result<std::string> service = decode_request(message);
    if (!service.ok()) return decode_failure(service.error());
    // Only the first request is kept, but every later one is still decoded, and one that does not
    // decode fails the call.
    if (!service_) service_ = std::move(service).value();
    return Status::Ok();
  }

  Status invoke(const grpc_server::Metadata&, std::string& response) override {
    // Reached when the client sent no request message before invoking.
    if (!service_)
      return {StatusCode::kInternal, "Missing request message.", {}};
    const std::optional<ServingStatus> status = status_->get(*service_);
    // A service that was never set is NOT_FOUND here, whereas Watch reports it as kServiceUnknown.
    if (!status) return {StatusCode::kNotFound, "unknown service", {}};
    response += encode_response(*status);
    return Status::Ok();
  }

 private:
  const std::shared_ptr<HealthStatus> status_;
  std::optional<std::string> service_;
};

class WatchCall final : public grpc_server::StreamingCall {
 public:
  explicit WatchCall(std::shared_ptr<HealthStatus> status)
      : status_(std::move(status)) {}

  ~WatchCall() override {
    if (watch_id_) status_->unwatch(*watch_id_);
  }

  std::optional<Status> on_message(std::string_view message,
                                   grpc_server::StreamOutput& out) override {
    routing_store::Result<std::string> service = decode_request(message);
    if (!service.ok()) return decode_failure(service.error());
    // A later message is still decoded first, so a malformed one still ends the stream with an
    // error.
    if (service_) return std::nullopt;  // later messages are dropped
    service_ = std::move(service).value();
    // Registering before the first read of the status means a set() that lands in between still
    // wakes this call, so no change is missed.
    watch_id_ = status_->watch(out.waker());
    return on_wake(out);
  }

  std::optional<Status> on_half_close(grpc_server::StreamOutput&) override {
    if (!service_)
      return Status{StatusCode::kInternal, "Missing request message.", {}};
    // A half-close after a valid request leaves the stream open; only on_wake or the client ends
    // it.
    return std::nullopt;  // the watch goes on until the client leaves
  }

  std::optional<Status> on_wake(grpc_server::StreamOutput& out) override {
    // Wakes before the first request have no service to report on.
    if (!service_) return std::nullopt;
    send_if_changed(out);
    // After end_watches the latest status is still sent before the stream is ended.
    if (status_->watches_ended())
      return Status{
          StatusCode::kUnavailable, "the server is shutting down", {}};
    return std::nullopt;
  }

 private:
  void send_if_changed(grpc_server::StreamOutput& out) {
    const ServingStatus now =
        status_->get(*service_).value_or(ServingStatus::kServiceUnknown);
    // last_ starts empty, so the first call always writes the current status.
    if (last_ == now) return;
    last_ = now;
    out.write(encode_response(now));
  }

  const std::shared_ptr<HealthStatus> status_;
  std::optional<std::string> service_;
  std::optional<uint64_t> watch_id_;
  std::optional<ServingStatus> last_;
};

}  // namespace

void HealthStatus::set(const std::string& service, ServingStatus status) {
  std::lock_guard lock(mutex_);
  // Adds the service if it is new, or replaces its status.
  statuses_.insert_or_assign(service, status);
  wake_all();
}

void HealthStatus::set_all(ServingStatus status) {
  std::lock_guard lock(mutex_);
  // Changes only the services already present; it never adds one.
  for (auto& [name, value] : statuses_) value = status;
  wake_all();
}

std::optional<ServingStatus> HealthStatus::get(std::string_view service) const {
  std::lock_guard lock(mutex_);
  const auto it = statuses_.find(service);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

void HealthStatus::end_watches() {
  std::lock_guard lock(mutex_);
  watches_ended_ = true;
  wake_all();
}

bool HealthStatus::watches_ended() const {
  std::lock_guard lock(mutex_);
  return watches_ended_;
}

uint64_t HealthStatus::watch(std::shared_ptr<grpc_server::CallWaker> waker) {
  std::lock_guard lock(mutex_);
  // Ids only increase, so an unwatch of an old id never removes a newer watcher.
  const uint64_t id = next_watcher_++;
  watchers_.emplace(id, std::move(waker));
  return id;
}

void HealthStatus::unwatch(uint64_t id) {
  std::lock_guard lock(mutex_);
  watchers_.erase(id);
}

// Each caller shown holds mutex_ around this loop, so watchers_ cannot change while it runs.
void HealthStatus::wake_all() {
  // wake() only posts to the watchers' connections.
  for (const auto& [id, waker] : watchers_) waker->wake();
}

std::unique_ptr<grpc_server::UnaryCall> HealthService::start_call(
    std::string_view path) const {
  // Any other path gets nullptr, meaning this service has no unary method of that name.
  if (path == kHealthCheckPath) return std::make_unique<CheckCall>(status_);
  return nullptr;
}

std::unique_ptr<grpc_server::StreamingCall> HealthService::start_streaming_call(
    std::string_view path) const {
  // Same as start_call, for the streaming Watch method.
  if (path == kHealthWatchPath) return std::make_unique<WatchCall>(status_);
  return nullptr;
}

}  // namespace proto
