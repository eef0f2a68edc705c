// Load for the forgiving search end to end: typed queries (a file of
// "mode<TAB>query" lines, as forgiving_peers_bench --write-queries makes
// them) sent to a running service with the official gRPC C++ client, or run
// through Xapian's matching forgiving mode in process, for comparison in the
// same run:
//
//   forgiving_grpc_load --queries FILE --mode complete|typo|fold
//                       (--addr HOST:PORT [--client grpc|h2] | --xapian DIR)
//                       [--seconds 5] [--in-flight 4] [--limit 10]
//                       [--label TEXT]
//
// gRPC: one channel, the asynchronous API on one completion queue, `in-flight`
// calls outstanding at all times, each new call taking the next query of the
// mode (cycling), with the mode's options (complete_last_token, max_typos 1
// or fold_accents) and `limit`. With `--client h2`, the same calls on one
// HTTP/2 connection of nghttp2's client, as h2load makes them: the requests
// encoded once up front, so that the client costs a few microseconds a call
// and the service's own cost decides the rate (the official client spends
// about as much on a call as the service does). A call counts as answered
// when its stream ends with grpc-status 0. Xapian: one thread, the same
// queries one after another. All first run every query once untimed, then
// for `seconds`.
// Prints one line: calls, calls per second, p50 and p99 latency of single
// calls, and the calls that did not end with OK ("e2e ..." for forgiving.sh).

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nghttp2/nghttp2.h>
#include <xapian.h>

#include "typed_queries.h"
#include "varnu_search.grpc.pb.h"
#include "xapian_forgiving.h"

namespace {

using namespace varnu_bench;
using Clock = std::chrono::steady_clock;

// Every error path ends here: the message goes to stderr after the program's name and the process
// exits with status 1. Callers never get control back, and because std::exit does not unwind the
// stack, no destructors of locals run.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "forgiving_grpc_load: %s\n", message.c_str());
  std::exit(1);
}

// The label defaults to "-" so that the printed line always has a field in that place. The mode
// field only counts once parse has seen --mode, which it tracks separately.
struct Options {
  std::string queries, addr, xapian, label = "-";
  bool h2 = false;  // nghttp2's client instead of the official one
  TypedMode mode = TypedMode::kComplete;
  double seconds = 5;
  int in_flight = 4;
  int limit = 10;
};

// Every option takes exactly one value, so the loop consumes argv in pairs. Numbers are clamped:
// --seconds below 0.1 becomes 0.1, and --in-flight and --limit below 1 become 1. Because atoi and
// atof turn text that is not a number into 0, "--in-flight x" ends up as 1.
Options parse(int argc, char** argv) {
  Options o;
  bool mode_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // This check comes before argv[++i], so a flag given last with no value fails instead of
    // reading past argv.
    if (i + 1 >= argc) fail("missing value for " + std::string(arg));
    const char* value = argv[++i];
    if (arg == "--queries") {
      o.queries = value;
    } else if (arg == "--addr") {
      o.addr = value;
    } else if (arg == "--xapian") {
      o.xapian = value;
    } else if (arg == "--client") {
      if (std::string_view(value) != "grpc" && std::string_view(value) != "h2")
        fail("--client takes grpc or h2");
      // Anything other than grpc or h2 was rejected just above, so a false h2 here means the
      // official client.
      o.h2 = std::string_view(value) == "h2";
    } else if (arg == "--label") {
      o.label = value;
    } else if (arg == "--mode") {
      const auto m = parse_mode(value);
      if (!m) fail(std::string("unknown mode ") + value);
      o.mode = *m;
      mode_given = true;
    } else if (arg == "--seconds") {
      o.seconds = std::max(0.1, std::atof(value));
    } else if (arg == "--in-flight") {
      o.in_flight = std::max(1, std::atoi(value));
    } else if (arg == "--limit") {
      o.limit = std::max(1, std::atoi(value));
    } else {
      fail("unknown option " + std::string(arg));
    }
  }
  // The equality holds when both --addr and --xapian are given or when neither is. This is the
  // rule that exactly one must be set.
  if (o.queries.empty() || !mode_given || o.addr.empty() == o.xapian.empty())
    fail("--queries, --mode and one of --addr and --xapian are required");
  return o;
}

// latencies holds only calls that were answered, in seconds. errors counts every other completed
// call. seconds is the measured span that divides the call count to give qps.
struct Tally {
  std::vector<double> latencies;  // seconds
  std::size_t errors = 0;
  double seconds = 0;

  // Sorts in place, then takes the element at index floor(p*n), clamped to the last element. For
  // example, with 200 calls p99 reads index 198. With a single call, p50 and p99 are both that
  // call. With no calls, both are 0.
  void print(const Options& o, const char* engine) {
    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double p) {
      if (latencies.empty()) return 0.0;
      const auto i =
          static_cast<std::size_t>(p * static_cast<double>(latencies.size()));
      return latencies[std::min(i, latencies.size() - 1)] * 1e3;
    };
    std::printf(
        "e2e %s %s %s calls=%zu qps=%.1f p50=%.3f p99=%.3f errors=%zu\n",
        o.label.c_str(), engine, mode_name(o.mode), latencies.size(),
        static_cast<double>(latencies.size()) / seconds, pct(0.5), pct(0.99),
        errors);
  }
};

// The three forgiving flags come from the query's own mode. main keeps only queries of the chosen
// mode, so that mode is the same for every request.
varnu_search::SearchLocationsRequest request(const TypedQuery& q, int limit) {
  varnu_search::SearchLocationsRequest r;
  r.set_query(q.text);
  r.set_limit(limit);
  const auto options = mode_options(q.mode);
  r.set_complete_last_token(options.complete_last_token);
  r.set_max_typos(options.max_typos);
  r.set_fold_accents(options.fold_accents);
  return r;
}

// Holds one asynchronous call. Its heap address is the completion-queue tag, so the context,
// response and status must stay at that address until the queue hands the tag back.
struct Call {
  grpc::ClientContext context;
  varnu_search::SearchLocationsResponse response;
  grpc::Status status;
  std::unique_ptr<
      grpc::ClientAsyncResponseReader<varnu_search::SearchLocationsResponse>>
      reader;
  Clock::time_point started;
};

void run_grpc(const Options& o, const std::vector<TypedQuery>& queries) {
  auto channel =
      grpc::CreateChannel(o.addr, grpc::InsecureChannelCredentials());
  // Waits up to 10 seconds for the channel to connect before the untimed pass.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() +
                                 std::chrono::seconds(10)))
    fail("cannot connect to " + o.addr);
  auto stub = varnu_search::VarnuSearchService::NewStub(channel);
  // Blocking calls, one per query. Any non-OK status ends the run here instead of being counted as
  // an error.
  for (const TypedQuery& q : queries) {  // untimed pass
    grpc::ClientContext context;
    varnu_search::SearchLocationsResponse response;
    const grpc::Status s =
        stub->SearchLocations(&context, request(q, o.limit), &response);
    if (!s.ok()) fail("\"" + q.text + "\": " + s.error_message());
  }

  grpc::CompletionQueue cq;
  std::size_t next = 0;
  // next grows by one for each call and wraps by modulo. With 3 queries, calls use 0, 1, 2, 0 and
  // so on. PrepareAsync only builds the call: StartCall sends it, and Finish registers the Call as
  // the tag that cq.Next will return.
  const auto start_call = [&] {
    auto* call = new Call;
    call->started = Clock::now();
    call->reader = stub->PrepareAsyncSearchLocations(
        &call->context, request(queries[next++ % queries.size()], o.limit),
        &cq);
    call->reader->StartCall();
    call->reader->Finish(&call->response, &call->status, call);
  };
  Tally tally;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end =
      begin + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(o.seconds));
  // Fills the pipeline with `in-flight` calls before the first completion is read.
  for (int i = 0; i < o.in_flight; ++i) start_call();
  int outstanding = o.in_flight;
  Clock::time_point last = begin;
  void* tag = nullptr;
  bool ok = false;
  // Next only returns false after Shutdown, which has not been called yet. So this loop ends when
  // outstanding falls to 0, that is, after the calls are no longer replaced once `end` has passed.
  while (outstanding > 0 && cq.Next(&tag, &ok)) {
    // Takes back ownership of the Call allocated in start_call, so it is freed at the end of this
    // iteration.
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    last = Clock::now();
    --outstanding;
    // A false ok means the queue could not complete the operation. A non-OK status is the
    // service's answer. Both count as errors and record no latency.
    if (ok && call->status.ok()) {
      tally.latencies.push_back(
          std::chrono::duration<double>(last - call->started).count());
    } else {
      ++tally.errors;
    }
    // Calls started just before `end` can finish after it, so the measured span runs to the last
    // completion, not to `end`.
    if (last < end) {
      start_call();
      ++outstanding;
    }
  }
  tally.seconds = std::chrono::duration<double>(last - begin).count();
  // gRPC requires a completion queue to be shut down and drained until Next returns false before
  // it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  tally.print(o, "service");
}

// The client side of one HTTP/2 connection on nghttp2, with a blocking
// socket: calls are started with start(), and run() sends and receives until
// every call started has ended.
class H2Client {
 public:
  // Called with the call's tag and whether it ended with grpc-status 0.
  using Done = std::function<void(std::size_t tag, bool ok)>;

  // Splits addr at the last colon and connects to the first getaddrinfo result only. authority_
  // keeps the whole HOST:PORT for the :authority header.
  H2Client(const std::string& addr, Done done) : done_(std::move(done)) {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) fail("--addr takes HOST:PORT");
    authority_ = addr;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(addr.substr(0, colon).c_str(),
                    addr.substr(colon + 1).c_str(), &hints, &found) != 0)
      fail("cannot resolve " + addr);
    fd_ = socket(found->ai_family, SOCK_STREAM, 0);
    const bool connected =
        fd_ >= 0 && connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected) fail("cannot connect to " + addr);
    const int one = 1;
    // Disables Nagle, so that small request frames are sent at once instead of waiting for pending
    // acknowledgements.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           on_stream_close);
    // nghttp2 copies the callbacks when the session is created, which is why they can be deleted
    // on the next line.
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // Raises each stream's window to 2^31-1 and the connection's to 2^30, so that responses are
    // not held back by flow control. These frames are only queued here and go out on the first
    // send in run().
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          (1 << 30));
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) close(fd_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Starts a call of `path` with `body` (a whole gRPC message, framed),
  // which must outlive it.
  void start(const std::string& path, const std::string& body,
             std::size_t tag) {
    // The Call refers to the caller's body and does not copy it. ok starts false, so a stream that
    // never carries grpc-status counts as failed. The stream's user data owns the Call until
    // on_stream_close frees it.
    auto* call = new Call{body, 0, tag, false};
    // nghttp2_nv takes non-const pointers, hence the casts. The lengths are passed explicitly, so
    // values need not be NUL-terminated.
    const auto header = [](const char* name, const std::string& value) {
      return nghttp2_nv{
          reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
          std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string post = "POST", http = "http",
                             grpc = "application/grpc", trailers = "trailers";
    const nghttp2_nv headers[] = {
        header(":method", post),          header(":scheme", http),
        header(":authority", authority_), header(":path", path),
        header("content-type", grpc),     header("te", trailers)};
    nghttp2_data_provider body_provider{};
    body_provider.read_callback = on_read_body;
    // Only queues the request; nothing is written until run(). The count of 6 must match the
    // headers array.
    if (nghttp2_submit_request(session_, nullptr, headers, 6, &body_provider,
                               call) < 0)
      fail("cannot start a call");
    // Counts calls submitted but not yet closed. on_stream_close decrements it.
    ++open_;
  }

  // Sends and receives until no call is open.
  void run() {
    // Each turn lets nghttp2 serialize everything queued, writes it out, then blocks for input.
    // Stream closes during mem_recv call done_, which may start new calls and raise open_ again,
    // so the loop continues until no call restarts.
    while (open_ > 0) {
      if (nghttp2_session_send(session_) != 0) fail("HTTP/2 send failed");
      flush();
      // Without this check, recv would block forever with nothing outstanding.
      if (open_ == 0) break;
      // A return of 0 means the peer closed the connection. Any return of 0 or less is fatal.
      const ssize_t n = recv(fd_, input_, sizeof input_, 0);
      if (n <= 0) fail("the service closed the connection");
      if (nghttp2_session_mem_recv(session_, input_,
                                   static_cast<std::size_t>(n)) < 0)
        fail("HTTP/2 receive failed");
    }
  }

 private:
  struct Call {
    const std::string& body;
    std::size_t sent;
    std::size_t tag;
    bool ok;  // grpc-status 0 seen
  };

  // Blocking send may write only part of the buffer, so it loops until every byte is out.
  void flush() {
    std::size_t at = 0;
    while (at < output_.size()) {
      const ssize_t n = send(fd_, output_.data() + at, output_.size() - at, 0);
      if (n <= 0) fail("send failed");
      at += static_cast<std::size_t>(n);
    }
    output_.clear();
  }

  // Collects frames into output_ instead of writing them, so flush() sends each batch in as few
  // system calls as possible. Returning length tells nghttp2 that everything was taken.
  static ssize_t on_send(nghttp2_session*, const uint8_t* data,
                         std::size_t length, int, void* self) {
    static_cast<H2Client*>(self)->output_.append(
        reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }
  // Copies the next slice of the body, starting at the offset `sent`. If nghttp2 offers 512 bytes
  // for a 700-byte body, the first call copies 512 bytes and the second copies 188 and sets EOF,
  // which ends the request stream.
  static ssize_t on_read_body(nghttp2_session* session, int32_t stream_id,
                              uint8_t* buf, std::size_t length, uint32_t* flags,
                              nghttp2_data_source*, void*) {
    auto* call = static_cast<Call*>(
        nghttp2_session_get_stream_user_data(session, stream_id));
    const std::size_t n = std::min(length, call->body.size() - call->sent);
    std::memcpy(buf, call->body.data() + call->sent, n);
    call->sent += n;
    if (call->sent == call->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Runs for response headers and for trailers alike. If several grpc-status values arrive, the
  // last one decides. Streams without a Call are ignored.
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const uint8_t* name, std::size_t namelen,
                       const uint8_t* value, std::size_t valuelen, uint8_t,
                       void*) {
    auto* call = static_cast<Call*>(
        nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (call != nullptr && std::string_view(reinterpret_cast<const char*>(name),
                                            namelen) == "grpc-status")
      call->ok = std::string_view(reinterpret_cast<const char*>(value),
                                  valuelen) == "0";
    return 0;
  }
  // A call succeeds only if grpc-status 0 was seen and the stream closed with no error code. open_
  // drops before done_ runs, so a call restarted from done_ brings the count back to where it was.
  // The Call is freed after done_ returns.
  static int on_stream_close(nghttp2_session* session, int32_t stream_id,
                             uint32_t error_code, void* self) {
    std::unique_ptr<Call> call(static_cast<Call*>(
        nghttp2_session_get_stream_user_data(session, stream_id)));
    auto* client = static_cast<H2Client*>(self);
    --client->open_;
    client->done_(call->tag, call->ok && error_code == 0);
    return 0;
  }

  Done done_;
  std::string authority_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::string output_;
  // Receive buffer. Each recv reads up to 64 KiB into it.
  uint8_t input_[65536];
  std::size_t open_ = 0;
};

void run_h2(const Options& o, const std::vector<TypedQuery>& queries) {
  static const std::string path =
      "/varnu_search.VarnuSearchService/SearchLocations";
  std::vector<std::string> bodies;
  for (const TypedQuery& q : queries) {
    const std::string message = request(q, o.limit).SerializeAsString();
    // Each body carries gRPC's 5-byte prefix: a compression flag of 0, then the length as 4
    // big-endian bytes. A 300-byte message gets 00 00 00 01 2C.
    std::string framed(5, '\0');
    for (int i = 0; i < 4; ++i)
      framed[1 + i] = static_cast<char>(message.size() >> (24 - 8 * i));
    bodies.push_back(framed + message);
  }
  // One start time per in-flight slot. The slot index is the call's tag, and a finished call's
  // slot is reused by the call that replaces it.
  std::vector<Clock::time_point> started(static_cast<std::size_t>(o.in_flight));
  Tally tally;
  Clock::time_point begin, end, last;
  bool timed = false;
  std::size_t next = 0;
  H2Client* client = nullptr;
  // client stays null until c is constructed. This works because done_ only fires inside run(),
  // which starts after that.
  const auto start_call = [&](std::size_t slot) {
    started[slot] = Clock::now();
    client->start(path, bodies[next++ % bodies.size()], slot);
  };
  H2Client c(o.addr, [&](std::size_t slot, bool ok) {
    last = Clock::now();
    // During the untimed pass, any failed call ends the run, and nothing is recorded or restarted.
    if (!timed) {
      if (!ok) fail("a call of the untimed pass failed");
      return;
    }
    if (ok) {
      tally.latencies.push_back(
          std::chrono::duration<double>(last - started[slot]).count());
    } else {
      ++tally.errors;
    }
    if (last < end) start_call(slot);
  });
  client = &c;
  // Runs one call at a time, each run() returning once that call ends. Because next advances,
  // every body is sent once, in order.
  for (std::size_t q = 0; q < bodies.size(); ++q) {  // untimed pass
    start_call(0);
    c.run();
  }
  timed = true;
  // Reset so the timed phase starts again at the first query, and so that tally.seconds is 0 if no
  // call completes.
  next = 0;
  begin = last = Clock::now();
  end = begin + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(o.seconds));
  // run() returns once every slot has stopped restarting, which happens after `end`.
  for (std::size_t slot = 0; slot < started.size(); ++slot) start_call(slot);
  c.run();
  tally.seconds = std::chrono::duration<double>(last - begin).count();
  tally.print(o, "service");
}

// Single-threaded, with no concurrency. Time is checked only between calls, so the last call can
// run past `seconds`, and tally.seconds uses the actual end time. Search failures surface as
// exceptions in main, so errors stays 0.
void run_xapian(const Options& o, const std::vector<TypedQuery>& queries) {
  XapianForgiving xapian(o.xapian);
  const XapianMode mode = xapian_mode(o.mode);
  const auto limit = static_cast<Xapian::doccount>(o.limit);
  for (const TypedQuery& q : queries) xapian.search(q.text, mode, limit);
  Tally tally;
  const Clock::time_point begin = Clock::now();
  Clock::time_point now = begin;
  for (std::size_t next = 0;
       std::chrono::duration<double>(now - begin).count() < o.seconds; ++next) {
    const Clock::time_point t0 = Clock::now();
    xapian.search(queries[next % queries.size()].text, mode, limit);
    now = Clock::now();
    tally.latencies.push_back(std::chrono::duration<double>(now - t0).count());
  }
  tally.seconds = std::chrono::duration<double>(now - begin).count();
  tally.print(o, "xapian");
}

}  // namespace

// Errors in parsing exit before the try block. Queries keep their file order, filtered to the
// chosen mode. --client only takes effect with --addr: if --xapian is given, the run goes to
// Xapian whatever --client says.
int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    std::vector<TypedQuery> queries;
    for (const TypedQuery& q : read_queries(o.queries))
      if (q.mode == o.mode) queries.push_back(q);
    if (queries.empty()) fail("no queries of that mode in " + o.queries);
    if (o.xapian.empty() && o.h2) {
      run_h2(o, queries);
    } else if (o.xapian.empty()) {
      run_grpc(o, queries);
    } else {
      run_xapian(o, queries);
    }
  } catch (const Xapian::Error& e) {
    fail("xapian: " + e.get_description());
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
