// Differential acceptance: json::validate (both the program's and the twin build) against the
// reference recursive-descent reader, which follows the RFC 8259 grammar with the same depth
// limit. They must agree on every input; fuzz/json_differential.py then holds the corpus
// against Python's json module as a third opinion.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.h"
#include "json_twin.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const rulechat::Failure ours = rulechat::json::validate(doc);
  const bool reference = ref::acceptsJson(doc);
  if (reference == static_cast<bool>(ours)) {
    std::fprintf(stderr, "validate %s, the reference reader %s: %s\n", ours ? "refuses" : "accepts",
                 reference ? "accepts" : "refuses", ours.text.c_str());
    std::abort();
  }
  // The portable build must refuse with the very same text.
  if (twin::validate(doc) != ours.text) {
    std::fprintf(stderr, "the twin build differs: \"%s\" against \"%s\"\n",
                 twin::validate(doc).c_str(), ours.text.c_str());
    std::abort();
  }
  return 0;
}
