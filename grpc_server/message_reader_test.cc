/*
 * Checks that MessageReader splits a gRPC request body into the same messages however the bytes
 * are chunked. It also checks the status the call ends with on truncated, flagged or oversized
 * bodies, that a message of exactly kMaxRequestMessage bytes is accepted, and that feeding stops
 * at the first message whose callback fails. read_body drives one reader through successive feed
 * calls and then finish.
 */
#include "grpc_server/message_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/raw_http2_client.h"

namespace grpc_server {
namespace {

using testing::grpc_frame;

// Feeds `body` in chunks of `chunk` bytes; returns the messages seen and the
// final status (the first failure, or finish()).
struct Outcome {
  // Every message the callback received, in order, copied out of the string_view the reader
  // passed.
  std::vector<std::string> messages;
  Status status;
};

// An empty body runs the loop zero times, so its status comes from finish alone.
Outcome read_body(const std::string& body, std::size_t chunk) {
  MessageReader reader;
  Outcome out;
  const auto* data = reinterpret_cast<const uint8_t*>(body.data());
  // The last chunk may be shorter than the others. For a 10-byte body in chunks of 3, the feeds
  // are 3, 3, 3 and then 1 byte.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    out.status = reader.feed(data + at, std::min(chunk, body.size() - at),
                             [&](std::string_view m) {
                               out.messages.emplace_back(m);
                               return Status::Ok();
                             });
    // Returns without calling finish, so the status is the feed's own failure and not a later
    // truncation report.
    if (!out.status.ok()) return out;
  }
  // Reached only when every feed succeeded. Any frame left half-read at this point is reported
  // here.
  out.status = reader.finish();
  return out;
}

TEST(MessageReaderTest, SplitsMessagesWhateverTheChunking) {
  // Spans many feeds at every chunk size except the whole body: about 25 feeds of 4096 bytes, or
  // 100000 feeds of 1 byte.
  const std::string big(100000, 'x');
  // The zero-length frame checks that a header with no payload still yields one empty message.
  const std::string body = grpc_frame("first") + grpc_frame("") +
                           grpc_frame(big) + grpc_frame("last");
  // Chunks of 1 split every header byte across feeds. Chunks of 3 and 5 split headers at odd
  // offsets. body.size() delivers everything in a single feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{5},
                            std::size_t{4096}, body.size()}) {
    const Outcome out = read_body(body, chunk);
    EXPECT_TRUE(out.status.ok()) << chunk << ": " << out.status.message;
    EXPECT_EQ(out.messages,
              (std::vector<std::string>{"first", "", big, "last"}))
        << chunk;
  }
}

TEST(MessageReaderTest, EndsTheCallOnBadBodies) {
  const struct {
    const char* name;
    std::string body;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"empty body", "", StatusCode::kInternal, "Missing request message."},
      {"cut in header", grpc_frame("abc").substr(0, 3), StatusCode::kInternal,
       "Unexpected EOF decoding stream."},
      {"cut in message", grpc_frame("abcdef").substr(0, 8),
       StatusCode::kInternal, "Unexpected EOF decoding stream."},
      {"second message cut", grpc_frame("ok") + grpc_frame("abc").substr(0, 6),
       StatusCode::kInternal, "Unexpected EOF decoding stream."},
      {"flag 1", grpc_frame("abc", 1), StatusCode::kInternal,
       "protocol error: received message with compressed-flag but no "
       "grpc-encoding was "
       "specified"},
      {"flag 128", grpc_frame("abc", 128), StatusCode::kInternal,
       "protocol error: received message with invalid compression flag: 128 "
       "(valid flags are 0 "
       "and 1), while sending request"},
      {"one byte over the limit", std::string("\0\0\x40\0\x01", 5),
       StatusCode::kOutOfRange,
       "Error, message length too large: found 4194305 bytes, the limit is: "
       "4194304 bytes"},
      {"largest length", std::string("\0\xff\xff\xff\xff", 5),
       StatusCode::kOutOfRange,
       "Error, message length too large: found 4294967295 bytes, the limit is: "
       "4194304 bytes"},
  };
  for (const auto& c : cases) {
    // Every case body is shorter than 1000 bytes, so the second pass feeds it whole, while the
    // first splits it byte by byte.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}}) {
      const Outcome out = read_body(c.body, chunk);
      EXPECT_EQ(out.status.code, c.code) << c.name;
      EXPECT_EQ(out.status.message, c.message) << c.name;
    }
  }
}

TEST(MessageReaderTest, AcceptsAMessageAtTheLimit) {
  // Exactly at the limit. The over-limit case above is one byte more, and it fails with
  // kOutOfRange.
  const std::string body = grpc_frame(std::string(kMaxRequestMessage, 'm'));
  const Outcome out = read_body(body, 16384);
  ASSERT_TRUE(out.status.ok()) << out.status.message;
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].size(), kMaxRequestMessage);
}

// Uses feed directly, without finish, to see whether a failing callback stops the messages that
// follow it in the same buffer.
TEST(MessageReaderTest, StopsAtTheFirstFailingMessage) {
  MessageReader reader;
  const std::string body =
      grpc_frame("good") + grpc_frame("bad") + grpc_frame("never");
  int seen = 0;
  const Status status =
      reader.feed(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                  [&](std::string_view m) {
                    ++seen;
                    // The failure on the second message must both end feed with this status and
                    // keep "never" from reaching the callback, so seen stays at 2.
                    return m == "bad" ? Status{StatusCode::kInternal, "no", {}}
                                      : Status::Ok();
                  });
  EXPECT_EQ(status.message, "no");
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace grpc_server
