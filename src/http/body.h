// Taking in an answer's body: gzip unpacked when the answer says so, and a bound on its size.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "failure.h"
#include "http/message.h"

namespace rulechat::http {

// An answer's body may take at most this many bytes once unpacked.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
// Of a redirect's body, which is passed over, at most this many bytes are read.
inline constexpr std::size_t kMaxPassedOverBytes = 4096;

// The body of one answer as it arrives. One serves the answers of one request (its redirects
// and attempts), made ready for each with begin; its gzip stream and window are set up at the
// first gzip body only, so that a plain answer costs no inflate memory, and reset from then on.
class BodyDecoder {
 public:
  // `limit`: the most bytes a body may take once unpacked; kMaxBodyBytes but in tests.
  explicit BodyDecoder(std::size_t limit = kMaxBodyBytes) noexcept : limit_(limit) {}
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;
  ~BodyDecoder();

  // Starts a new body for the answer with `head`: unpacked when its first Content-Encoding field
  // is "gzip" (any letter case), kept as it is otherwise (also for "gzip, br" or "x-gzip", which
  // were not asked for); room reserved for its Content-Length, at most 64 MiB of it. The body of
  // a redirect that leads on (leadsOn) is passed over: kept empty, unpacked never, and failed
  // past kMaxPassedOverBytes ("the redirect's body is longer than 4096 bytes"), so that reading
  // stops there. Clears what an earlier answer left. Never fails: a reservation that cannot be
  // made is left out.
  void begin(const ResponseHead& head);

  // Takes in the next bytes of the body as they came on the wire; gzip members that follow one
  // another are unpacked as one body. Fails for a corrupt gzip stream ("gzip: <zlib's reason>",
  // also for bytes after a member that do not start another), when memory runs out (the
  // reading stage's outOfMemory), or as soon as the body would pass the limit ("the
  // answer's body is larger than 268435456 bytes"): unpacking stops there, and the body holds
  // what came until then, at most the limit.
  Failure feed(std::string_view bytes);

  // Ends the body. Fails when it ended inside a gzip member ("gzip: unexpected end of data");
  // the body stays as it is either way.
  Failure finish();

  // The body so far; moved out by the client once the answer is complete.
  std::string& body() noexcept { return body_; }

 private:
  std::size_t limit_;
  z_stream zlib_{};
  bool zlibStarted_ = false;
  bool gzip_ = false;
  bool passOver_ = false;
  std::size_t passedOver_ = 0;      // bytes of a passed-over body
  bool atMemberEnd_ = true;         // no gzip member begun yet, or the last one ended
  std::unique_ptr<char[]> window_;  // inflate()'s output, before it is appended to the body
  std::string body_;
};

}  // namespace rulechat::http
