#pragma once

// What the session keeps of a streaming call on top of the stream's own
// state: the call, its request queue, its steps and how its response goes
// out. The stream's `response` holds the framed messages not yet sent in full
// and its `status` the status that ends the call. Internal to Http2Session;
// used on its strand, and by the step task while `step_running`.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "grpc_server/service.h"
#include "grpc_server/status.h"

namespace grpc_server {

struct StreamingState {
  // Back to the state of a stream that never was a streaming call; the
  // request queue keeps its memory.
  void reset() {
    call.reset();
    waker.reset();
    inbox.clear();
    inbox_held = 0;
    held_window = 0;
    half_closed = false;
    wake_pending = false;
    ended = false;
    broken.reset();
    headers_sent = false;
    data_deferred = false;
    std::string().swap(step_message);
    step_charge = 0;
    step_result.reset();
    std::string().swap(step_out);
  }

  std::unique_ptr<StreamingCall> call;
  std::shared_ptr<CallWaker> waker;
  std::deque<std::string> inbox;  // request messages waiting for their step
  std::size_t inbox_held = 0;   // charged for the inbox and the step's message
  std::size_t held_window = 0;  // stream flow-control credit held back
  bool step_running = false;    // a step task holds the stream
  bool half_closed = false;     // on_half_close() is due
  bool wake_pending = false;    // on_wake() is due
  bool ended = false;           // the stream's `status` ends the call
  // The request body broke off here: the call ends with this status once the
  // messages before it are handled.
  std::optional<Status> broken;
  bool headers_sent = false;
  bool data_deferred = false;  // the body waits for resume_data
  std::string step_message;    // read by the running step
  std::size_t step_charge = 0;
  std::optional<Status> step_result;  // written by the running step
  std::string step_out;               // written by the running step
};

}  // namespace grpc_server
