// Taking in an answer's body: gzip unpacked when the answer says so, and a bound on its size.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "failure.h"
#include "http/message.h"

namespace rulechat::http {

// An answer's body may take at most this many bytes once unpacked.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;

// The body of one answer as it arrives. One is kept for the run and made ready for each answer
// with beginBody, so its gzip stream is set up once.
class BodyDecoder {
 public:
  BodyDecoder() = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;
  ~BodyDecoder();

  // Starts a new body for the answer with `head`: unpacked when its first Content-Encoding is
  // "gzip" (any letter case), kept as it is otherwise; room reserved for a Content-Length within
  // reason. Clears what an earlier answer left.
  void begin(const ResponseHead& head);

  // Takes in the next bytes of the body as they came on the wire. Fails for a corrupt gzip stream
  // ("gzip: <zlib's reason>") or once the body passes kMaxBodyBytes ("the answer's body is larger
  // than 268435456 bytes"); what was taken in until then stays.
  Failure feed(std::string_view bytes);

  // Ends the body. Fails when it ended inside a gzip member ("gzip: unexpected end of data").
  Failure finish();

  // The body so far; moved out by the client once the answer is complete.
  std::string& body() noexcept { return body_; }

 private:
  z_stream zlib_{};
  bool zlibStarted_ = false;
  bool gzip_ = false;
  bool atMemberEnd_ = true;
  std::string body_;
};

}  // namespace rulechat::http
