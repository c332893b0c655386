// For the start-up benchmark only: rulechat without libcurl (and so without OpenSSL, nghttp2 and
// the rest that libcurl brings in), to show what start-up would cost if libcurl were loaded at
// the first question rather than with the program. Every exchange fails at once.
#include "https.h"

namespace rulechat::https {

Outcome post(const Request&) {
  Outcome outcome;
  outcome.failure.text = "this build has no HTTPS client";
  return outcome;
}

}  // namespace rulechat::https
