// Console output straight to file descriptor 1, one write per call.
#include "console.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace rulechat {

bool print(std::initializer_list<std::string_view> texts) {
  // Gathered by writev, so that no text is copied to be written, however long.
  std::vector<iovec> pieces;
  pieces.reserve(texts.size());
  for (std::string_view text : texts) {
    if (!text.empty()) pieces.push_back({const_cast<char*>(text.data()), text.size()});
  }
  std::size_t first = 0;  // the first piece not yet written whole
  while (first < pieces.size()) {
    ssize_t wrote =
        ::writev(STDOUT_FILENO, pieces.data() + first, static_cast<int>(pieces.size() - first));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    // Drop what went out: whole pieces, then the front of the piece it stopped in.
    auto left = static_cast<std::size_t>(wrote);
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return true;
}

namespace {

// The length of the C1 control character (U+0080 to U+009F, as C2 80 to C2 9F) at `at`, or 0.
std::size_t c1At(std::string_view text, std::size_t at) noexcept {
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xC2 &&
                 static_cast<unsigned char>(text[at + 1]) <= 0x9F &&
                 static_cast<unsigned char>(text[at + 1]) >= 0x80
             ? 2
             : 0;
}

bool isDrivingControl(unsigned char byte) noexcept {
  return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F;
}

void appendCaret(std::string& out, unsigned char byte) {
  out.push_back('^');
  out.push_back(byte == 0x7F ? '?' : static_cast<char>(byte + 0x40));
}

}  // namespace

bool drivesTerminal(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isDrivingControl(static_cast<unsigned char>(text[i])) || c1At(text, i)) return true;
  }
  return false;
}

std::string visibleOnTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (isDrivingControl(byte)) {
      appendCaret(out, byte);
    } else if (c1At(text, i)) {
      out.append("M-");
      appendCaret(out, static_cast<unsigned char>(static_cast<unsigned char>(text[++i]) - 0x80));
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace rulechat
