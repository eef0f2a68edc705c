// Many calls at once against the real binary, on one connection and on
// several; clients that go away in the middle of a call; an interrupt while
// searches run.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "service_process.h"
#include "varnu_search.grpc.pb.h"

namespace varnu_test {
namespace {

namespace pb = varnu_search;

// Returns a plaintext channel to `target`; the several-connections test asks for four with
// `own_connection` true so that its threads really do spread over separate connections.
std::shared_ptr<grpc::Channel> channel(const std::string& target,
                                       bool own_connection) {
  grpc::ChannelArguments args;
  // Channels with equal arguments share one connection unless each keeps its
  // own.
  if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                   args);
}

pb::SearchLocationsRequest search_request(const std::string& query,
                                          int32_t limit) {
  pb::SearchLocationsRequest r;
  r.set_query(query);
  r.set_limit(limit);
  return r;
}

// The box is given as its two corners, so box_request(8, 47, 9, 48) spans longitudes 8 to 9 and
// latitudes 47 to 48.
pb::ChargingStationBoxRequest box_request(double min_lon, double min_lat,
                                          double max_lon, double max_lat) {
  pb::ChargingStationBoxRequest r;
  r.set_min_longitude(min_lon);
  r.set_min_latitude(min_lat);
  r.set_max_longitude(max_lon);
  r.set_max_latitude(max_lat);
  return r;
}

// A mix of calls, each answered once alone first; then threads repeat them
// all at once and every answer must be the same.
void calls_in_parallel(
    const std::vector<std::shared_ptr<grpc::Channel>>& channels) {
  // Each search's expected answer is its status code plus its serialized response, so a query that
  // ends in an error still has one fixed answer to compare against.
  const std::vector<pb::SearchLocationsRequest> searches = {
      search_request("Berlin Hauptbahnhof", 10),
      search_request("ringstrasse", 100),
      search_request("lindenweg musterstadt", 20), search_request("zürich", 5),
      search_request("x", 5)};
  // A normal box, a zero-size box at 0,0 and the whole world.
  const std::vector<pb::ChargingStationBoxRequest> boxes = {
      box_request(8, 47, 9, 48), box_request(0, 0, 0, 0),
      box_request(-180, -90, 180, 90)};
  // Searches fill `want` first and boxes after them; the thread loop relies on this order when it
  // tells the two kinds apart by `i < searches.size()`.
  std::vector<std::string> want;
  auto stub = pb::VarnuSearchService::NewStub(channels[0]);
  for (const auto& r : searches) {
    grpc::ClientContext context;
    pb::SearchLocationsResponse response;
    const grpc::Status status = stub->SearchLocations(&context, r, &response);
    want.push_back(std::to_string(status.error_code()) +
                   response.SerializeAsString());
  }
  for (const auto& r : boxes) {
    grpc::ClientContext context;
    pb::ChargingStationBoxResponse response;
    // Box calls are required to succeed here, so only their response bytes are kept.
    EXPECT_TRUE(stub->GetChargingStationsInBox(&context, r, &response).ok());
    want.push_back(response.SerializeAsString());
  }

  // With 5 searches and 3 boxes, `want` has 8 entries, so 8 threads of 15 rounds make 960 calls in
  // all, the count checked at the end.
  constexpr int kThreads = 8, kRounds = 15;
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads are dealt round-robin over the channels: with four channels, threads 0 and 4 share
      // channel 0; with one channel, every thread shares it.
      auto my_stub = pb::VarnuSearchService::NewStub(
          channels[static_cast<std::size_t>(t) % channels.size()]);
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < want.size(); ++k) {
          // Each thread starts at a different offset, so thread 3 asks for entries 3 to 7 and then
          // 0 to 2, and at any moment the threads are mostly making different calls.
          const std::size_t i = (k + static_cast<std::size_t>(t)) %
                                want.size();  // a different mix per thread
          grpc::ClientContext context;
          // A call that stalls ends with a deadline error instead of blocking the joins below
          // forever.
          context.set_deadline(std::chrono::system_clock::now() +
                               std::chrono::minutes(2));
          std::string got;
          if (i < searches.size()) {
            pb::SearchLocationsResponse response;
            const grpc::Status status =
                my_stub->SearchLocations(&context, searches[i], &response);
            got = std::to_string(status.error_code()) +
                  response.SerializeAsString();
          } else {
            pb::ChargingStationBoxResponse response;
            // The status is not looked at; a failed box call shows up only as bytes that differ
            // from `want`.
            my_stub->GetChargingStationsInBox(
                &context, boxes[i - searches.size()], &response);
            got = response.SerializeAsString();
          }
          // Both counters are atomic because all threads update them; `done` proves that every
          // thread ran every round.
          if (got != want[i]) ++wrong;
          ++done;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kRounds * static_cast<int>(want.size()));
}

TEST(ConcurrencyTest, ManyCallsOnOneConnection) {
  RunningService service(fixture().manifest, fixture().overlay);
  calls_in_parallel({channel(service.target(), false)});
}

TEST(ConcurrencyTest, ManyCallsOnSeveralConnections) {
  RunningService service(fixture().manifest, fixture().overlay);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  // Four separate connections shared by eight threads, so two threads per connection.
  for (int i = 0; i < 4; ++i)
    channels.push_back(channel(service.target(), true));
  calls_in_parallel(channels);
}

// Sends `body_bytes` of one SearchLocations call and leaves.
void search_and_leave(uint16_t port, const std::string& query,
                      std::size_t body_bytes) {
  call_and_leave(port, "/varnu_search.VarnuSearchService/SearchLocations",
                 search_request(query, 10).SerializeAsString(), {}, body_bytes);
}

TEST(ConcurrencyTest, ClientsThatLeaveMidCall) {
  RunningService service(fixture().manifest, fixture().overlay);
  auto stub = pb::VarnuSearchService::NewStub(channel(service.target(), false));
  // Twenty rounds, each with three kinds of departing client, before checking that the server
  // still answers.
  for (int i = 0; i < 20; ++i) {
    // Gone while the search over 20,000 candidates runs: the answer meets a
    // closed connection.
    search_and_leave(service.port(), "lindenweg musterstadt",
                     std::string::npos);
    // Gone in the middle of the request message.
    search_and_leave(service.port(), "lindenweg musterstadt", 9);
    // A gRPC client that cancels its call.
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    pb::SearchLocationsResponse response;
    grpc::Status status;
    auto call = stub->AsyncSearchLocations(
        &context, search_request("lindenweg musterstadt", 10), &queue);
    context.TryCancel();
    // The tag only has to come back from `Next`; the call may still finish OK if the server
    // answered before the cancel took effect, hence the either-or check.
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    EXPECT_TRUE(status.error_code() == grpc::StatusCode::CANCELLED ||
                status.ok());
  }
  // Still serving everyone else.
  grpc::ClientContext context;
  pb::SearchLocationsResponse response;
  ASSERT_TRUE(stub->SearchLocations(&context,
                                    search_request("Berlin Hauptbahnhof", 10),
                                    &response)
                  .ok());
  // Two fixture documents contain both words: "Berlin Hauptbahnhof" and "Hauptbahnhof Berlin
  // Europaplatz".
  EXPECT_EQ(response.hits_size(), 2);
  EXPECT_TRUE(service.process().running());
  // Nothing may reach stderr despite all the abandoned calls.
  EXPECT_EQ(service.process().err(), "");
}

TEST(ConcurrencyTest, InterruptEndsTheProcessWhileSearchesRun) {
  RunningService service(fixture().manifest, fixture().overlay);
  ASSERT_TRUE(service.process().running());
  auto ch = channel(service.target(), false);
  // Each client loops on searches until one fails; it then counts the failure and returns, which
  // is the only way out of the loop.
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      auto stub = pb::VarnuSearchService::NewStub(ch);
      while (true) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::minutes(2));
        pb::SearchLocationsResponse response;
        if (!stub->SearchLocations(&context,
                                   search_request("lindenweg musterstadt", 10),
                                   &response)
                 .ok()) {
          ++failed;
          return;
        }
        ++answered;
      }
    });
  }
  // At least four answers must have arrived, so searches are flowing when the interrupt comes.
  while (answered.load() < 4)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  service.process().signal(SIGINT);
  const Exit exit = service.process().wait();
  for (std::thread& t : clients) t.join();
  // The process must end by the signal itself rather than by exiting with a status, and every one
  // of the four clients must have seen a failed call.
  EXPECT_EQ(exit.signal, SIGINT);
  EXPECT_EQ(failed.load(), 4);
}

}  // namespace
}  // namespace varnu_test
