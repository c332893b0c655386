// The byte scanning that the JSON validator, reader and writer share: bytes of a set found in
// bulk, UTF-8 checked in bulk, white space and escape letters. The bulk primitives use SSE2 (and
// AVX2 for UTF-8 where the processor has it, unless built with RULECHAT_NO_AVX2); built with
// RULECHAT_SCALAR, or for a processor without SSE2, each has a scalar twin that gives the same
// answers. Internal to the json files.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(RULECHAT_SCALAR) && defined(__SSE2__)
#define RULECHAT_SSE2 1
#include <emmintrin.h>
#endif

namespace rulechat::json::scan {

using Byte = unsigned char;

// The byte at `p`, unsigned.
inline Byte byteAt(const char* p) noexcept { return static_cast<Byte>(*p); }

// ---------------------------------------------------------------------------------------------
// JSON's white space and one-letter escapes.

// True for JSON's white space: space, line feed, carriage return, tab.
constexpr bool isSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first byte in [p, end) that is not white space, or `end`.
inline const char* skipSpace(const char* p, const char* end) noexcept {
  while (p != end && isSpace(*p)) ++p;
  return p;
}

// What each one-letter escape stands for, by the letter after the backslash: 0 for 'u' and for
// letters that make no escape. A table, since a switch over letters that follow each other at
// random mispredicts nearly every time.
struct EscapeLetters {
  std::array<char, 256> of{};
  constexpr EscapeLetters() {
    constexpr char kLetters[] = "\"\\/bfnrt";
    constexpr char kMeanings[] = "\"\\/\b\f\n\r\t";
    for (std::size_t i = 0; kLetters[i] != 0; ++i)
      of[static_cast<Byte>(kLetters[i])] = kMeanings[i];
  }
  constexpr char operator[](char letter) const noexcept { return of[static_cast<Byte>(letter)]; }
};
inline constexpr EscapeLetters kEscapeLetters;

// ---------------------------------------------------------------------------------------------
// Sets of bytes, found 16 bytes at a time in an SSE2 register or 8 at a time in a 64-bit word.

#ifndef RULECHAT_SSE2
// 0x01 and 0x80 in every byte of a word.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The top bit of each zero byte of `v`, and no other bit. Exact, unlike the shorter borrow trick,
// so that every byte of a word can be told apart.
constexpr std::uint64_t zeroBytes(std::uint64_t v) noexcept {
  constexpr std::uint64_t kLows = ~kHighs;
  return ~(((v & kLows) + kLows) | v | kLows);
}

// The top bits of the eight bytes of `highs` (nothing else set) as bits 0 to 7.
constexpr std::uint64_t gather(std::uint64_t highs) noexcept {
  return ((highs >> 7) * 0x0102040810204080ULL) >> 56;
}
#endif

// A set of bytes a scan looks for: `kBytes`, the control characters (below 0x20) when
// `kControls`, and every byte from 0x80 up when `kHigh`.
template <bool kControls, bool kHigh, char... kBytes>
struct ByteSet {
  static constexpr std::array<char, sizeof...(kBytes)> kList{kBytes...};

  static constexpr bool has(Byte c) noexcept {
    return (kControls && c < 0x20) || (kHigh && c >= 0x80) ||
           ((c == static_cast<Byte>(kBytes)) || ...);
  }

  // This set with more bytes in it, or with every byte from 0x80 up.
  template <char... kMore>
  using With = ByteSet<kControls, kHigh, kBytes..., kMore...>;
  using WithHigh = ByteSet<kControls, true, kBytes...>;

#ifdef RULECHAT_SSE2
  // The lanes of `x` that hold a byte of the set have their top bit set, the bit a mask reads.
  static __m128i lanes(__m128i x) noexcept {
    __m128i in = _mm_setzero_si128();
    // Below 0x20, compared unsigned.
    if constexpr (kControls) in = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
    if constexpr (kHigh) in = _mm_or_si128(in, x);
    ((in = _mm_or_si128(in, _mm_cmpeq_epi8(x, _mm_set1_epi8(kBytes)))), ...);
    return in;
  }
#else
  // The bytes of `v` that are in the set have their top bit set, and no other bit is.
  static constexpr std::uint64_t word(std::uint64_t v) noexcept {
    std::uint64_t in = 0;
    if constexpr (kControls) in |= zeroBytes(v & (kOnes * 0xe0));
    if constexpr (kHigh) in |= v & kHighs;
    ((in |= zeroBytes(v ^ (kOnes * static_cast<Byte>(kBytes)))), ...);
    return in;
  }
#endif
};

// The bytes from 0x80 up: those that are not ASCII.
using HighBytes = ByteSet<false, true>;

#ifdef RULECHAT_SSE2
// The 16 bytes at `p`, wherever they lie.
inline __m128i load16(const char* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// The top bits of the 16 lanes, as bits 0 to 15.
inline std::uint64_t bits16(__m128i lanes) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(lanes));
}
#else
// The eight bytes at `p`, the first in the lowest byte whatever the processor's byte order.
inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{byteAt(p + i)} << (8 * i);
  return v;
}
#endif

// For the N bytes at `p` (N a multiple of 16, at most 64) one mask per set, in the order given:
// bit i of a mask is set when p[i] is in that set.
template <int N, class... Sets>
inline std::array<std::uint64_t, sizeof...(Sets)> masks(const char* p) noexcept {
  static_assert(N % 16 == 0 && N <= 64);
  std::array<std::uint64_t, sizeof...(Sets)> out{};
#ifdef RULECHAT_SSE2
  for (int at = 0; at < N; at += 16) {
    const __m128i x = load16(p + at);
    std::size_t k = 0;
    ((out[k++] |= bits16(Sets::lanes(x)) << at), ...);
  }
#else
  for (int at = 0; at < N; at += 8) {
    const std::uint64_t v = load8(p + at);
    std::size_t k = 0;
    ((out[k++] |= gather(Sets::word(v)) << at), ...);
  }
#endif
  return out;
}

// The mask of one set for the N bytes at `p`, as masks() gives it.
template <class Set, int N>
inline std::uint64_t mask(const char* p) noexcept {
  return masks<N, Set>(p)[0];
}

// True when one of the 64 bytes at `p` is in `Set`.
template <class Set>
inline bool any64(const char* p) noexcept {
#ifdef RULECHAT_SSE2
  const __m128i ab = _mm_or_si128(Set::lanes(load16(p)), Set::lanes(load16(p + 16)));
  const __m128i cd = _mm_or_si128(Set::lanes(load16(p + 32)), Set::lanes(load16(p + 48)));
  return _mm_movemask_epi8(_mm_or_si128(ab, cd)) != 0;
#else
  std::uint64_t in = 0;
  for (int at = 0; at < 64; at += 8) in |= Set::word(load8(p + at));
  return in != 0;
#endif
}

// Copies the N bytes at `from` to `to` (which lies apart from them) and returns their mask of
// `Set`, as mask() gives it.
template <class Set, int N>
inline std::uint64_t copyMask(char* to, const char* from) noexcept {
#ifdef RULECHAT_SSE2
  std::uint64_t in = 0;
  for (int at = 0; at < N; at += 16) {
    const __m128i x = load16(from + at);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), x);
    in |= bits16(Set::lanes(x)) << at;
  }
  return in;
#else
  std::memcpy(to, from, N);
  return mask<Set, N>(from);
#endif
}

// The first byte in [p, end) that is in `Set`, or `end`.
template <class Set>
inline const char* findStop(const char* p, const char* end) noexcept {
  // Stops often come close together in real text, so one block is tried before the wide loop.
  if (end - p >= 16) {
    if (std::uint64_t in = mask<Set, 16>(p); in != 0) return p + std::countr_zero(in);
    p += 16;
  }
  for (; end - p >= 64; p += 64) {
    if (any64<Set>(p)) return p + std::countr_zero(mask<Set, 64>(p));
  }
  for (; end - p >= 16; p += 16) {
    if (std::uint64_t in = mask<Set, 16>(p); in != 0) return p + std::countr_zero(in);
  }
  while (p != end && !Set::has(byteAt(p))) ++p;
  return p;
}

// Hands out the bytes of `Set` in [p, end) one after another, scanning each 64-byte block only
// once: text with an escape or a multi-byte character every few dozen bytes then costs a bit test
// per stop rather than a fresh scan. Positions asked for must not go backwards.
template <class Set>
class StopFinder {
 public:
  explicit StopFinder(const char* end) noexcept : end_(end) {}

  // The first stop at or after `p`, or the end.
  const char* next(const char* p) noexcept {
    if (block_ != nullptr) {
      auto offset = static_cast<std::size_t>(p - block_);
      if (offset < 64) {
        std::uint64_t rest = mask_ & (~std::uint64_t{0} << offset);
        if (rest != 0) return block_ + std::countr_zero(rest);
        p = block_ + 64;
      }
      block_ = nullptr;
    }
    for (; end_ - p >= 64; p += 64) {
      if (std::uint64_t in = mask<Set, 64>(p); in != 0) {
        block_ = p;
        mask_ = in;
        return p + std::countr_zero(in);
      }
    }
    return findStop<Set>(p, end_);
  }

 private:
  const char* end_;
  const char* block_ = nullptr;  // the last block scanned whole, whose stops `mask_` holds
  std::uint64_t mask_ = 0;
};

// ---------------------------------------------------------------------------------------------
// UTF-8.

// True for the bytes 0x80 to 0xbf, which continue a character.
inline bool isContinuation(Byte b) noexcept { return (b & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two to four bytes at `p` (whose first byte is
// non-ASCII), or 0 when that first byte does not start one. Overlong forms, encoded surrogates,
// values above U+10FFFF and truncated sequences are all refused.
inline std::size_t sequenceLength(const char* p, const char* end) noexcept {
  Byte lead = byteAt(p);
  std::ptrdiff_t room = end - p;
  if (lead < 0xc2) return 0;
  if (lead < 0xe0) return room >= 2 && isContinuation(byteAt(p + 1)) ? 2 : 0;
  if (lead < 0xf0) {
    if (room < 3) return 0;
    Byte low = lead == 0xe0 ? 0xa0 : 0x80;
    Byte high = lead == 0xed ? 0x9f : 0xbf;
    Byte second = byteAt(p + 1);
    return second >= low && second <= high && isContinuation(byteAt(p + 2)) ? 3 : 0;
  }
  if (lead < 0xf5) {
    if (room < 4) return 0;
    Byte low = lead == 0xf0 ? 0x90 : 0x80;
    Byte high = lead == 0xf4 ? 0x8f : 0xbf;
    Byte second = byteAt(p + 1);
    return second >= low && second <= high && isContinuation(byteAt(p + 2)) &&
                   isContinuation(byteAt(p + 3))
               ? 4
               : 0;
  }
  return 0;
}

// Checks that text handed over in consecutive parts is well-formed UTF-8; a character may
// straddle two parts. Each part must directly follow the ones before it in memory when it is
// handed over (they may all have moved in between), since the bulk check reads the three bytes
// before a part again.
class Utf8Stream {
 public:
  // Takes the whole pieces of 64 bytes at the start of [p, end); returns how many bytes they
  // hold, the rest being left for the next part.
  std::size_t feed(const char* p, const char* end) noexcept;

  // Takes [p, end) whole and tells whether all that was handed over is well formed.
  bool finish(const char* p, const char* end) noexcept;

 private:
#ifdef RULECHAT_SSE2
  bool fed_ = false;                        // a part came before, ending just before the next
  alignas(32) std::array<Byte, 32> bad_{};  // non-zero where a wrong byte was seen
#else
  void take(const char* p, const char* end) noexcept;
  int pending_ = 0;                // continuation bytes the last character still needs
  Byte low_ = 0x80, high_ = 0xbf;  // the range the next of them must be in
  bool bad_ = false;
#endif
};

// True when [p, end) is well-formed UTF-8 throughout.
inline bool wellFormed(const char* p, const char* end) noexcept {
  return Utf8Stream().finish(p, end);
}

}  // namespace rulechat::json::scan
