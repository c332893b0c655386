// Differential acceptance: json::validate (both the program's and the twin build) against the
// reference recursive-descent reader, which follows the RFC 8259 grammar with the same depth
// limit. They must agree on every input; fuzz/json_differential.py then holds the corpus
// against Python's json module as a third opinion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json.h"
#include "json_twin.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const rulechat::Failure ours = rulechat::json::validate(doc);
  const bool reference = ref::acceptsJson(doc);
  if (reference == static_cast<bool>(ours)) {
    fail(ours ? "validate refuses what the reference reader accepts"
              : "validate accepts what the reference reader refuses",
         ours.text);
  }
  // The portable build must refuse with the very same text.
  const std::string portable = twin::validate(doc);
  if (portable != ours.text) {
    fail("the twin build refuses with another text",
         "\"" + portable + "\" against \"" + ours.text + "\"");
  }
  return 0;
}
