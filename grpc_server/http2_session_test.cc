/*
 * Tests for Http2Session. The first test drives a bare session directly and checks that greeting()
 * is its first output. The rest start a TestServer and talk to it over a socket through
 * RawHttp2Client, sending raw HTTP/2 requests to the test service's methods. They check response
 * headers, bodies and trailers, and the counters in the server's state (invoked handler runs,
 * streaming steps, the gate that holds the Slow handler, the stored waker). expect_status and
 * expect_message check the two response shapes: a trailers-only failure, and one framed message
 * followed by grpc-status 0.
 */
#include "grpc_server/http2_session.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "grpc_server/message_reader.h"
#include "testing/raw_http2_client.h"
#include "testing/test_server.h"

namespace grpc_server::testing {
namespace {

// Checks only the fixed-width shape of an HTTP date (day name, two-digit day, month, four-digit
// year, time, GMT), not whether the names or values are real.
bool is_http_date(const std::string& value) {
  return std::regex_match(
      value, std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
}

// Checks the trailers-only form of a failed call.
void expect_status(const RawResponse& r, const std::string& code,
                   const std::string& message, const std::string& context) {
  // Failures inside the helper are tagged with `context`, since the helper is called from loops
  // where the line number alone does not say which case failed.
  SCOPED_TRACE(context);
  EXPECT_EQ(r.header(":status"), "200");
  EXPECT_EQ(r.header("content-type"), "application/grpc");
  EXPECT_EQ(r.header("grpc-status"), code);
  // header() reports presence separately, so a missing grpc-message can be told apart from an
  // empty one; it must be absent exactly when `message` is empty.
  bool has_message;
  EXPECT_EQ(r.header("grpc-message", &has_message), message);
  EXPECT_EQ(has_message, !message.empty());
  // content-length 0 with headers_ended_stream means the status came in the one HEADERS frame that
  // closed the stream, with no DATA and no separate trailers.
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_TRUE(is_http_date(r.header("date"))) << r.header("date");
  EXPECT_TRUE(r.headers_ended_stream);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.trailers.empty());
}

// The success shape: headers carry no grpc-status and no content-length and leave the stream open,
// the body is exactly one framed message, and the trailers hold only grpc-status 0.
void expect_message(const RawResponse& r, const std::string& message,
                    const std::string& context) {
  SCOPED_TRACE(context);
  EXPECT_EQ(r.header(":status"), "200");
  EXPECT_EQ(r.header("content-type"), "application/grpc");
  EXPECT_TRUE(is_http_date(r.header("date"))) << r.header("date");
  bool has;
  r.header("grpc-status", &has);
  EXPECT_FALSE(has);
  r.header("content-length", &has);
  EXPECT_FALSE(has);
  EXPECT_FALSE(r.headers_ended_stream);
  // grpc_frame adds the 5-byte prefix (flag byte and length), so this also checks the reply's
  // framing and its uncompressed flag.
  EXPECT_EQ(r.body, grpc_frame(message));
  EXPECT_EQ(r.trailers, (Headers{{"grpc-status", "0"}}));
}

// What a connection sends before its session exists is exactly what a new
// session begins with: SETTINGS (initial window 1 MiB, frame size 16 KiB,
// header list 16 MiB), then the connection window's update.
TEST(Http2SessionTest, GreetingIsTheFirstOutputOfEverySession) {
  // Each piece is built with an explicit length because the bytes contain zeros, and a std::string
  // made from a bare char pointer would stop at the first one.
  const std::string settings_frame =
      std::string("\x00\x00\x12\x04\x00\x00\x00\x00\x00", 9) +
      std::string("\x00\x04\x00\x10\x00\x00", 6) +
      std::string("\x00\x05\x00\x00\x40\x00", 6) +
      std::string("\x00\x06\x01\x00\x00\x00", 6);
  const std::string& greeting = Http2Session::greeting();
  // The greeting must hold more than SETTINGS, which also keeps the index read below in range.
  ASSERT_GT(greeting.size(), settings_frame.size());
  EXPECT_EQ(greeting.substr(0, settings_frame.size()), settings_frame);
  // An HTTP/2 frame header starts with a 3-byte length, followed by the type byte, so this reads
  // the type of the frame that follows SETTINGS.
  EXPECT_EQ(greeting[settings_frame.size() + 3], '\x08');  // WINDOW_UPDATE

  // Neither context is run: the session is used directly, and a null service is enough because no
  // request is ever sent.
  asio::io_context io, blocking;
  const auto session = Http2Session::create(nullptr, asio::make_strand(io),
                                            blocking.get_executor());
  std::string first;
  // The limit of 1 << 20 is far above the greeting's size, so all pending output is taken in one
  // call.
  session->take_output(first, 1 << 20);
  EXPECT_EQ(first, greeting);
  session->shutdown();
}

class Http2SessionConcurrencyTest : public ::testing::Test {
 protected:
  // server_ is declared before client_, and members are built in declaration order, so the server
  // is listening before the client connects to its port.
  TestServer server_;
  RawHttp2Client client_{server_.port()};
};

TEST_F(Http2SessionConcurrencyTest, AnswersWithOneFrameThenTrailers) {
  // The length 16 is given explicitly because of the embedded NUL, and \xff checks that bytes
  // above 127 survive the round trip.
  const std::string message("\0binary\xff message", 16);
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame(message))),
      message, "echo");
  // An empty message is a message.
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame(""))), "",
      "empty");
  // The query string is not part of the method path.
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo?x=1", grpc_frame("q"))),
      "q", "query");
}

TEST_F(Http2SessionConcurrencyTest,
       UnknownPathsAreAnsweredWithoutReadingTheBody) {
  // Each path differs from the known "/test.Fake/Echo" by case, a trailing slash, a missing
  // method, another service, or percent-encoding; all must be answered with UNIMPLEMENTED (12).
  for (const char* path :
       {"/test.Fake/echo", "/test.fake/Echo", "/test.Fake/Echo/", "/test.Fake/",
        "/test.Fake/Nope", "/other.Service/Echo", "/", "/test.Fake",
        "/test.Fake/Ech%6F"}) {
    // Headers only: the body never comes, and is not waited for.
    const RawResponse& r = client_.wait(client_.start(path));
    SCOPED_TRACE(path);
    // The whole header list is compared so that no grpc-message or other header slips in; date is
    // compared to itself because its value changes.
    EXPECT_EQ(r.headers, (Headers{{":status", "200"},
                                  {"grpc-status", "12"},
                                  {"content-type", "application/grpc"},
                                  {"content-length", "0"},
                                  {"date", r.header("date")}}));
    EXPECT_TRUE(is_http_date(r.header("date")));
    EXPECT_TRUE(r.headers_ended_stream);
    EXPECT_TRUE(r.body.empty());
  }
  // No handler ran: an unknown path is answered before any body is read.
  EXPECT_EQ(server_.state().invoked, 0);
}

TEST_F(Http2SessionConcurrencyTest, BadBodiesEndTheCall) {
  const std::string internal = "13";
  // grpc_frame adds 5 bytes, so substr(0, 3) stops inside the prefix, and substr(0, 8) of a 6-byte
  // message keeps only 3 of its bytes. The two-message cases show that messages after the first
  // are still read and checked; a length over kMaxRequestMessage gives OUT_OF_RANGE (11) rather
  // than INTERNAL (13).
  const struct {
    const char* name;
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {"empty body", "", internal, "Missing request message."},
      {"three bytes of a header", grpc_frame("abc").substr(0, 3), internal,
       "Unexpected EOF decoding stream."},
      {"message shorter than announced", grpc_frame("abcdef").substr(0, 8),
       internal, "Unexpected EOF decoding stream."},
      {"flag 1", grpc_frame("abc", 1), internal,
       "protocol error: received message with compressed-flag but no "
       "grpc-encoding was "
       "specified"},
      {"flag 2", grpc_frame("abc", 2), internal,
       "protocol error: received message with invalid compression flag: 2 "
       "(valid flags are 0 "
       "and 1), while sending request"},
      {"length over the limit", grpc_frame_header(kMaxRequestMessage + 1), "11",
       "Error, message length too large: found 4194305 bytes, the limit is: "
       "4194304 bytes"},
      {"first message does not decode", grpc_frame("!x"), internal,
       "cannot decode"},
      {"second message does not decode", grpc_frame("ok") + grpc_frame("!x"),
       internal, "cannot decode"},
      {"second message cut", grpc_frame("ok") + grpc_frame("abc").substr(0, 4),
       internal, "Unexpected EOF decoding stream."},
  };
  for (const auto& c : cases) {
    expect_status(client_.wait(client_.request("/test.Fake/Echo", c.body)),
                  c.code, c.message, c.name);
  }
  // Every bad body, including one where only the second message is bad, is answered without
  // running the handler.
  EXPECT_EQ(server_.state().invoked, 0);
}

TEST_F(Http2SessionConcurrencyTest, OversizedFrameIsRefusedBeforeItsBody) {
  // Only the header is sent; the answer does not wait for the 4 MiB.
  const int32_t id = client_.start("/test.Fake/Echo");
  // Only the prefix announcing one byte over the limit is sent, and the stream stays open, so the
  // answer must come from the prefix alone.
  client_.send(id, grpc_frame_header(kMaxRequestMessage + 1), false);
  const RawResponse& r = client_.wait(id);
  expect_status(r, "11",
                "Error, message length too large: found 4194305 bytes, the "
                "limit is: 4194304 "
                "bytes",
                "header only");
  // The server asks for the rest of the request to be dropped.
  EXPECT_TRUE(r.reset_by_server);
  // Reset code 0 is HTTP/2's NO_ERROR: it stops the upload without marking the already complete
  // answer as failed.
  EXPECT_EQ(r.reset_code, 0u);
}

TEST_F(Http2SessionConcurrencyTest, AcceptsAMessageOfExactlyTheLimit) {
  // A message of exactly kMaxRequestMessage bytes is accepted; one byte more gives OUT_OF_RANGE,
  // as in the cases above.
  const std::string message(kMaxRequestMessage, 'L');
  const RawResponse& r =
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame(message)));
  EXPECT_EQ(r.header("content-type"), "application/grpc");
  EXPECT_EQ(r.body.size(), message.size() + 5);
  // EXPECT_TRUE is used on == so that a failure does not print two multi-megabyte strings.
  EXPECT_TRUE(r.body == grpc_frame(message));
  EXPECT_EQ(r.trailer("grpc-status"), "0");
}

TEST_F(Http2SessionConcurrencyTest, AnswersFromTheFirstOfTwoMessages) {
  // A unary call answers from the first message; the valid second message is ignored, whereas an
  // invalid one fails the call, as the bad-body cases show.
  expect_message(client_.wait(client_.request(
                     "/test.Fake/Echo", grpc_frame("one") + grpc_frame("two"))),
                 "one", "two messages");
}

TEST_F(Http2SessionConcurrencyTest, CompressedRequestsAreRefused) {
  // gzip is refused with UNIMPLEMENTED, and grpc-accept-encoding names identity; a request
  // declaring identity reaches the handler normally.
  const RawResponse& gzip = client_.wait(client_.request(
      "/test.Fake/Echo", grpc_frame("x"), {{"grpc-encoding", "gzip"}}));
  expect_status(gzip, "12",
                "Content is compressed with `gzip` which isn't supported",
                "gzip");
  EXPECT_EQ(gzip.header("grpc-accept-encoding"), "identity");

  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame("x"),
                                   {{"grpc-encoding", "identity"}})),
      "x", "identity");
  // Only the identity request ran a handler.
  EXPECT_EQ(server_.state().invoked, 1);
}

TEST_F(Http2SessionConcurrencyTest, HandlerStatusIsSentTrailersOnly) {
  // The expectations show that Fail turns its request text into a status code and a message. The
  // '%' comes back as "%25", the percent-encoding that gRPC uses for grpc-message.
  const RawResponse& r = client_.wait(client_.request(
      "/test.Fake/Fail", grpc_frame("5 no such thing: 100% gone")));
  expect_status(r, "5", "no such thing: 100%25 gone", "not found");
  // Metadata that the handler attaches to its status travels in the same trailers-only HEADERS
  // frame.
  EXPECT_EQ(r.header("x-fail-detail"), "yes");
  // An empty message gives no grpc-message header.
  expect_status(
      client_.wait(client_.request("/test.Fake/Fail", grpc_frame("3 "))), "3",
      "", "empty message");
}

TEST_F(Http2SessionConcurrencyTest, HeadersAndTrailersBecomeMetadata) {
  // The expected text shows the request headers and the request trailers (x-trailer) merged into
  // one list of "name: value" lines, with the pseudo-headers left out.
  const int32_t id =
      client_.start("/test.Fake/Metadata", {{"x-a", "1"}, {"x-b", "two"}});
  client_.send(id, grpc_frame("m"), true, {{"x-trailer", "t"}});
  const RawResponse& r = client_.wait(id);
  EXPECT_EQ(r.trailer("grpc-status"), "0");
  ASSERT_GE(r.body.size(), 5u);
  // substr(5) skips the frame prefix of the single reply message.
  EXPECT_EQ(r.body.substr(5),
            "content-type: application/grpc\nte: trailers\nx-a: 1\nx-b: "
            "two\nx-trailer: t\n");
}

TEST_F(Http2SessionConcurrencyTest, DeadlinePassesWhileTheBodyIsHeldBack) {
  // "1n" is one nanosecond in grpc-timeout units; since no body is sent, the deadline passes while
  // the call waits and the call is answered with CANCELLED (1).
  const int32_t id = client_.start("/test.Fake/Echo", {{"grpc-timeout", "1n"}});
  const RawResponse& r = client_.wait(id);
  expect_status(r, "1", "Timeout expired", "held back");
  // The late body is dropped and the connection goes on.
  client_.send(id, grpc_frame("late"), true);
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame("next"))),
      "next", "next call");
  // Only the "next" call ran a handler; the timed-out call never reached one.
  EXPECT_EQ(server_.state().invoked, 1);
}

// The deadline passes long before the reply, yet a unary request already received in full is still
// answered with its message.
TEST_F(Http2SessionConcurrencyTest, DeadlineDoesNotCutACompleteRequest) {
  // The whole request comes with its headers: the call runs despite 1 ns.
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame("in time"),
                                   {{"grpc-timeout", "1n"}})),
      "in time", "1n");
}

TEST_F(Http2SessionConcurrencyTest, MalformedTimeoutsMeanNoDeadline) {
  // Were any of these read as a short timeout, the held-back calls would be
  // cancelled while the probe call makes its round trip.
  std::vector<int32_t> held;
  // Each value breaks the grpc-timeout form: more than eight digits, no unit, an unknown unit, an
  // empty value, a sign.
  for (const char* value : {"000000001n", "1", "1x", "", "-1n"}) {
    held.push_back(client_.start("/test.Fake/Echo", {{"grpc-timeout", value}}));
  }
  // The probe's round trip gives any deadline armed by mistake time to fire before the checks
  // below.
  client_.wait(client_.request("/test.Fake/Echo", grpc_frame("probe")));
  // closed being false means no response yet: each held call is still waiting for its body.
  for (int32_t id : held) EXPECT_FALSE(client_.response(id).closed);
  for (int32_t id : held) client_.send(id, grpc_frame("late"), true);
  for (int32_t id : held) expect_message(client_.wait(id), "late", "late body");
}

TEST_F(Http2SessionConcurrencyTest, SlowHandlerDoesNotStallOtherStreams) {
  // Slow waits on the gate; await_waiting(1) makes sure its handler has started before the fast
  // calls are sent.
  const int32_t slow = client_.request("/test.Fake/Slow", grpc_frame("slow"));
  server_.state().gate.await_waiting(1);
  for (int i = 0; i < 3; ++i) {
    const std::string m = "fast " + std::to_string(i);
    expect_message(
        client_.wait(client_.request("/test.Fake/Echo", grpc_frame(m))), m, m);
  }
  // Three Echo calls were answered while Slow was still in its handler, because handlers run off
  // the strand.
  EXPECT_FALSE(client_.response(slow).closed);
  server_.state().gate.open();
  expect_message(client_.wait(slow), "slow", "slow call");
}

TEST_F(Http2SessionConcurrencyTest, ResetStreamsEndOnlyThemselves) {
  // Reset while the handler runs: its result is dropped.
  const int32_t in_handler =
      client_.request("/test.Fake/Slow", grpc_frame("a"));
  server_.state().gate.await_waiting(1);
  // This reset comes after the handler started: it still runs to the end and counts in invoked,
  // but its result is discarded.
  client_.reset(in_handler);
  // Reset while the body arrives: the handler never runs.
  const int32_t receiving =
      client_.start("/test.Fake/Echo", {{"grpc-timeout", "1H"}});
  client_.send(receiving, grpc_frame("partial").substr(0, 7), false);
  client_.reset(receiving);
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame("b"))), "b",
      "after resets");
  server_.state().gate.open();
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame("c"))), "c",
      "after the slow handler ended");
  // The three runs are Slow, "b" and "c"; the Echo call reset mid-body never ran.
  EXPECT_EQ(server_.state().invoked, 3);
}

TEST_F(Http2SessionConcurrencyTest, ClosedConnectionsEndOnlyTheirCalls) {
  {
    RawHttp2Client doomed(server_.port());
    // doomed's Slow call holds the gate, so that connection closes while its handler is still
    // running.
    doomed.request("/test.Fake/Slow", grpc_frame("never answered"));
    server_.state().gate.await_waiting(1);
    RawHttp2Client half(server_.port());
    const int32_t id = half.start("/test.Fake/Echo");
    // 6 bytes are the prefix plus 1 of 3 message bytes, so the call is left waiting mid-body when
    // `half` closes.
    half.send(id, grpc_frame("cut").substr(0, 6), false);
    // One round trip on that connection, so its half request has arrived.
    half.wait(half.request("/test.Fake/Echo", grpc_frame("seen")));
  }  // both connections close here, one mid-handler, one mid-body
  expect_message(client_.wait(client_.request("/test.Fake/Echo",
                                              grpc_frame("still here"))),
                 "still here", "other connection");
  // Opening the gate lets the orphaned handler return; the "after" call shows that its discarded
  // result disturbs nothing.
  server_.state().gate.open();
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame("after"))),
      "after", "after the orphaned handler");
}

// ---- Streaming calls ----

std::string frames(std::initializer_list<std::string_view> messages) {
  // The framed messages are joined into one body, as a client streams them.
  std::string out;
  for (std::string_view m : messages) out += grpc_frame(m);
  return out;
}

TEST_F(Http2SessionConcurrencyTest, StreamingCallAnswersEachMessageAsItComes) {
  const int32_t id = client_.start("/test.Fake/Chat");
  // No END_STREAM yet: "one" and an empty message must each be answered by its own step while the
  // request stays open.
  client_.send(id, frames({"one", ""}), false);
  // Answered while the request goes on.
  client_.pump_until([&] {
    return client_.response(id).body == frames({"one", ""});
  });
  EXPECT_EQ(client_.response(id).header(":status"), "200");
  EXPECT_EQ(client_.response(id).header("content-type"), "application/grpc");
  EXPECT_TRUE(is_http_date(client_.response(id).header("date")));
  // The response headers leave the stream open: streaming replies come as DATA, followed by
  // trailers.
  EXPECT_FALSE(client_.response(id).headers_ended_stream);

  // A message sent in pieces, and an answer larger than the stream's buffer
  // and the client's window, in many DATA frames.
  const std::string two = grpc_frame("two");
  // A split after 2 bytes cuts the 5-byte prefix, so the prefix must be joined across DATA frames.
  client_.send(id, two.substr(0, 2), false);
  client_.send(id, two.substr(2), false);
  // The expected body shows "big 3000000" answered with 3000000 'b' bytes. That is more than
  // kStreamBuffer and the client's window, so "three" must wait until the backlog has drained.
  client_.send(id, frames({"big 3000000", "three"}), true);
  const RawResponse& r = client_.wait(id);
  EXPECT_EQ(r.body,
            frames({"one", "", "two", std::string(3000000, 'b'), "three"}));
  EXPECT_EQ(r.trailers, (Headers{{"grpc-status", "0"}}));
  EXPECT_EQ(server_.state().steps, 6);  // five messages and the half-close

  // Unary calls on the same connection are unaffected.
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame("u"))), "u",
      "unary beside");
}

TEST_F(Http2SessionConcurrencyTest, StreamingCallEndsWithStatusAfterMessages) {
  const std::string internal = "13";
  // After a handler status, the "never" message gets no reply: the call ends with that status. A
  // length over the limit still lets the first message be answered before OUT_OF_RANGE.
  const struct {
    const char* name;
    std::string body;
    std::string answered;  // framed messages before the status
    std::string code;
    std::string message;
  } cases[] = {
      {"half-close at once", "", "", "0", ""},
      {"handler status", frames({"a", "fail 3 bad request", "never"}),
       frames({"a"}), "3", "bad request"},
      {"message does not decode", frames({"a", "!x"}), frames({"a"}), internal,
       "cannot decode"},
      {"body cut inside a frame",
       frames({"a"}) + grpc_frame("abc").substr(0, 4), frames({"a"}), internal,
       "Unexpected EOF decoding stream."},
      {"flag 2", frames({"a"}) + grpc_frame("b", 2), frames({"a"}), internal,
       "protocol error: received message with invalid compression flag: 2 "
       "(valid flags are 0 and 1), while sending request"},
      {"length over the limit",
       frames({"a"}) + grpc_frame_header(kMaxRequestMessage + 1), frames({"a"}),
       "11",
       "Error, message length too large: found 4194305 bytes, the limit is: "
       "4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse& r =
        client_.wait(client_.request("/test.Fake/Chat", c.body));
    if (c.answered.empty()) {
      // Nothing was written: the trailers-only form, as for unary calls.
      expect_status(r, c.code, c.message, c.name);
      continue;
    }
    // Once messages were written, the status can no longer ride on the response headers and comes
    // in separate trailers after the body.
    EXPECT_FALSE(r.headers_ended_stream);
    EXPECT_EQ(r.body, c.answered);
    EXPECT_EQ(r.trailer("grpc-status"), c.code);
    bool has_message;
    EXPECT_EQ(r.trailer("grpc-message", &has_message), c.message);
    EXPECT_EQ(has_message, !c.message.empty());
  }
  // A handler status keeps its metadata.
  const RawResponse& r = client_.wait(
      client_.request("/test.Fake/Chat", frames({"a", "fail 5 gone"})));
  EXPECT_EQ(r.trailer("x-fail-detail"), "yes");
}

TEST_F(Http2SessionConcurrencyTest, StreamingCallIsWokenUntilItEnds) {
  const int32_t id = client_.start("/test.Fake/Chat");
  client_.send(id, frames({"wake"}), false);
  client_.pump_until(
      [&] { return client_.response(id).body == frames({"wake"}); });
  // take_waker hands over the CallWaker that the "wake" step stored; calling wake() from the test
  // thread runs another step, which writes "woken".
  std::shared_ptr<CallWaker> waker = server_.state().take_waker();
  ASSERT_NE(waker, nullptr);
  waker->wake();
  client_.pump_until([&] {
    return client_.response(id).body == frames({"wake", "woken"});
  });
  // An empty send with END_STREAM is the half-close, after which the call ends with status 0.
  client_.send(id, "", true);
  const RawResponse& r = client_.wait(id);
  EXPECT_EQ(r.trailers, (Headers{{"grpc-status", "0"}}));
  // Waking an ended call does nothing; the connection serves on.
  const int steps = server_.state().steps;
  waker->wake();
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame("after"))),
      "after", "after the wake");
  EXPECT_EQ(server_.state().steps, steps);

  // A call the client resets while it waits for events.
  const int32_t gone = client_.start("/test.Fake/Chat");
  client_.send(gone, frames({"wake"}), false);
  client_.pump_until(
      [&] { return client_.response(gone).body == frames({"wake"}); });
  client_.reset(gone);
  // The wake comes for a stream the client has already reset; the Echo call after it shows the
  // connection is unaffected.
  server_.state().take_waker()->wake();
  expect_message(
      client_.wait(client_.request("/test.Fake/Echo", grpc_frame("still"))),
      "still", "after the reset");
}

TEST_F(Http2SessionConcurrencyTest, StreamingDeadlineEndsTheCall) {
  // The deadline lasts the whole call: a stream still open when it passes
  // ends with CANCELLED.
  const int32_t id = client_.start("/test.Fake/Chat", {{"grpc-timeout", "1n"}});
  // Neither a message nor a half-close is sent, so only the deadline ends the call; with nothing
  // written, the status is sent in the trailers-only form.
  expect_status(client_.wait(id), "1", "Timeout expired", "no message");
}

}  // namespace
}  // namespace grpc_server::testing
