// HTTP/2 exchanges on one connection: nghttp2 makes and reads the frames, this file moves the
// bytes.
#include "http/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace rulechat::http {
namespace {

// A 16 MiB window for each stream and for the connection, so that a large answer over a long path
// is not held to 64 KiB per round trip. nghttp2 gives the window back as the body is taken in and
// buffers none of it, so the size costs no memory.
constexpr std::int32_t kWindowBytes = std::int32_t{1} << 24;
// Bytes read from the stream at a time.
constexpr std::size_t kReadBytes = std::size_t{64} << 10;
// Bytes of frames taken from nghttp2 ahead of the socket: the output holds at most about this
// much of the body at a time, and it goes out in one gathered write of TLS records.
constexpr std::size_t kOutputBytes = kGatherBytes;
// An answer's header blocks on the wire (frame headers and payloads of HEADERS and CONTINUATION,
// interim heads included) may pass kMaxHeadBytes by this much before the answer is given up:
// HPACK's length prefixes and padding could make them so.
constexpr std::size_t kMaxBlockWireBytes = kMaxHeadBytes + kMaxHeadBytes / 8;
constexpr std::size_t kFrameHeaderBytes = 9;
// One header block may come in at most this many frames: a block at the size limit in frames of
// 16 KiB takes 640, and a flood of empty CONTINUATION frames is stopped long before the byte
// bound would stop it. (nghttp2's own cap of 8 is far too few for a large block.)
constexpr std::size_t kMaxBlockFrames = 4096;

// What one exchange has seen so far; nghttp2's callbacks fill it in.
struct StreamState {
  StreamState(BodyDecoder& decoderOfBody, std::span<const std::string_view> bodyParts)
      : decoder(decoderOfBody), body(bodyParts) {}

  BodyDecoder& decoder;
  std::span<const std::string_view> body;
  std::size_t bodyTotal = 0;
  std::size_t bodyPlanned = 0;  // handed to nghttp2 as lengths of DATA frames
  std::size_t bodyPart = 0;     // where the next DATA payload starts
  std::size_t bodyOffset = 0;
  Exchanged result;
  std::optional<std::size_t> headersAt;  // where the request's HEADERS begin in the output
  int status = 0;                        // of the head being read
  // Of the answer's heads so far, interim ones included, or of its trailers once they begin.
  std::size_t headBytes = 0;       // measured as over HTTP/1.1
  std::size_t blockWireBytes = 0;  // as they came
  std::size_t blockFrames = 0;     // of the header block being read
  bool answerEnded = false;        // END_STREAM came on the answer
  bool streamClosed = false;
  bool resetSubmitted = false;              // we reset the stream ourselves
  std::optional<std::uint32_t> localReset;  // nghttp2 reset the stream for a fault it found
  int notSent = 0;                          // why nghttp2 did not send the request's HEADERS
  bool noStream = false;                    // the service allows no stream: the request waits
  Failure failure;                          // found here: the header limit, the decoder
};

}  // namespace

struct Http2Session {
  nghttp2_session* ng = nullptr;
  std::unique_ptr<char[]> input;

  // What waits to be written: the frames as nghttp2 made them, the body's DATA payloads copied
  // in. Positions in the output count every byte made since the session began.
  std::string output;
  std::size_t outputDone = 0;   // bytes of `output` written
  std::size_t outputStart = 0;  // the position of output[0]

  // The request's header fields, kept for the next request: nghttp2 points into them.
  std::vector<nghttp2_nv> fields;
  std::string names;  // the fields' names in lower case, one after another

  StreamState* current = nullptr;  // the exchange under way, if any
  bool goaway = false;
  std::int32_t goawayLast = 0;
  std::uint32_t goawayCode = 0;
  std::optional<std::uint32_t> localGoaway;  // nghttp2 ended the connection with this code
  int fatal = 0;                             // nghttp2's error that ended the session
  bool broken = false;                       // never to be driven again
};

namespace {

Http2Session& sessionOf(void* user) { return *static_cast<Http2Session*>(user); }

bool isOurs(const Http2Session& s, std::int32_t stream) {
  return s.current && stream != 0 && stream == s.current->result.seen.streamId;
}

// The service's SETTINGS_MAX_CONCURRENT_STREAMS is 0: nghttp2 would hold a new request for ever.
bool noStreamAllowed(const Http2Session& s) {
  return nghttp2_session_get_remote_settings(s.ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 0;
}

// The name of an HTTP/2 error code, as the protocol names it.
std::string codeName(std::uint32_t code) {
  if (code > NGHTTP2_HTTP_1_1_REQUIRED) return "error code " + std::to_string(code);
  return nghttp2_http2_strerror(code);
}

Failure tooManyFrames() {
  return Failure{"the answer's header block came in more than " + std::to_string(kMaxBlockFrames) +
                 " frames"};
}

// Memory ran out during the exchange: sending until its head came, reading from then on.
Failure outOfMemoryIn(const StreamState& ex) {
  return outOfMemory(ex.result.seen.headReceived ? Stage::Reading : Stage::Sending);
}

// Records the exchange's own failure; the first one stays.
void fail(StreamState& ex, Failure failure) {
  if (!ex.failure) ex.failure = std::move(failure);
}

// A callback ran out of memory: the session cannot be trusted to go on.
int callbackOutOfMemory(Http2Session& s) {
  if (s.current) fail(*s.current, outOfMemoryIn(*s.current));
  s.broken = true;
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

// ---------------------------------------------------------------------------------------------
// The output

bool pending(const Http2Session& s) { return s.outputDone < s.output.size(); }

void clearOutput(Http2Session& s) {
  s.outputStart += s.output.size();
  s.output.clear();
  s.outputDone = 0;
}

// Marks `bytes` of the output as written; the request's own count is what went past where its
// HEADERS began.
void advance(Http2Session& s, std::size_t bytes) {
  s.outputDone += bytes;
  if (s.current && s.current->headersAt) {
    const std::size_t done = s.outputStart + s.outputDone;
    const std::size_t at = *s.current->headersAt;
    s.current->result.seen.bytesWritten = done > at ? done - at : 0;
  }
}

// Writes what waits, as far as it goes without blocking. Done: nothing waits any more.
IoResult flush(Http2Session& s, Stream& stream) {
  while (pending(s)) {
    // The same bytes are offered again after a WantRead or WantWrite, as TLS requires.
    std::string_view rest = std::string_view(s.output).substr(s.outputDone);
    IoResult result = writeSome(stream, std::span(&rest, 1));
    advance(s, result.bytes);
    if (result.status != Io::Done) return result;
    if (result.bytes == 0) return {Io::WantWrite, 0, {}};
  }
  clearOutput(s);
  return {Io::Done, 0, {}};
}

// Lets nghttp2 put what it has to send into the output, once the output has gone out.
void produce(Http2Session& s) {
  if (s.fatal || pending(s) || !nghttp2_session_want_write(s.ng)) return;
  int rv = nghttp2_session_send(s.ng);
  if (rv < 0) s.fatal = rv;
}

// Reads what waits, one buffer at most, and hands it to nghttp2.
IoResult receive(Http2Session& s, Stream& stream) {
  IoResult result = readSome(stream, std::span(s.input.get(), kReadBytes));
  if (result.status != Io::Done) return result;
  ssize_t rv = nghttp2_session_mem_recv(s.ng, reinterpret_cast<const std::uint8_t*>(s.input.get()),
                                        result.bytes);
  if (rv < 0) {
    s.fatal = static_cast<int>(rv);
    return {Io::Failed, 0, {}};
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// nghttp2's callbacks. Each gets the session as its user pointer; none lets an exception out.

ssize_t sendCallback(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                     void* user) {
  Http2Session& s = sessionOf(user);
  try {
    s.output.append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    return callbackOutOfMemory(s);
  }
  return static_cast<ssize_t>(length);
}

// The body's next DATA payload: only its length here, the bytes are copied by sendDataCallback.
ssize_t readBodyCallback(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                         std::uint32_t* flags, nghttp2_data_source* source, void*) {
  StreamState& ex = *static_cast<StreamState*>(source->ptr);
  std::size_t take = std::min(length, ex.bodyTotal - ex.bodyPlanned);
  ex.bodyPlanned += take;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (ex.bodyPlanned == ex.bodyTotal) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(take);
}

// Puts a DATA frame in the output: its header, then its payload copied from the caller's parts.
// No padding is ever chosen, so the payload is all there is.
int sendDataCallback(nghttp2_session*, nghttp2_frame*, const std::uint8_t* header,
                     std::size_t length, nghttp2_data_source* source, void* user) {
  Http2Session& s = sessionOf(user);
  StreamState& ex = *static_cast<StreamState*>(source->ptr);
  try {
    s.output.append(reinterpret_cast<const char*>(header), kFrameHeaderBytes);
    while (length > 0) {
      std::string_view part = ex.body[ex.bodyPart].substr(ex.bodyOffset);
      std::size_t take = std::min(length, part.size());
      s.output.append(part.substr(0, take));
      length -= take;
      ex.bodyOffset += take;
      if (ex.bodyOffset == ex.body[ex.bodyPart].size()) {
        ++ex.bodyPart;
        ex.bodyOffset = 0;
      }
    }
  } catch (...) {
    return callbackOutOfMemory(s);
  }
  // Back to the loop to write, once enough waits.
  return s.output.size() - s.outputDone >= kOutputBytes ? NGHTTP2_ERR_PAUSE : 0;
}

int beforeFrameSendCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Http2Session& s = sessionOf(user);
  // The request counts as written from its HEADERS on.
  if (frame->hd.type == NGHTTP2_HEADERS && isOurs(s, frame->hd.stream_id) &&
      !s.current->headersAt) {
    s.current->headersAt = s.outputStart + s.output.size();
  }
  // We never send GOAWAY ourselves: nghttp2 sends one when the service broke the protocol.
  if (frame->hd.type == NGHTTP2_GOAWAY) s.localGoaway = frame->goaway.error_code;
  if (frame->hd.type == NGHTTP2_RST_STREAM && isOurs(s, frame->hd.stream_id) &&
      !s.current->resetSubmitted) {
    s.current->localReset = frame->rst_stream.error_code;
  }
  return 0;
}

int frameNotSendCallback(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
  Http2Session& s = sessionOf(user);
  if (frame->hd.type == NGHTTP2_HEADERS && isOurs(s, frame->hd.stream_id)) {
    s.current->notSent = error;
  }
  return 0;
}

int beginFrameCallback(nghttp2_session*, const nghttp2_frame_hd* header, void* user) {
  Http2Session& s = sessionOf(user);
  if (!isOurs(s, header->stream_id)) return 0;
  if (header->type != NGHTTP2_HEADERS && header->type != NGHTTP2_CONTINUATION) return 0;
  StreamState& ex = *s.current;
  if (header->type == NGHTTP2_HEADERS) {
    ex.blockFrames = 0;
    // Every head of the answer counts toward one limit, as over HTTP/1.1; trailers start anew.
    if (ex.result.seen.headReceived) ex.blockWireBytes = 0;
  }
  ex.blockWireBytes += header->length + kFrameHeaderBytes;
  if (ex.blockWireBytes > kMaxBlockWireBytes) {
    fail(ex, headBlockTooLarge());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (++ex.blockFrames > kMaxBlockFrames) {
    fail(ex, tooManyFrames());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int beginHeadersCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Http2Session& s = sessionOf(user);
  if (isOurs(s, frame->hd.stream_id)) {
    if (s.current->result.seen.headReceived) s.current->headBytes = 0;  // trailers
    s.current->status = 0;
  }
  return 0;
}

int headerCallback(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                   std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                   std::uint8_t, void* user) {
  Http2Session& s = sessionOf(user);
  if (!isOurs(s, frame->hd.stream_id)) return 0;
  StreamState& ex = *s.current;
  // As the field would take over HTTP/1.1: "name: value" and the line end.
  ex.headBytes += nameLength + valueLength + 4;
  if (ex.headBytes > kMaxHeadBytes) {
    fail(ex, headBlockTooLarge());
    // nghttp2 resets the stream and passes over the rest of the block.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (ex.result.seen.headReceived) return 0;  // trailers
  std::string_view fieldName(reinterpret_cast<const char*>(name), nameLength);
  std::string_view fieldValue(reinterpret_cast<const char*>(value), valueLength);
  if (fieldName == ":status") {
    // nghttp2 has checked that it is three digits.
    ex.status = 0;
    for (char c : fieldValue) ex.status = ex.status * 10 + (c - '0');
    return 0;
  }
  if (fieldName.starts_with(':')) return 0;
  try {
    ex.result.head.add(fieldName, fieldValue);
  } catch (...) {
    return callbackOutOfMemory(s);
  }
  return 0;
}

// The answer's END_STREAM came: the body is complete, and the rest of the request is not needed.
void endAnswer(Http2Session& s, StreamState& ex) {
  ex.answerEnded = true;
  if (!ex.failure) {
    if (Failure ended = ex.decoder.finish()) fail(ex, std::move(ended));
  }
  std::int32_t id = ex.result.seen.streamId;
  if (!ex.resetSubmitted && nghttp2_session_get_stream_local_close(s.ng, id) == 0) {
    ex.resetSubmitted = true;
    nghttp2_submit_rst_stream(s.ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  }
}

int frameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Http2Session& s = sessionOf(user);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      s.goaway = true;
      s.goawayLast = frame->goaway.last_stream_id;
      s.goawayCode = frame->goaway.error_code;
      if (s.current) s.current->result.seen.goawayLastStreamId = s.goawayLast;
      return 0;
    case NGHTTP2_RST_STREAM:
      if (isOurs(s, frame->hd.stream_id)) {
        s.current->result.seen.resetCode = frame->rst_stream.error_code;
      }
      return 0;
    case NGHTTP2_HEADERS:
      if (!isOurs(s, frame->hd.stream_id)) return 0;
      if (!s.current->result.seen.headReceived) {
        StreamState& ex = *s.current;
        if (ex.status < 200) {
          ex.result.head.fields.clear();  // an interim answer's
          return 0;
        }
        ex.result.seen.headReceived = true;
        ex.result.head.status = ex.status;
        ex.decoder.begin(ex.result.head);
      }
      break;
    case NGHTTP2_DATA:
      if (!isOurs(s, frame->hd.stream_id)) return 0;
      break;
    default:
      return 0;
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) endAnswer(s, *s.current);
  return 0;
}

int dataChunkRecvCallback(nghttp2_session*, std::uint8_t, std::int32_t stream,
                          const std::uint8_t* data, std::size_t length, void* user) {
  Http2Session& s = sessionOf(user);
  if (!isOurs(s, stream)) return 0;
  StreamState& ex = *s.current;
  if (ex.failure) return 0;
  if (Failure taken = ex.decoder.feed({reinterpret_cast<const char*>(data), length})) {
    fail(ex, std::move(taken));
    ex.resetSubmitted = true;
    nghttp2_submit_rst_stream(s.ng, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  }
  return 0;
}

int streamCloseCallback(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user) {
  Http2Session& s = sessionOf(user);
  if (isOurs(s, stream)) s.current->streamClosed = true;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// One exchange

// Puts the request's header fields in the session's storage, which nghttp2 then points into.
void buildFields(Http2Session& s, const RequestHead& head) {
  std::size_t namesSize = 0;
  for (const Field& field : head.fields) namesSize += field.name.size();
  s.names.resize(namesSize);
  s.fields.clear();
  s.fields.reserve(4 + head.fields.size());
  auto add = [&s](std::string_view name, std::string_view value) {
    s.fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  };
  add(":authority", head.authority);
  add(":method", head.method);
  add(":path", head.path);
  add(":scheme", head.scheme);
  std::size_t at = 0;
  for (const Field& field : head.fields) {
    char* name = s.names.data() + at;
    std::transform(field.name.begin(), field.name.end(), name,
                   [](char c) { return text::lowerAscii(c); });
    add({name, field.name.size()}, field.value);
    at += field.name.size();
  }
}

std::string notSentText(int error) {
  switch (error) {
    case NGHTTP2_ERR_FRAME_SIZE_ERROR:
      return "the request's header block is larger than the 65536 bytes HTTP/2 sends here";
    case NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE:
      return "the connection has no stream ids left";
    case NGHTTP2_ERR_NOMEM:
      return outOfMemory(Stage::Sending).text;
    default:
      return "the connection could not take the request";
  }
}

std::string fatalText(int error, const StreamState& ex) {
  switch (error) {
    case NGHTTP2_ERR_NOMEM:
      return outOfMemoryIn(ex).text;
    case NGHTTP2_ERR_FLOODED:
      return "the service flooded the connection with frames to answer";
    default:
      return "the HTTP/2 session failed";
  }
}

// The cause of an answer that did not come whole, from what the exchange saw.
struct ConnectionEnd {
  bool ioClosed = false;  // the peer closed the connection
  Failure ioFailure;      // the connection failed
  bool ended = false;     // nghttp2 wants to read and write no more
};

std::string failureText(const Http2Session& s, const StreamState& ex, const ConnectionEnd& end) {
  const Seen& seen = ex.result.seen;
  if (seen.resetCode) {
    if (*seen.resetCode == NGHTTP2_REFUSED_STREAM) {
      return "the service refused the stream (REFUSED_STREAM)";
    }
    return "the service reset the stream (" + codeName(*seen.resetCode) + ")";
  }
  if (s.goaway && s.goawayLast < seen.streamId) {
    return "the service shut the connection down (GOAWAY, last stream " +
           std::to_string(s.goawayLast) + ") before taking the request up";
  }
  if (ex.notSent) return notSentText(ex.notSent);
  if (ex.noStream) return "the service allows no new stream on the connection";
  // nghttp2 found a fault in what the service sent and ended the stream or the connection.
  std::optional<std::uint32_t> local = s.localGoaway ? s.localGoaway : ex.localReset;
  if (local) {
    if (*local == NGHTTP2_COMPRESSION_ERROR) {
      return "the answer's header block could not be decoded: a field is longer than 65536 "
             "bytes, or the block is malformed";
    }
    return "the service broke the HTTP/2 protocol (" + codeName(*local) + ")";
  }
  if (s.fatal) return fatalText(s.fatal, ex);
  if (end.ioFailure) {
    return "the connection broke before the answer was complete: " + end.ioFailure.text;
  }
  if (s.goaway && s.goawayCode != NGHTTP2_NO_ERROR) {
    return "the service shut the connection down (GOAWAY, " + codeName(s.goawayCode) +
           ") before the answer was complete";
  }
  return "the connection closed before the answer was complete";
}

bool finished(const Http2Session& s, const StreamState& ex, bool writeFailed) {
  if (ex.failure || s.fatal || s.broken || s.localGoaway) return true;
  // Once writing has failed, what still waits will never go: the stream's end is enough.
  return ex.streamClosed && (!pending(s) || s.goaway || writeFailed);
}

// Drives the session until the exchange is over, and says how the connection ended if it did.
// A failed write stops the writing, not the reading: the service may have answered, and shut
// the connection, before it read the whole request, and what it sent (an answer, a GOAWAY or a
// refusal) still decides the exchange.
ConnectionEnd run(Http2Session& s, Stream& stream, StreamState& ex) {
  ConnectionEnd end;
  bool writeFailed = false;
  // The last read found nothing, and the socket was not waited on since: a read is tried again
  // only when TLS holds bytes, as a read would just find nothing again. The exchange starts so,
  // as the connection's check before it read all there was.
  bool quiet = true;
  for (;;) {
    produce(s);
    if (finished(s, ex, writeFailed)) break;
    bool wrote = false;
    IoResult written{Io::WantRead, 0, {}};
    if (!writeFailed) {
      wrote = pending(s);
      written = flush(s, stream);
      if (written.status == Io::Failed) {
        end.ioFailure = std::move(written.failure);
        writeFailed = true;
      }
      wrote = wrote && written.status == Io::Done;
      if (finished(s, ex, writeFailed)) break;
    }
    IoResult read{Io::WantRead, 0, {}};
    if (!quiet || holdsInput(stream)) read = receive(s, stream);
    quiet = read.status == Io::WantRead;
    if (read.status == Io::Closed) {
      end.ioClosed = true;
      break;
    }
    if (read.status == Io::Failed) {
      if (!end.ioFailure) end.ioFailure = std::move(read.failure);
      break;
    }
    if (finished(s, ex, writeFailed)) break;
    if (read.status == Io::Done || wrote) continue;
    if (ex.result.seen.bytesWritten == 0 && !pending(s) && noStreamAllowed(s)) {
      // Nothing of the request went out, nor ever will on this connection.
      ex.noStream = true;
      end.ended = true;
      break;
    }
    if (writeFailed ? !nghttp2_session_want_read(s.ng)
                    : !pending(s) && !nghttp2_session_want_read(s.ng) &&
                          !nghttp2_session_want_write(s.ng)) {
      end.ended = true;
      break;
    }
    bool wantWrite = !writeFailed && (read.status == Io::WantWrite ||
                                      (pending(s) && written.status == Io::WantWrite));
    waitFor(stream, {true, wantWrite}, Deadline{});
    quiet = false;
  }
  return end;
}

}  // namespace

void Http2SessionFree::operator()(Http2Session* session) const noexcept {
  if (session->ng) nghttp2_session_del(session->ng);
  delete session;
}

Result<Http2SessionPtr> startHttp2() {
  Result<Http2SessionPtr> result;
  const Failure cannot = outOfMemory(Stage::Sending);
  try {
    result.value.reset(new Http2Session);
    result.value->input = std::make_unique<char[]>(kReadBytes);
    result.value->output.reserve(4096);
  } catch (const std::bad_alloc&) {
    result.value.reset();
    result.failure = cannot;
    return result;
  }
  Http2Session& s = *result.value;

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  int rv = nghttp2_session_callbacks_new(&callbacks);
  if (rv == 0) rv = nghttp2_option_new(&option);
  if (rv == 0) {
    nghttp2_session_callbacks_set_send_callback(callbacks, sendCallback);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, sendDataCallback);
    nghttp2_session_callbacks_set_before_frame_send_callback(callbacks, beforeFrameSendCallback);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, frameNotSendCallback);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, beginFrameCallback);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, beginHeadersCallback);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, headerCallback);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, frameRecvCallback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, dataChunkRecvCallback);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, streamCloseCallback);
    // The block's own bound (kMaxBlockFrames, its HEADERS frame included) comes first; nghttp2's
    // own cap, set one higher, is only a backstop.
    nghttp2_option_set_max_continuations(option, kMaxBlockFrames + 1);
    rv = nghttp2_session_client_new2(&s.ng, callbacks, &s, option);
  }
  if (option) nghttp2_option_del(option);
  if (callbacks) nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindowBytes)},
  };
  if (rv == 0) rv = nghttp2_submit_settings(s.ng, NGHTTP2_FLAG_NONE, settings, 2);
  if (rv == 0) rv = nghttp2_session_set_local_window_size(s.ng, NGHTTP2_FLAG_NONE, 0, kWindowBytes);
  if (rv != 0) {
    result.value.reset();
    result.failure = cannot;
  }
  return result;
}

Exchanged exchangeHttp2(Http2Session& session, Stream& stream, const RequestHead& head,
                        std::span<const std::string_view> body, BodyDecoder& decoder) {
  Http2Session& s = session;
  StreamState ex{decoder, body};
  if (s.broken || s.goaway) {
    ex.result.failure = {"the connection can carry no more requests"};
    return std::move(ex.result);
  }
  try {
    buildFields(s, head);
  } catch (const std::exception&) {
    ex.result.failure = outOfMemory(Stage::Sending);
    ex.result.keepOpen = true;  // nothing was handed to nghttp2
    return std::move(ex.result);
  }
  for (std::string_view part : body) ex.bodyTotal += part.size();

  nghttp2_data_provider provider{};
  provider.source.ptr = &ex;
  provider.read_callback = readBodyCallback;
  std::int32_t id = nghttp2_submit_request(s.ng, nullptr, s.fields.data(), s.fields.size(),
                                           ex.bodyTotal > 0 ? &provider : nullptr, nullptr);
  if (id < 0) {
    ex.result.failure = {notSentText(id)};
    s.broken = true;
    return std::move(ex.result);
  }
  ex.result.seen.streamId = id;

  s.current = &ex;
  ConnectionEnd end = run(s, stream, ex);
  if (ex.failure && ex.resetSubmitted) {
    // Tell the service that the answer is not wanted, as far as that goes without waiting.
    produce(s);
    static_cast<void>(flush(s, stream));
  }

  Exchanged& result = ex.result;
  const bool ownFailure = static_cast<bool>(ex.failure);
  if (ownFailure) {
    result.failure = std::move(ex.failure);
  } else if (!ex.answerEnded) {
    result.failure = {failureText(s, ex, end)};
  }
  result.seen.answerComplete = !result.failure;
  bool connectionEnded = end.ioClosed || end.ioFailure || end.ended || s.fatal || s.localGoaway;
  bool serviceClosedStream =
      result.seen.resetCode || (s.goaway && s.goawayLast < result.seen.streamId);
  result.seen.connectionBroke =
      connectionEnded && !result.seen.answerComplete && !serviceClosedStream;
  result.keepOpen = !connectionEnded && !s.goaway && !s.broken && !ownFailure && ex.streamClosed &&
                    !pending(s) &&
                    (nghttp2_session_want_read(s.ng) || nghttp2_session_want_write(s.ng));
  s.current = nullptr;
  if (!result.keepOpen) {
    // nghttp2 may still hold the request, which points into the body: it is not driven again.
    s.broken = true;
    clearOutput(s);
  }
  return std::move(result);
}

bool http2Usable(Http2Session& s, Stream& stream) {
  if (s.broken || s.goaway) return false;
  s.current = nullptr;
  for (;;) {
    produce(s);
    if (s.fatal || flush(s, stream).status == Io::Failed) {
      s.broken = true;
      break;
    }
    // A read only when something waits: asking the socket costs less than a read that finds
    // nothing.
    const bool waits =
        holdsInput(stream) ||
        waitFor(stream, {.read = true}, Deadline::in(std::chrono::milliseconds(0))).read;
    IoResult read = waits ? receive(s, stream) : IoResult{Io::WantRead, 0, {}};
    if (read.status == Io::Done) continue;
    if (read.status == Io::Closed || read.status == Io::Failed) {
      s.broken = true;
      break;
    }
    // Nothing more waits; what nghttp2 answered goes out as far as it goes without waiting.
    produce(s);
    if (s.fatal || flush(s, stream).status == Io::Failed) s.broken = true;
    break;
  }
  if (s.goaway || s.localGoaway || noStreamAllowed(s) ||
      (!nghttp2_session_want_read(s.ng) && !nghttp2_session_want_write(s.ng))) {
    s.broken = true;
  }
  if (s.broken) clearOutput(s);
  return !s.broken;
}

}  // namespace rulechat::http
