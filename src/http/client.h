// One HTTPS POST and its answer, with the connection pool shared by the whole run: the
// transport's face to the program; the rest of the transport sits beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "http/message.h"

namespace rulechat::https {

struct Request {
  std::string_view url;             // an absolute https address
  std::vector<http::Field> fields;  // the caller's own header fields
  // Sent one after another, as they are, as one body whose length is known in advance.
  std::vector<std::string_view> body;
};

struct Response {
  std::string body;  // whole; unpacked when the answer came gzip-encoded
};

struct [[nodiscard]] PostResult {
  Response response;  // complete only without a failure
  Failure failure;
  Stage stage = Stage::Sending;  // meaningful only with a failure: Building, Sending or Reading
};

// POSTs `request` and reads the whole answer, whatever its status, following redirects (however
// a redirect's body ends, which is not used). An invalid address fails at the building stage,
// with a text naming the address. Connections come from the process-wide pool and go back to it.
// A sending failure reads `Post "<url>": <cause>`; a reading failure is the cause alone. A header
// value holding a control character other than tab fails at the sending stage before any
// connection is made, naming the field but not its value.
PostResult post(const Request& request);

}  // namespace rulechat::https
