// Taking in an answer's body: plain bytes appended, gzip unpacked by zlib, both within the limit.
#include "http/body.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "http/policy.h"
#include "text.h"

namespace rulechat::http {
namespace {

// Room reserved ahead for a body whose Content-Length is given; a larger body still grows.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;
// Output room handed to each inflate() call.
constexpr std::size_t kInflateWindow = std::size_t{64} << 10;
// Input handed to each inflate() call, whose counts are 32 bits wide.
constexpr std::size_t kMaxInflateInput = std::size_t{1} << 30;

Failure tooLarge(std::size_t limit) {
  return Failure{"the answer's body is larger than " + std::to_string(limit) + " bytes"};
}

// The value of a Content-Length made only of digits, or none.
std::optional<std::size_t> declaredLength(std::string_view value) {
  value = text::trim(value);
  if (value.empty()) return std::nullopt;
  std::size_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past the cap the exact value no longer matters here.
    length = std::min(length * 10 + static_cast<std::size_t>(c - '0'), kMaxReserve);
  }
  return length;
}

}  // namespace

BodyDecoder::~BodyDecoder() {
  if (zlibStarted_) inflateEnd(&zlib_);
}

void BodyDecoder::begin(const ResponseHead& head) {
  body_.clear();
  passOver_ = leadsOn(head);
  passedOver_ = 0;
  if (passOver_) return;
  std::optional<std::string_view> encoding = head.field("Content-Encoding");
  gzip_ = encoding && text::equalsIgnoringCase(text::trim(*encoding), "gzip");
  // The stream is reset when the first member begins.
  atMemberEnd_ = true;
  if (std::optional<std::string_view> length = head.field("Content-Length")) {
    if (std::optional<std::size_t> bytes = declaredLength(*length)) {
      try {
        body_.reserve(std::min(*bytes, limit_));
      } catch (const std::bad_alloc&) {
        // The body grows as it comes instead.
      }
    }
  }
}

Failure BodyDecoder::feed(std::string_view bytes) {
  if (passOver_) {
    passedOver_ += bytes.size();
    if (passedOver_ <= kMaxPassedOverBytes) return {};
    return Failure{"the redirect's body is longer than " + std::to_string(kMaxPassedOverBytes) +
                   " bytes"};
  }
  try {
    if (!gzip_) {
      if (bytes.size() > limit_ - body_.size()) {
        body_.append(bytes.substr(0, limit_ - body_.size()));
        return tooLarge(limit_);
      }
      body_.append(bytes);
      return {};
    }
    if (!zlibStarted_) {
      zlib_ = z_stream{};
      // 16 + MAX_WBITS: a gzip wrapper, with the largest window.
      window_ = std::make_unique_for_overwrite<char[]>(kInflateWindow);
      if (inflateInit2(&zlib_, 16 + MAX_WBITS) != Z_OK) return outOfMemory(Stage::Reading);
      zlibStarted_ = true;
    }
    while (!bytes.empty()) {
      std::string_view slice = bytes.substr(0, kMaxInflateInput);
      bytes.remove_prefix(slice.size());
      zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(slice.data()));
      zlib_.avail_in = static_cast<uInt>(slice.size());
      // Until the input is used up and inflate() has no output left over for want of room.
      bool outputLeft = false;
      while (zlib_.avail_in > 0 || outputLeft) {
        if (atMemberEnd_) {
          if (zlib_.avail_in == 0) break;
          // Another member follows: it goes on the same body.
          inflateReset(&zlib_);
          atMemberEnd_ = false;
        }
        // Inflating into the window, never more than one byte past the limit, so that a body
        // that passes it stops there instead of being unpacked to its end first. The window is
        // never cleared: only what inflate() wrote is appended.
        const std::size_t used = body_.size();
        const std::size_t room =
            limit_ - used < kInflateWindow ? limit_ - used + 1 : kInflateWindow;
        zlib_.next_out = reinterpret_cast<Bytef*>(window_.get());
        zlib_.avail_out = static_cast<uInt>(room);
        const int status = inflate(&zlib_, Z_NO_FLUSH);
        body_.append(window_.get(), room - zlib_.avail_out);
        if (body_.size() > limit_) {
          body_.resize(limit_);
          return tooLarge(limit_);
        }
        if (status == Z_STREAM_END) {
          atMemberEnd_ = true;
          outputLeft = false;
          continue;
        }
        if (status == Z_MEM_ERROR) return outOfMemory(Stage::Reading);
        // Z_BUF_ERROR: no progress was possible, which here means all input is taken.
        if (status == Z_BUF_ERROR) break;
        if (status != Z_OK) {
          return Failure{std::string("gzip: ") + (zlib_.msg ? zlib_.msg : "corrupt data")};
        }
        outputLeft = zlib_.avail_out == 0;
      }
    }
    return {};
  } catch (const std::bad_alloc&) {
    return outOfMemory(Stage::Reading);
  }
}

Failure BodyDecoder::finish() {
  if (passOver_) return {};
  if (gzip_ && !atMemberEnd_) return Failure{"gzip: unexpected end of data"};
  return {};
}

}  // namespace rulechat::http
