#include "drain.h"

#include <asio/post.hpp>

#include "logging.h"
#include "routing_store/log.h"

namespace varnu_search {

namespace {

// How often the drain looks whether connections are left.
constexpr std::chrono::milliseconds kPoll(20);
// Time between the GOAWAY that announces the end and the one that names the
// last stream taken, at most: a round trip for requests already under way.
constexpr std::chrono::milliseconds kMaxGrace(1000);

}  // namespace

Drain::Drain(asio::io_context& context,
             std::shared_ptr<grpc_server::Server> server,
             std::chrono::milliseconds timeout, std::function<void()> done)
    : strand_(asio::make_strand(context)),
      server_(std::move(server)),
      timeout_(timeout),
      done_(std::move(done)),
      timer_(strand_) {}

void Drain::on_drain(std::function<void()> callback) {
  callbacks_.push_back(std::move(callback));
}

void Drain::begin() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->started_) {
      self->start();
    } else {
      // Asked again while draining: stop waiting.
      self->deadline_ = std::chrono::steady_clock::now();
      self->timer_.cancel();
      self->poll();
    }
  });
}

void Drain::start() {
  started_ = true;
  routing_store::log(
      routing_store::LogLevel::kInfo, kLogTarget, "Draining",
      {{"timeout_ms", std::to_string(timeout_.count())},
       {"connections", std::to_string(server_->budget().connections())}});
  for (const std::function<void()>& callback : callbacks_) callback();
  server_->drain(std::min(kMaxGrace, timeout_ / 2));
  deadline_ = std::chrono::steady_clock::now() + timeout_;
  poll();
}

void Drain::poll() {
  if (finished_) return;
  const std::size_t left = server_->budget().connections();
  if (left == 0) {
    routing_store::log(routing_store::LogLevel::kInfo, kLogTarget, "Drained");
    finish();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline_) {
    routing_store::log(routing_store::LogLevel::kWarn, kLogTarget,
                       "Drain timed out",
                       {{"connections", std::to_string(left)}});
    finish();
    return;
  }
  timer_.expires_after(
      std::min<std::chrono::steady_clock::duration>(kPoll, deadline_ - now));
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->poll();
  });
}

void Drain::finish() {
  finished_ = true;
  done_();
}

}  // namespace varnu_search
