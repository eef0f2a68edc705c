#include "grpc_server/runtime.h"

#include <system_error>

#include <sched.h>

namespace grpc_server {

unsigned available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

Runtime::Runtime() : work_(asio::make_work_guard(context_)) {}

routing_store::Result<std::unique_ptr<Runtime>> Runtime::create(
    unsigned threads) {
  if (threads == 0) threads = available_processors();
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      runtime->workers_.emplace_back(
          [ctx = &runtime->context_] { ctx->run(); });
    } catch (const std::system_error& e) {
      return routing_store::Error::os(e.code().value());
    }
  }
  return runtime;
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  join();
}

void Runtime::join() {
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace grpc_server
