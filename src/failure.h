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

}  // namespace rulechat
