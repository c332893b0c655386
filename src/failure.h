// The failure value returned beside results: empty on success, else a human-readable text.
#pragma once

#include <string>
#include <utility>

namespace rulechat {

// What went wrong, in plain words. A default-constructed Failure means success; every failure
// carries a non-empty text.
struct [[nodiscard]] Failure {
  std::string text;

  // True when this value reports a failure.
  explicit operator bool() const noexcept { return !text.empty(); }
};

// A result together with the failure that may have kept it from being complete.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Failure failure;
};

// The stages at which an exchange with the service can fail, in the order they are passed. The
// transport (http/client.h) fails only at the middle three.
enum class Stage {
  Encoding,  // the request document could not be written
  Building,  // the request could not be formed: the address is not a valid one
  Sending,   // no answer head came back: resolving, connecting, TLS, proxy, a malformed answer
  Reading,   // the head came, but the body could not be read to its end
  Decoding,  // the answer document could not be read
};

// Running out of memory at `stage`: one line for each stage, wherever in it memory ran out, as
// it follows the stage's prefix when printed.
inline Failure outOfMemory(Stage stage) {
  switch (stage) {
    case Stage::Encoding:
      return {"not enough memory to write the request document"};
    case Stage::Building:
      return {"not enough memory to form the request"};
    case Stage::Sending:
      return {"not enough memory to send the request"};
    case Stage::Reading:
      return {"not enough memory to read the answer"};
    case Stage::Decoding:
      return {"not enough memory to decode the answer"};
  }
  return {"not enough memory"};
}

}  // namespace rulechat
