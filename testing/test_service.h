#pragma once

// A fake Service for the server's tests: methods under "/test.Fake/" that echo,
// fail, report their metadata or wait at a gate the test opens.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "grpc_server/service.h"

namespace grpc_server::testing {

// Shared between the test and the calls; thread-safe.
class Gate {
 public:
  // Blocks until open() or open(name); counts the callers waiting.
  void pass(const std::string& name = {}) {
    std::unique_lock lock(mutex_);
    const auto self = waiting_.insert(name);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || opened_.contains(name); });
    waiting_.erase(self);
  }
  // Lets everybody through, now and later.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Lets through the callers that pass under `name`, now and later.
  void open(const std::string& name) {
    std::lock_guard lock(mutex_);
    opened_.insert(name);
    changed_.notify_all();
  }
  // Blocks until `n` callers wait at the gate.
  void await_waiting(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::ssize(waiting_) >= n; });
  }
  // The names of the callers waiting now, in order.
  std::vector<std::string> waiting() {
    std::lock_guard lock(mutex_);
    return {waiting_.begin(), waiting_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::set<std::string> opened_;
  std::multiset<std::string> waiting_;
};

struct FakeState {
  Gate gate;
  std::atomic<int> invoked{0};
  std::atomic<int> finished{0};
  // Streaming steps run, and the waker of the last Chat call that asked for
  // one.
  std::atomic<int> steps{0};
  std::mutex waker_mutex;
  std::shared_ptr<CallWaker> waker;
  std::shared_ptr<CallWaker> take_waker() {
    std::lock_guard lock(waker_mutex);
    return waker;
  }
};

// Methods (request and response are raw bytes):
//   Echo      answers the first message
//   Fail      request "<code> <message>": answers that status with metadata
//             "x-fail-detail: yes"
//   Metadata  answers "name: value\n" for each metadata entry
//   Slow      passes the gate under the request as its name, then echoes
//   Chat      bidirectional streaming: echoes each message; "fail <code>
//             <message>" ends the call with that status; "big <n>" answers
//             n bytes; "wake" leaves the call's waker in the state, and each
//             wake then answers "woken"; half-close ends the call with OK
// A message starting with '!' does not decode: INTERNAL "cannot decode".
class FakeService final : public Service {
 public:
  explicit FakeService(std::shared_ptr<FakeState> state)
      : state_(std::move(state)) {}

  std::string_view prefix() const override { return "/test.Fake/"; }

  std::unique_ptr<UnaryCall> start_call(std::string_view path) const override {
    Method method;
    if (path == "/test.Fake/Echo") {
      method = Method::kEcho;
    } else if (path == "/test.Fake/Fail") {
      method = Method::kFail;
    } else if (path == "/test.Fake/Metadata") {
      method = Method::kMetadata;
    } else if (path == "/test.Fake/Slow") {
      method = Method::kSlow;
    } else {
      return nullptr;
    }
    return std::make_unique<Call>(method, state_);
  }

  std::unique_ptr<StreamingCall> start_streaming_call(
      std::string_view path) const override {
    if (path != "/test.Fake/Chat") return nullptr;
    return std::make_unique<Chat>(state_);
  }

 private:
  enum class Method { kEcho, kFail, kMetadata, kSlow };

  class Call final : public UnaryCall {
   public:
    Call(Method method, std::shared_ptr<FakeState> state)
        : method_(method), state_(std::move(state)) {}

    Status decode(std::string_view message) override {
      if (!message.empty() && message[0] == '!')
        return {StatusCode::kInternal, "cannot decode", {}};
      if (!decoded_) request_.assign(message);
      decoded_ = true;
      return Status::Ok();
    }

    Status invoke(const Metadata& metadata, std::string& response) override {
      ++state_->invoked;
      Status status;
      switch (method_) {
        case Method::kEcho:
          response += request_;
          break;
        case Method::kFail: {
          // "<code>" alone is a status without a message.
          const std::size_t blank =
              std::min(request_.find(' '), request_.size());
          int code = 0;
          std::from_chars(request_.data(), request_.data() + blank, code);
          status = {static_cast<StatusCode>(code),
                    request_.substr(std::min(blank + 1, request_.size())),
                    {{"x-fail-detail", "yes"}}};
          break;
        }
        case Method::kMetadata:
          for (const auto& [name, value] : metadata)
            response += name + ": " + value + "\n";
          break;
        case Method::kSlow:
          state_->gate.pass(request_);
          response += request_;
          break;
      }
      ++state_->finished;
      return status;
    }

   private:
    const Method method_;
    const std::shared_ptr<FakeState> state_;
    bool decoded_ = false;
    std::string request_;
  };

  class Chat final : public StreamingCall {
   public:
    explicit Chat(std::shared_ptr<FakeState> state)
        : state_(std::move(state)) {}

    std::optional<Status> on_message(std::string_view message,
                                     StreamOutput& out) override {
      ++state_->steps;
      if (!message.empty() && message[0] == '!')
        return Status{StatusCode::kInternal, "cannot decode", {}};
      if (message.starts_with("fail ")) {
        message.remove_prefix(5);
        const std::size_t blank = std::min(message.find(' '), message.size());
        int code = 0;
        std::from_chars(message.data(), message.data() + blank, code);
        return Status{
            static_cast<StatusCode>(code),
            std::string(message.substr(std::min(blank + 1, message.size()))),
            {{"x-fail-detail", "yes"}}};
      }
      if (message.starts_with("big ")) {
        std::size_t n = 0;
        std::from_chars(message.data() + 4, message.data() + message.size(), n);
        out.write(std::string(n, 'b'));
        return std::nullopt;
      }
      if (message == "wake") {
        std::lock_guard lock(state_->waker_mutex);
        state_->waker = out.waker();
      }
      out.write(message);
      return std::nullopt;
    }

    std::optional<Status> on_half_close(StreamOutput&) override {
      ++state_->steps;
      return Status::Ok();
    }

    std::optional<Status> on_wake(StreamOutput& out) override {
      ++state_->steps;
      out.write("woken");
      return std::nullopt;
    }

   private:
    const std::shared_ptr<FakeState> state_;
  };

  const std::shared_ptr<FakeState> state_;
};

}  // namespace grpc_server::testing
