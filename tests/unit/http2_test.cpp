// HTTP/2 exchanges against a scripted nghttp2 server on the other end of a socketpair.
#include "http/http2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace rulechat::http {
namespace {

using test::gzip;

using Fields = std::vector<std::pair<std::string, std::string>>;

// What the server does with one request; the requests take the replies in turn.
struct Reply {
  enum class Act {
    Answer,         // the answer, once the request came whole
    AnswerEarly,    // the answer as soon as the request's head came, before its body
    AnswerAndQuit,  // the same, then GOAWAY naming the stream and the close, its body unread
    Reset,          // RST_STREAM with `code` once the request came whole
    Refuse,         // RST_STREAM REFUSED_STREAM as soon as the head came
    GoAway,         // GOAWAY naming the stream before this one as the head came, then the close
    HeadThenClose,  // the answer's head once the request came whole, then the close
    Vanish,         // the connection closed as soon as the head came
  } act = Act::Answer;
  int status = 200;
  Fields fields{};
  std::string body{};
  std::uint32_t code = NGHTTP2_INTERNAL_ERROR;  // for Reset
  bool resetAfterAnswer = false;                // RST_STREAM NO_ERROR once the answer is out
  int interimHeads = 0;                         // 103 heads with `interimFields` before it
  Fields interimFields{};
};

// What the server received on one stream.
struct Request {
  // Zero until filled in; the begin-headers callback stores the id before any field or body byte
  // of the stream is recorded, and requestOn() looks the entry up by it.
  std::int32_t stream = 0;
  Fields fields;
  std::string body;
  bool complete = false;
  std::optional<std::uint32_t> resetByClient;
};

// The server's TLS context, with a key and a self-signed certificate made for the run.
struct ServerOptions {
  bool wideWindow = false;  // a 16 MiB window, in place of the 64 KiB that makes the client wait
};

// The server: an nghttp2 server session under TLS on a blocking socket, in a thread of its own.
// The client's end reads and writes as the program's does.
class Server {
 public:
  explicit Server(std::vector<Reply> replies, ServerOptions options = {})
      : replies_(std::move(replies)), options_(options) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    client_.socket = Fd(pair[0]);
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    fd_ = Fd(pair[1]);
    int commands[2];
    int acks[2];
    EXPECT_EQ(::pipe(commands), 0);
    EXPECT_EQ(::pipe(acks), 0);
    commandRead_ = Fd(commands[0]);
    commandWrite_ = Fd(commands[1]);
    ackRead_ = Fd(acks[0]);
    ackWrite_ = Fd(acks[1]);
    // The server's end uses OpenSSL's own socket BIO, which writes with write(): a peer gone
    // would end the tests with SIGPIPE. (The program's TLS writes with MSG_NOSIGNAL.)
    std::signal(SIGPIPE, SIG_IGN);
    tls_.reset(SSL_new(test::localhostServer()));
    SSL_set_fd(tls_.get(), pair[1]);
    client_.tls.reset(SSL_new(test::clientTls()));
    BIO* wire = socketBio(pair[0]);
    SSL_set_bio(client_.tls.get(), wire, wire);
    thread_ = std::thread([this] { serve(); });
    handshake();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { finish(); }

  Stream& client() { return client_; }

  // Has the idle server send a frame ('g' GOAWAY, 'p' PING, 's' SETTINGS allowing no stream) or
  // close ('c'), and returns once that is written.
  void command(char what) {
    // The acknowledgement is written after the serve loop's next nghttp2_session_send(), so when
    // the read below returns, the frame or the shutdown has already reached the socket and the
    // client can see it without waiting. If the loop ended instead, its closing of ackWrite_ makes
    // the read return 0 and the assertion fail rather than hang.
    ASSERT_EQ(::write(commandWrite_.get(), &what, 1), 1);
    char ack = 0;
    ASSERT_EQ(::read(ackRead_.get(), &ack, 1), 1);
  }

  // Closes the client's end, lets the server run out, and gives what it received.
  const std::vector<Request>& finish() {
    // Closing the client's socket makes the server's read report the end, which ends serve(). The
    // join then orders the thread's writes to requests_ before the caller's reads. A second call,
    // such as the destructor's after a test's own, finds nothing to join and returns the same
    // vector.
    if (thread_.joinable()) {
      client_.socket = Fd();
      thread_.join();
    }
    return requests_;
  }

  // The server thread counts without a lock, so call this after finish() has joined it.
  int pingAcks() const { return pingAcks_; }

 private:
  // The unsent remainder of one answer's body. `rest` is a view into the Reply's own string and
  // shrinks from the front as DATA frames are filled, so replies_ must not change while the server
  // runs.
  struct Outgoing {
    const Reply* reply = nullptr;
    std::string_view rest;
  };

  // nghttp2 takes plain function pointers, so the callbacks capture nothing and find the server
  // through the user pointer given to nghttp2_session_server_new2().
  static Server& of(void* user) { return *static_cast<Server*>(user); }

  // The client's half of the TLS handshake, on its non-blocking socket.
  void handshake() {
    // SSL_connect() is called again after each wait until it reports 1. Any error other than
    // wanting to read or write fails the test and leaves the loop, as ASSERT returns from this
    // void function.
    for (;;) {
      int done = SSL_connect(client_.tls.get());
      if (done == 1) return;
      int error = SSL_get_error(client_.tls.get(), done);
      ASSERT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE);
      short want = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      pollfd entry{client_.socket.get(), want, 0};
      ::poll(&entry, 1, -1);
    }
  }

  ssize_t put(const void* data, std::size_t length) {
    int put = SSL_write(tls_.get(), data, static_cast<int>(length));
    return put > 0 ? put : -1;
  }

  ssize_t get(void* buffer, std::size_t size) {
    int got = SSL_read(tls_.get(), buffer, static_cast<int>(size));
    return got > 0 ? got : -1;
  }

  // The pointer leads into a vector that grows with each new request, so use it at once and do not
  // keep it across callbacks. Null comes back for stream 0, which carries the connection's own
  // frames, and for other ids without a request.
  Request* requestOn(std::int32_t stream) {
    for (Request& request : requests_) {
      if (request.stream == stream) return &request;
    }
    return nullptr;
  }

  void respond(std::int32_t stream, const Reply& reply, bool withBody) {
    std::vector<nghttp2_nv> nva;
    std::string status = std::to_string(reply.status);
    auto add = [&nva](std::string_view name, std::string_view value) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", "103");
    for (const auto& [name, value] : reply.interimFields) add(name, value);
    for (int i = 0; i < reply.interimHeads; ++i) {
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, nva.data(), nva.size(),
                             nullptr);
    }
    nva.clear();
    add(":status", status);
    for (const auto& [name, value] : reply.fields) add(name, value);
    Outgoing& out = outgoing_[stream];
    out.reply = &reply;
    out.rest = reply.body;
    nghttp2_data_provider provider{};
    provider.source.ptr = &out;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      Outgoing& o = *static_cast<Outgoing*>(source->ptr);
      std::size_t take = std::min(length, o.rest.size());
      std::copy_n(o.rest.data(), take, buffer);
      o.rest.remove_prefix(take);
      if (o.rest.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(take);
    };
    if (withBody) {
      nghttp2_submit_response(session_, stream, nva.data(), nva.size(), &provider);
    } else {
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, nva.data(), nva.size(),
                             nullptr);
    }
  }

  // Runs inside nghttp2's receive callback, so it queues frames or sets flags and leaves the
  // sending and closing to the serve loop.
  void onHead(std::int32_t stream, const Reply& reply) {
    switch (reply.act) {
      case Reply::Act::AnswerEarly:
        respond(stream, reply, true);
        break;
      case Reply::Act::AnswerAndQuit:
        respond(stream, reply, true);
        // Naming this very stream tells the client that its request was taken up, so the answer
        // counts. The flag ends the loop right after the next send, before another read, which
        // leaves the rest of the body unread.
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_NO_ERROR, nullptr, 0);
        quitAfterSend_ = true;
        break;
      case Reply::Act::Refuse:
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_REFUSED_STREAM);
        break;
      case Reply::Act::Vanish:
        vanish_ = true;
        break;
      case Reply::Act::GoAway:
        // A client's streams have odd ids, so the one before is two lower: a request on stream 3
        // gives a GOAWAY naming stream 1, and thereby counts as not processed.
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, stream - 2, NGHTTP2_NO_ERROR, nullptr,
                              0);
        closeAfterSend_ = true;
        break;
      default:
        break;
    }
  }

  // Called for the frame that carries END_STREAM. For a request without a body that is the HEADERS
  // frame, for which onHead() has just run.
  void onComplete(std::int32_t stream, const Reply& reply) {
    switch (reply.act) {
      case Reply::Act::Answer:
        respond(stream, reply, true);
        break;
      case Reply::Act::Reset:
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, reply.code);
        break;
      case Reply::Act::HeadThenClose:
        respond(stream, reply, false);
        closeAfterSend_ = true;
        break;
      default:
        break;
    }
  }

  // Matches by order of arrival and not by stream id: the request on stream 3 is the second entry
  // of requests_, index 1, and takes replies_[1]. Requests beyond the scripted replies get null
  // and stay unanswered.
  const Reply* replyTo(std::int32_t stream) {
    Request* request = requestOn(stream);
    if (!request) return nullptr;
    std::size_t index = static_cast<std::size_t>(request - requests_.data());
    return index < replies_.size() ? &replies_[index] : nullptr;
  }

  void serve() {
    if (SSL_accept(tls_.get()) != 1) {
      tls_.reset();
      fd_ = Fd();
      return;
    }
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(
        callbacks,
        [](nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
           void* user) -> ssize_t {
          ssize_t put = of(user).put(data, length);
          return put < 0 ? ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE} : put;
        });
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          of(user).requests_.push_back({frame->hd.stream_id, {}, {}, false, {}});
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* user) {
          if (Request* request = of(user).requestOn(frame->hd.stream_id)) {
            request->fields.emplace_back(
                std::string(reinterpret_cast<const char*>(name), nameLength),
                std::string(reinterpret_cast<const char*>(value), valueLength));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                      std::size_t length, void* user) {
          if (Request* request = of(user).requestOn(stream)) {
            request->body.append(reinterpret_cast<const char*>(data), length);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          Server& server = of(user);
          std::int32_t stream = frame->hd.stream_id;
          if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
            ++server.pingAcks_;
          }
          if (frame->hd.type == NGHTTP2_RST_STREAM) {
            if (Request* request = server.requestOn(stream)) {
              request->resetByClient = frame->rst_stream.error_code;
            }
          }
          const Reply* reply = server.replyTo(stream);
          if (!reply || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) {
            return 0;
          }
          if (frame->hd.type == NGHTTP2_HEADERS) server.onHead(stream, *reply);
          if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            server.requestOn(stream)->complete = true;
            server.onComplete(stream, *reply);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_send_callback(
        callbacks, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) {
          Server& server = of(user);
          if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            auto out = server.outgoing_.find(frame->hd.stream_id);
            if (out != server.outgoing_.end() && out->second.reply->resetAfterAnswer) {
              nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                        NGHTTP2_NO_ERROR);
            }
          }
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, std::size_t{32} << 20);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry wide[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, wide, options_.wideWindow ? 1 : 0);
    if (options_.wideWindow) {
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
    }

    std::vector<std::uint8_t> buffer(std::size_t{64} << 10);
    bool ackOwed = false;
    for (;;) {
      if (nghttp2_session_send(session_) != 0) break;
      if (quitAfterSend_) break;
      if (closeAfterSend_) {
        closeAfterSend_ = false;
        ::shutdown(fd_.get(), SHUT_WR);
      }
      if (ackOwed) {
        char ack = 'k';
        if (::write(ackWrite_.get(), &ack, 1) != 1) break;
        ackOwed = false;
      }
      pollfd entries[] = {{fd_.get(), POLLIN, 0}, {commandRead_.get(), POLLIN, 0}};
      if (SSL_pending(tls_.get()) > 0) {
        entries[0].revents = POLLIN;
      } else if (::poll(entries, 2, -1) < 0) {
        break;
      }
      if (entries[1].revents & POLLIN) {
        char what = 0;
        if (::read(commandRead_.get(), &what, 1) != 1) break;
        if (what == 'g') {
          nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                                nullptr, 0);
        } else if (what == 'p') {
          nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        } else if (what == 's') {
          const nghttp2_settings_entry none[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0}};
          nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, none, 1);
        } else {
          closeAfterSend_ = true;
        }
        ackOwed = true;
        continue;
      }
      if (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = get(buffer.data(), buffer.size());
        if (got <= 0) break;
        if (nghttp2_session_mem_recv(session_, buffer.data(), static_cast<std::size_t>(got)) < 0) {
          break;
        }
        if (vanish_) break;
      }
    }
    nghttp2_session_del(session_);
    tls_.reset();
    fd_ = Fd();
    ackWrite_ = Fd();
  }

  std::vector<Reply> replies_;
  std::vector<Request> requests_;
  // A std::map, because the data provider keeps a pointer to its entry while further streams are
  // added, and map entries do not move.
  std::map<std::int32_t, Outgoing> outgoing_;
  nghttp2_session* session_ = nullptr;
  ServerOptions options_;
  // These three flags are set and read in the server thread alone, the first by a command as well
  // as by replies, so they need no lock.
  bool closeAfterSend_ = false;
  bool quitAfterSend_ = false;
  bool vanish_ = false;
  int pingAcks_ = 0;
  Stream client_;
  Fd fd_;
  Ssl tls_;
  Fd commandRead_, commandWrite_, ackRead_, ackWrite_;
  std::thread thread_;
};

// A request as the chat client makes it, with a body of `length` bytes.
struct Post {
  // A member instead of a temporary, so that the text lives as long as the `head` built from it.
  std::string length;
  RequestHead head;

  explicit Post(std::size_t bodyLength) : length(std::to_string(bodyLength)) {
    head = {"POST",
            "https",
            "api.example.com",
            "/v1/chat/completions",
            {{"Content-Type", "application/json"},
             {"Authorization", "Bearer key"},
             {"Content-Length", length},
             {"Accept-Encoding", "gzip"},
             {"User-Agent", "rulechat/0.1"}}};
  }
};

// The Content-Length is the sum over the parts, empty ones included: for `{"model":`, nothing and
// `"m"}` it is 9 + 0 + 4 = 13.
Exchanged post(Http2Session& session, Server& server, std::vector<std::string_view> body,
               BodyDecoder& decoder) {
  std::size_t length = 0;
  for (std::string_view part : body) length += part.size();
  Post request(length);
  return exchangeHttp2(session, server.client(), request.head, body, decoder);
}

Http2SessionPtr start() {
  Result<Http2SessionPtr> started = startHttp2();
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
  EXPECT_FALSE(started.failure) << started.failure.text;
  return std::move(started.value);
}

// A body of `size` bytes that differ along its length, so that a misplaced piece shows.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  // Steps of 7 run through all 26 letters before they repeat, and i / 4096 shifts the run by one
  // letter every 4096 bytes. Byte 0 is 'a' and byte 1 'h'; byte 4096 is 'v', where it would be 'u'
  // without the shift.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

// Answer fields that, with ":status: 200", measure exactly `total` bytes as over HTTP/1.1.
Fields fieldsMeasuring(std::size_t total) {
  constexpr std::size_t kStatus = 7 + 3 + 4;  // ":status", "200", ": " and the line end
  constexpr std::size_t kName = 12;           // "x-fill-00000"
  constexpr std::size_t kValue = 8000;
  Fields fields;
  // Each field counts its name, its value and 4 bytes more. The subtraction is unsigned, so
  // `total` must be 14 for no fields at all, or at least 30 to hold one.
  std::size_t left = total - kStatus;
  while (left > 0) {
    std::size_t value = kValue;
    // The remainder fits one last field, whose value takes what the name and the 4 bytes leave.
    // Between 8016 and 8032 left, a full value would leave 0 to 16 bytes, too few for a field with
    // a value. With 8020 left, the value becomes 7987 and the field costs 8003; the 17 bytes
    // remaining make a last field with a value of 1.
    if (left < kName + kValue + 4) {
      value = left - kName - 4;
    } else if (left < kName + kValue + 4 + kName + 4 + 1) {
      value = left - 2 * (kName + 4) - 1;  // leave room for one last field
    }
    // Twelve characters and the terminator fit in 16. The running number makes each name
    // different, and five digits keep the length at 12 for the sizes used here.
    char name[16];
    std::snprintf(name, sizeof name, "x-fill-%05zu", fields.size());
    fields.emplace_back(name, std::string(value, 'v'));
    left -= kName + value + 4;
  }
  return fields;
}

TEST(Http2, AnswersTwoRequestsOnOneSessionWithTheFieldsInOrder) {
  Server server({{.fields = {{"content-type", "application/json"}}, .body = "{\"one\":1}"},
                 {.status = 201, .body = "second"}});
  Http2SessionPtr session = start();
  BodyDecoder decoder;

  Exchanged first = post(*session, server, {"{\"model\":", "", "\"m\"}"}, decoder);
  EXPECT_EQ(first.failure.text, "");
  EXPECT_EQ(first.seen.streamId, 1);
  EXPECT_TRUE(first.seen.headReceived);
  EXPECT_TRUE(first.seen.answerComplete);
  EXPECT_FALSE(first.seen.connectionBroke);
  EXPECT_GT(first.seen.bytesWritten, 13u);
  EXPECT_TRUE(first.keepOpen);
  EXPECT_EQ(first.head.status, 200);
  EXPECT_EQ(test::fieldsOf(first.head), (Fields{{"content-type", "application/json"}}));
  EXPECT_EQ(decoder.body(), "{\"one\":1}");

  // Other names, of other lengths, so that the stored lower-case names must be laid out anew.
  RequestHead get{"GET",
                  "https",
                  "api.example.com:8443",
                  "/v1/models?x=1",
                  {{"X-Trace", "abc"}, {"ACCEPT", "*/*"}}};
  Exchanged second = exchangeHttp2(*session, server.client(), get, {}, decoder);
  EXPECT_EQ(second.failure.text, "");
  EXPECT_EQ(second.seen.streamId, 3);
  EXPECT_EQ(second.head.status, 201);
  EXPECT_EQ(decoder.body(), "second");
  EXPECT_TRUE(second.keepOpen);

  const std::vector<Request>& got = server.finish();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].fields, (Fields{{":authority", "api.example.com"},
                                   {":method", "POST"},
                                   {":path", "/v1/chat/completions"},
                                   {":scheme", "https"},
                                   {"content-type", "application/json"},
                                   {"authorization", "Bearer key"},
                                   {"content-length", "13"},
                                   {"accept-encoding", "gzip"},
                                   {"user-agent", "rulechat/0.1"}}));
  EXPECT_EQ(got[0].body, "{\"model\":\"m\"}");
  EXPECT_EQ(got[1].fields, (Fields{{":authority", "api.example.com:8443"},
                                   {":method", "GET"},
                                   {":path", "/v1/models?x=1"},
                                   {":scheme", "https"},
                                   {"x-trace", "abc"},
                                   {"accept", "*/*"}}));
  EXPECT_TRUE(got[1].complete);
}

TEST(Http2, UnpacksAGzipBodyAndFailsACorruptOne) {
  std::string plain = pattern(300000);
  std::string packed = gzip(plain);
  std::string corrupt = packed;
  // Flipping bits in the middle leaves the gzip header intact, so the failure appears while the
  // body is being unpacked, after the head was accepted.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  const Fields gzipped = {{"content-encoding", "gzip"}};
  {
    Server server({{.fields = gzipped, .body = packed}});
    Http2SessionPtr session = start();
    BodyDecoder decoder;
    Exchanged result = post(*session, server, {"{}"}, decoder);
    EXPECT_EQ(result.failure.text, "");
    EXPECT_TRUE(decoder.body() == plain);
    EXPECT_TRUE(result.keepOpen);
  }
  {
    Server server({{.fields = gzipped, .body = corrupt}});
    Http2SessionPtr session = start();
    BodyDecoder decoder;
    Exchanged result = post(*session, server, {"{}"}, decoder);
    EXPECT_TRUE(result.failure.text.starts_with("gzip: ")) << result.failure.text;
    EXPECT_TRUE(result.seen.headReceived);
    EXPECT_FALSE(result.seen.answerComplete);
    EXPECT_FALSE(result.keepOpen);
    // The failed exchange left its stream unfinished, and the client gave it up with CANCEL, which
    // the server's record confirms below.
    EXPECT_FALSE(http2Usable(*session, server.client()));
    const std::vector<Request>& got = server.finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].resetByClient, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  }
}

TEST(Http2, SendsATenMegabyteBodyWholeThroughFlowControl) {
  std::string big = pattern(10'000'000);
  // The parts are 1, 5,000,000, 0 and 4,999,999 bytes long. The one-byte start puts the later
  // boundaries out of step with the frames, and the empty part must neither end the body early nor
  // stall it.
  std::vector<std::string_view> parts = {std::string_view(big).substr(0, 1),
                                         std::string_view(big).substr(1, 5'000'000),
                                         {},
                                         std::string_view(big).substr(5'000'001)};
  Server server({{.body = "ok"}});
  Http2SessionPtr session = start();
  BodyDecoder decoder;
  Exchanged result = post(*session, server, parts, decoder);
  EXPECT_EQ(result.failure.text, "");
  EXPECT_EQ(decoder.body(), "ok");
  // The HEADERS frame and every DATA frame's header besides the body itself.
  EXPECT_GT(result.seen.bytesWritten, big.size() + 9 * (big.size() / 16384));
  EXPECT_TRUE(result.keepOpen);
  const std::vector<Request>& got = server.finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].complete);
  EXPECT_TRUE(got[0].body == big);
}

// A body of many small parts and a large one goes out whole, in DATA frames copied together into
// large writes, and the connection carries the next request.
TEST(Http2, SendsABodyOfManyPartsWhole) {
  std::string big = pattern(3'000'000);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at < 20'000; at += 10)
    parts.push_back(std::string_view(big).substr(at, 10));
  parts.push_back(std::string_view(big).substr(20'000));
  std::string answer = pattern(1'000'000);
  Server server({{.body = answer}, {.body = "two"}});
  Http2SessionPtr session = start();
  BodyDecoder decoder;
  Exchanged result = post(*session, server, parts, decoder);
  EXPECT_EQ(result.failure.text, "");
  EXPECT_TRUE(decoder.body() == answer);
  EXPECT_TRUE(result.keepOpen);
  EXPECT_GT(result.seen.bytesWritten, big.size() + 9 * (big.size() / 16384));
  Exchanged next = post(*session, server, {"{}"}, decoder);
  EXPECT_EQ(next.failure.text, "");
  EXPECT_EQ(decoder.body(), "two");
  const std::vector<Request>& got = server.finish();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].body == big);
}

// The service goes away while a large body goes out: the writes fail, and the answer is missing
// because the connection broke.
TEST(Http2, FailsWhenTheServiceVanishesDuringTheBody) {
  std::string big = pattern(10'000'000);
  Server server({{.act = Reply::Act::Vanish}}, {.wideWindow = true});
  Http2SessionPtr session = start();
  BodyDecoder decoder;
  Exchanged result = post(*session, server, {big}, decoder);
  EXPECT_TRUE(result.failure.text.starts_with("the connection ")) << result.failure.text;
  EXPECT_TRUE(result.seen.connectionBroke);
  EXPECT_FALSE(result.seen.headReceived);
  EXPECT_FALSE(result.keepOpen);
}

// How a request that did not get its answer ended, and what the connection saw of it.
TEST(Http2, ReportsRefusalsResetsAndShutdowns) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // all but the last are answered as usual
    std::string failure;
    std::int32_t streamId;
    std::optional<std::uint32_t> resetCode;
    // The last stream id named by a GOAWAY, empty where none is expected.
    std::optional<std::int32_t> goawayLast;
    bool headReceived;
    bool connectionBroke;
    bool keepOpen;
  };
  const Case cases[] = {
      // Unprocessed: the client may send it again, here on the same connection.
      {"refused",
       {{.act = Reply::Act::Refuse}},
       "the service refused the stream (REFUSED_STREAM)",
       1,
       NGHTTP2_REFUSED_STREAM,
       {},
       false,
       false,
       true},
      // Unprocessed: the GOAWAY names the first stream, the request went on the second.
      {"goaway",
       {{.body = "one"}, {.act = Reply::Act::GoAway}},
       "the service shut the connection down (GOAWAY, last stream 1) before taking the request "
       "up",
       3,
       {},
       1,
       false,
       false,
       false},
      // The service read the request, then gave up: not to be sent again.
      {"reset after the request",
       {{.act = Reply::Act::Reset, .code = NGHTTP2_INTERNAL_ERROR}},
       "the service reset the stream (INTERNAL_ERROR)",
       1,
       NGHTTP2_INTERNAL_ERROR,
       {},
       false,
       false,
       true},
      {"reset with no error before any answer",
       {{.act = Reply::Act::Reset, .code = 0}},
       "the service reset the stream (NO_ERROR)",
       1,
       NGHTTP2_NO_ERROR,
       {},
       false,
       false,
       true},
      {"head, then the close",
       {{.act = Reply::Act::HeadThenClose}},
       "the connection closed before the answer was complete",
       1,
       {},
       {},
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy with one reply added, which lands at the index of the request after the failed one.
    std::vector<Reply> replies = c.replies;
    replies.push_back({.body = "again"});  // for the next request, where the connection stays
    Server server(replies);
    Http2SessionPtr session = start();
    BodyDecoder decoder;
    Exchanged result;
    // The result of the last round is the one checked. In the goaway case the first round is
    // answered on stream 1 and the second fails on stream 3.
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      result = post(*session, server, {"{\"q\":1}"}, decoder);
      if (i + 1 < c.replies.size()) {
        ASSERT_EQ(result.failure.text, "");
      }
    }
    EXPECT_EQ(result.failure.text, c.failure);
    EXPECT_EQ(result.seen.streamId, c.streamId);
    EXPECT_EQ(result.seen.resetCode, c.resetCode);
    EXPECT_EQ(result.seen.goawayLastStreamId, c.goawayLast);
    EXPECT_EQ(result.seen.headReceived, c.headReceived);
    EXPECT_FALSE(result.seen.answerComplete);
    EXPECT_EQ(result.seen.connectionBroke, c.connectionBroke);
    EXPECT_GT(result.seen.bytesWritten, 0u);
    EXPECT_EQ(result.keepOpen, c.keepOpen);
    if (c.keepOpen) {
      EXPECT_TRUE(http2Usable(*session, server.client()));
      Exchanged again = post(*session, server, {"{\"q\":2}"}, decoder);
      EXPECT_EQ(again.failure.text, "");
      // The failed stream used up its id, so the next request is two higher.
      EXPECT_EQ(again.seen.streamId, c.streamId + 2);
      EXPECT_EQ(decoder.body(), "again");
    } else {
      EXPECT_FALSE(http2Usable(*session, server.client()));
    }
  }
}

// A server may answer before it has read the body; the answer is complete, the rest of the body
// is not sent, and the connection carries the next request.
TEST(Http2, TakesAnAnswerThatCameBeforeTheBodyWasSent) {
  struct Case {
    const char* name;
    bool gzipped;
    bool serverResets;
    // Compared just where the server sends no reset of its own; otherwise the two resets race and
    // either may come first.
    std::uint32_t resetByClient;
  };
  const Case cases[] = {
      {"plain, then RST_STREAM NO_ERROR", false, true, 0},
      {"gzip, then RST_STREAM NO_ERROR", true, true, 0},
      {"plain, and the client resets", false, false, NGHTTP2_NO_ERROR},
  };
  // Far more than the server's default window of 65,535 bytes, so the client still has body left
  // when the answer to the head arrives.
  std::string big = pattern(4'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = "{\"choices\":[]}";
    Reply early{.act = Reply::Act::AnswerEarly,
                .body = c.gzipped ? gzip(answer) : answer,
                .resetAfterAnswer = c.serverResets};
    if (c.gzipped) early.fields = {{"content-encoding", "gzip"}};
    Server server({early, {.body = "next"}});
    Http2SessionPtr session = start();
    BodyDecoder decoder;
    Exchanged result = post(*session, server, {big}, decoder);
    EXPECT_EQ(result.failure.text, "");
    EXPECT_TRUE(result.seen.answerComplete);
    EXPECT_EQ(decoder.body(), answer);
    // The service's reset is seen unless the client's own, once the answer ended, came first.
    EXPECT_TRUE(!result.seen.resetCode || *result.seen.resetCode == NGHTTP2_NO_ERROR);
    EXPECT_TRUE(result.keepOpen);
    Exchanged next = post(*session, server, {"{}"}, decoder);
    EXPECT_EQ(next.failure.text, "");
    EXPECT_EQ(next.seen.streamId, 3);
    EXPECT_EQ(decoder.body(), "next");
    const std::vector<Request>& got = server.finish();
    ASSERT_EQ(got.size(), 2u);
    // Shows that the client stopped sending early instead of finishing a body nobody needs.
    EXPECT_LT(got[0].body.size(), big.size());
    if (!c.serverResets) {
      EXPECT_EQ(got[0].resetByClient, std::optional<std::uint32_t>(c.resetByClient));
    }
  }
}

// A service that answers and closes before reading the body, as nginx does after its last
// request on a connection: the client's write fails, and the answer waiting is still taken.
TEST(Http2, TakesTheAnswerOfAServiceThatClosedWhileTheBodyWentOut) {
  // With the wide window the client keeps writing 8,000,000 bytes without waiting for credit, and
  // so runs into the closed socket.
  Server server({{.act = Reply::Act::AnswerAndQuit, .body = "answered"}}, {.wideWindow = true});
  Http2SessionPtr session = start();
  BodyDecoder decoder;
  // The temporary string lives until the end of this full expression, so the view of it stays
  // valid throughout the exchange.
  Exchanged result = post(*session, server, {pattern(8'000'000)}, decoder);
  EXPECT_EQ(result.failure.text, "");
  EXPECT_TRUE(result.seen.answerComplete);
  EXPECT_EQ(decoder.body(), "answered");
  // The answer is good, but the GOAWAY and the close leave nothing to reuse.
  EXPECT_FALSE(result.keepOpen);
  server.finish();
}

TEST(Http2, BoundsTheAnswersHeaderBlock) {
  // The limit as a number, so that a wrong constant fails here rather than sizing the blocks.
  constexpr std::size_t kLimit = 10485760;
  const std::string tooLarge = "the answer's header block is larger than 10485760 bytes";
  struct Case {
    const char* name;
    Fields fields;
    std::string failure;  // empty: answered
  };
  const Case cases[] = {
      {"400 KiB", fieldsMeasuring(400 << 10), ""},
      {"exactly the limit", fieldsMeasuring(kLimit), ""},
      {"one byte over", fieldsMeasuring(kLimit + 1), tooLarge},
      {"11 MiB", fieldsMeasuring(11 << 20), tooLarge},
      // nghttp2's HPACK decoder takes no value longer than 64 KiB, and ends the connection.
      {"one field of 100 KiB",
       {{"x-big", std::string(100 << 10, 'b')}},
       "the answer's header block could not be decoded: a field is longer than 65536 bytes, or "
       "the block is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server({{.fields = c.fields, .body = "ok"}});
    Http2SessionPtr session = start();
    BodyDecoder decoder;
    Exchanged result = post(*session, server, {"{}"}, decoder);
    // A session left open where it should have ended would wait below for a second answer.
    ASSERT_EQ(result.failure.text, c.failure);
    if (c.failure.empty()) {
      EXPECT_TRUE(test::fieldsOf(result.head) == c.fields);
      EXPECT_EQ(decoder.body(), "ok");
      EXPECT_TRUE(result.keepOpen);
      continue;
    }
    EXPECT_FALSE(result.seen.headReceived);
    EXPECT_FALSE(result.keepOpen);
    // The session is done with: nothing more goes out on it.
    EXPECT_FALSE(http2Usable(*session, server.client()));
    Exchanged later = post(*session, server, {"{}"}, decoder);
    EXPECT_EQ(later.failure.text, "the connection can carry no more requests");
    EXPECT_EQ(later.seen.bytesWritten, 0u);
    EXPECT_FALSE(later.keepOpen);
    EXPECT_EQ(server.finish().size(), 1u);
  }
}

TEST(Http2, InterimHeadsCountTowardTheHeaderLimit) {
  // 1,000 bytes each as over HTTP/1.1: ":status" with 103 (14) and the field (986).
  const Fields hint = {{"link", std::string(978, 'l')}};
  struct Case {
    int heads;
    std::string failure;
  };
  const Case cases[] = {
      {100, ""},
      {11000, "the answer's header block is larger than 10485760 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heads);
    Server server({{.body = "ok", .interimHeads = c.heads, .interimFields = hint}});
    Http2SessionPtr session = start();
    BodyDecoder decoder;
    Exchanged result = post(*session, server, {"{}"}, decoder);
    EXPECT_EQ(result.failure.text, c.failure);
    EXPECT_EQ(result.seen.headReceived, c.failure.empty());
    EXPECT_EQ(result.keepOpen, c.failure.empty());
    server.finish();
  }
}

TEST(Http2, ChecksAnIdleConnectionWithoutBlocking) {
  struct Case {
    char command;  // what the idle server does
    bool usable;
  };
  // 's': a connection that may open no stream would hold the request for ever.
  const Case cases[] = {{'p', true}, {'g', false}, {'c', false}, {'s', false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.command));
    Server server({{.body = "one"}, {.body = "two"}});
    Http2SessionPtr session = start();
    BodyDecoder decoder;
    ASSERT_EQ(post(*session, server, {"{}"}, decoder).failure.text, "");
    EXPECT_TRUE(http2Usable(*session, server.client()));  // nothing waits
    server.command(c.command);
    EXPECT_EQ(http2Usable(*session, server.client()), c.usable);
    EXPECT_EQ(http2Usable(*session, server.client()), c.usable);
    if (c.usable) {
      Exchanged next = post(*session, server, {"{}"}, decoder);
      EXPECT_EQ(next.failure.text, "");
      EXPECT_EQ(next.seen.streamId, 3);
      server.finish();
      EXPECT_EQ(server.pingAcks(), 1);
    }
  }
}

}  // namespace
}  // namespace rulechat::http
