// Console output straight to file descriptor 1, one write per call.
#include "console.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace rulechat {

void print(std::initializer_list<std::string_view> texts) {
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
      return;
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
}

}  // namespace rulechat
