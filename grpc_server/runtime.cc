/*
 * Starts and stops the worker threads of the Runtime's three io_contexts. create resolves a thread
 * count of 0 to the processor count, then starts the I/O workers, the handler pool and one accept
 * thread, stopping at the first thread that cannot start. Work guards keep each context's run()
 * from returning while its queue is empty. The destructor tears down the accept thread first, then
 * the I/O and handler threads.
 */
#include "grpc_server/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <system_error>

namespace grpc_server {

namespace {

// Starts `count` threads running `context` into `workers`, named `name` for
// the tools that list a process's threads (at most 15 bytes).
routing_store::Result<void> start_workers(asio::io_context& context,
                                          unsigned count,
                                          std::vector<std::thread>& workers,
                                          const char* name) {
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      // The context is captured by pointer, and each thread names itself and then runs until its
      // context is stopped.
      workers.emplace_back([ctx = &context, name] {
        pthread_setname_np(pthread_self(), name);
        ctx->run();
      });
    } catch (const std::system_error& e) {
      // Threads already started stay in `workers`; the failed Runtime's destructor stops and joins
      // them.
      return routing_store::Error::os(e.code().value());
    }
  }
  return {};
}

void join_all(std::vector<std::thread>& workers) {
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace

unsigned available_processors() {
  cpu_set_t set;
  // The affinity mask reflects any restriction on which processors the process may use. When it
  // cannot be read, hardware_concurrency is used instead, and 1 if that reports 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// Without these guards, a worker started before any work is posted would see an empty context and
// return from run() at once.
Runtime::Runtime()
    : work_(asio::make_work_guard(context_)),
      blocking_work_(asio::make_work_guard(blocking_)),
      accept_work_(asio::make_work_guard(accept_)) {}

routing_store::Result<std::unique_ptr<Runtime>> Runtime::create(
    unsigned threads, unsigned blocking_threads) {
  if (threads == 0) threads = available_processors();
  if (blocking_threads == 0) blocking_threads = available_processors();
  std::unique_ptr<Runtime> runtime(new Runtime());
  routing_store::Result<void> started =
      start_workers(runtime->context_, threads, runtime->workers_, "grpc-io");
  if (started.ok()) {
    started = start_workers(runtime->blocking_, blocking_threads,
                            runtime->blocking_workers_, "grpc-handler");
  }
  if (started.ok())
    started = start_workers(runtime->accept_, 1, runtime->accept_workers_,
                            "grpc-accept");
  // Returning the error destroys the unique_ptr, whose destructor joins whatever threads did
  // start.
  if (!started.ok()) return std::move(started).error();
  return runtime;
}

Runtime::~Runtime() {
  // The accept thread is joined before the other contexts stop, so no new connection is admitted
  // during teardown.
  accept_work_.reset();
  accept_.stop();
  join_all(accept_workers_);
  work_.reset();
  context_.stop();
  blocking_work_.reset();
  blocking_.stop();
  join_all(workers_);
  // The pool is joined last, so a handler already running completes before its thread is joined.
  join_all(blocking_workers_);
}

// Waits only for the I/O workers, not for the pool or the accept thread.
void Runtime::join() { join_all(workers_); }

}  // namespace grpc_server
