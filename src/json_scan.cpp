// The UTF-8 check of json_scan.h: one vector kernel for SSE2 and AVX2, or the scalar twin.
#include "json_scan.h"

namespace rulechat::json::scan {
namespace {

#ifdef RULECHAT_SSE2
// Vectors of W bytes in the compilers' vector extension, so that one kernel serves both widths:
// the instructions are those of the function it is inlined into (SSE2 for 16 bytes, AVX2 for 32).
template <int W>
struct Vectors;
template <>
struct Vectors<16> {
  typedef Byte Unsigned __attribute__((vector_size(16)));
  typedef signed char Signed __attribute__((vector_size(16)));
};
template <>
struct Vectors<32> {
  typedef Byte Unsigned __attribute__((vector_size(32)));
  typedef signed char Signed __attribute__((vector_size(32)));
};

// True when the three bytes before `p` end inside a character, which `p` must then continue.
inline bool endsOpen(const char* p) noexcept {
  return byteAt(p - 1) >= 0xc0 || byteAt(p - 2) >= 0xe0 || byteAt(p - 3) >= 0xf0;
}

// Marks in `bad` the lanes where a byte of the W at `p` (`in`, loaded) is wrong, judging each
// byte against the three before it (read from memory, so the first bytes of a piece see the last
// of the one before). A continuation byte must stand exactly where a lead byte before it calls
// for one, no byte may be C0, C1 or above F4, and the second byte after E0, ED, F0 and F4 must
// keep the character in range (no overlong forms, surrogates or values above U+10FFFF). Bytes
// from 0x80 read as -128 to -1 where compared signed.
template <int W>
[[gnu::always_inline]] inline void judge(const char* p, const typename Vectors<W>::Unsigned& in,
                                         typename Vectors<W>::Signed& bad) noexcept {
  using Unsigned = typename Vectors<W>::Unsigned;
  using Signed = typename Vectors<W>::Signed;
  Unsigned prev1, prev2, prev3;
  std::memcpy(&prev1, p - 1, W);
  std::memcpy(&prev2, p - 2, W);
  std::memcpy(&prev3, p - 3, W);
  const Signed signedIn = reinterpret_cast<const Signed&>(in);
  const Signed continuation = signedIn < -64;  // 0x80 to 0xbf
  const Signed wanted = (prev1 >= 0xc0) | (prev2 >= 0xe0) | (prev3 >= 0xf0);
  // Wrong where being a continuation byte and being wanted as one disagree.
  bad |= continuation ^ wanted;
  bad |= (in & 0xfe) == 0xc0;
  bad |= in >= 0xf5;
  // The second byte's range after E0, ED, F0 and F4 (without a branch: lead bytes of three and
  // four bytes come too irregularly in mixed text for one to be predicted).
  bad |= (prev1 == 0xe0) & (signedIn < -96);   // below 0xa0
  bad |= (prev1 == 0xed) & (signedIn > -97);   // above 0x9f
  bad |= (prev1 == 0xf0) & (signedIn < -112);  // below 0x90
  bad |= (prev1 == 0xf4) & (signedIn > -113);  // above 0x8f
}

// Judges `count` pieces of 64 bytes from `p` on, adding the wrong lanes to the W bytes at
// `store`. ASCII after a whole character holds nothing to judge.
template <int W>
[[gnu::always_inline]] inline void judgePieces(const char* p, std::size_t count,
                                               Byte* store) noexcept {
  constexpr int kCount = 64 / W;
  typename Vectors<W>::Signed bad;
  std::memcpy(&bad, store, W);
  for (; count != 0; --count, p += 64) {
    typename Vectors<W>::Unsigned in[kCount], all = {};
    for (int i = 0; i < kCount; ++i) {
      std::memcpy(&in[i], p + i * W, W);
      all |= in[i];
    }
    std::uint64_t words[W / 8];
    std::memcpy(words, &all, W);
    std::uint64_t high = 0;
    for (std::uint64_t word : words) high |= word;
    if ((high & 0x8080808080808080ULL) == 0 && !endsOpen(p)) continue;
    for (int i = 0; i < kCount; ++i) judge<W>(p + i * W, in[i], bad);
  }
  std::memcpy(store, &bad, W);
}

#if defined(__x86_64__) && !defined(RULECHAT_NO_AVX2)
__attribute__((target("avx2"))) void judgePiecesAvx2(const char* p, std::size_t count,
                                                     Byte* store) noexcept {
  judgePieces<32>(p, count, store);
}
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

void judgeAll(const char* p, std::size_t count, Byte* store) noexcept {
#if defined(__x86_64__) && !defined(RULECHAT_NO_AVX2)
  if (kHasAvx2) return judgePiecesAvx2(p, count, store);
#endif
  judgePieces<16>(p, count, store);
}
#endif

}  // namespace

#ifdef RULECHAT_SSE2
std::size_t Utf8Stream::feed(const char* p, const char* end) noexcept {
  const char* const start = p;
  if (!fed_ && end - p >= 64) {
    // Nothing came before: the first piece is judged in a copy, after three bytes of ASCII.
    std::array<char, 3 + 64> first{};
    std::memcpy(first.data() + 3, p, 64);
    judgeAll(first.data() + 3, 1, bad_.data());
    fed_ = true;
    p += 64;
  }
  const auto pieces = static_cast<std::size_t>(end - p) / 64;
  if (pieces != 0) judgeAll(p, pieces, bad_.data());
  return static_cast<std::size_t>(p - start) + 64 * pieces;
}

bool Utf8Stream::finish(const char* p, const char* end) noexcept {
  p += feed(p, end);
  // The rest in a copy, after the three bytes before it and padded with zeros: ASCII, which also
  // shows a character cut short at the end.
  std::array<char, 3 + 64> tail{};
  if (fed_) std::memcpy(tail.data(), p - 3, 3);
  if (p != end) std::memcpy(tail.data() + 3, p, static_cast<std::size_t>(end - p));
  judgeAll(tail.data() + 3, 1, bad_.data());
  for (Byte lane : bad_) {
    if (lane != 0) return false;
  }
  return true;
}
#else
// One byte at a time: what the last lead byte still asks for is carried from part to part.
void Utf8Stream::take(const char* p, const char* end) noexcept {
  while (p != end && !bad_) {
    if (pending_ == 0) {
      p = findStop<HighBytes>(p, end);
      if (p == end) return;
      Byte lead = byteAt(p++);
      if (lead < 0xc2 || lead > 0xf4) {
        bad_ = true;
        return;
      }
      pending_ = lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
      low_ = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
      high_ = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
      continue;
    }
    Byte next = byteAt(p++);
    bad_ = next < low_ || next > high_;
    --pending_;
    low_ = 0x80;
    high_ = 0xbf;
  }
}

std::size_t Utf8Stream::feed(const char* p, const char* end) noexcept {
  const auto whole = static_cast<std::size_t>(end - p) / 64 * 64;
  take(p, p + whole);
  return whole;
}

bool Utf8Stream::finish(const char* p, const char* end) noexcept {
  take(p, end);
  return !bad_ && pending_ == 0;
}
#endif

}  // namespace rulechat::json::scan
