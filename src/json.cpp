// The JSON reader and string writer. Validation is one forward pass with an explicit stack of
// container kinds; strings are scanned in bulk, up to 64 bytes a step with SSE2 where available,
// else 8 bytes at a time in a 64-bit word. Texts are read and written on the assumption that
// they are well-formed UTF-8, which one bulk check (SSE2, or AVX2 where the processor has it)
// then confirms; only a text that fails it goes through the byte-at-a-time repair.
#include "json.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rulechat::json {
namespace {

using Byte = unsigned char;

inline Byte byteAt(const char* p) noexcept { return static_cast<Byte>(*p); }

inline bool isSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

inline bool isHex(char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline unsigned hexValue(char c) noexcept {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

inline const char* skipSpace(const char* p, const char* end) noexcept {
  while (p != end && isSpace(*p)) ++p;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Bulk scanning. Each byte set below says, three ways, which bytes stop a scan: for 16 bytes in an
// SSE2 register (a lane mask), for 8 bytes in a word (non-zero when any byte is in the set; exact
// about whether, not about where), and for one byte.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of `v` is below `n` (n <= 128).
constexpr std::uint64_t anyBelow(std::uint64_t v, Byte n) noexcept {
  return (v - kOnes * n) & ~v & kHighs;
}
// Non-zero when some byte of `v` equals `c`.
constexpr std::uint64_t anyEqual(std::uint64_t v, Byte c) noexcept {
  return anyBelow(v ^ (kOnes * c), 1);
}

#ifdef __SSE2__
inline __m128i lanesEqual(__m128i x, char c) noexcept {
  return _mm_cmpeq_epi8(x, _mm_set1_epi8(c));
}
// Lanes holding a byte below 0x20, compared unsigned.
inline __m128i lanesControl(__m128i x) noexcept {
  return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
}
#endif

// Bytes that end a run inside a string being validated: '"', '\\' and control characters.
struct LiteralStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept {
    return _mm_or_si128(_mm_or_si128(lanesEqual(x, '"'), lanesEqual(x, '\\')), lanesControl(x));
  }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept {
    return anyEqual(v, '"') | anyEqual(v, '\\') | anyBelow(v, 0x20);
  }
  static bool one(Byte c) noexcept { return c == '"' || c == '\\' || c < 0x20; }
};

// Bytes that matter when skipping a validated string: '"' and '\\'.
struct QuoteStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept {
    return _mm_or_si128(lanesEqual(x, '"'), lanesEqual(x, '\\'));
  }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept {
    return anyEqual(v, '"') | anyEqual(v, '\\');
  }
  static bool one(Byte c) noexcept { return c == '"' || c == '\\'; }
};

// Bytes that need work when decoding a validated string body: '\\' and non-ASCII.
struct DecodeStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept {
    // The sign bit of each lane already marks non-ASCII bytes for the movemask.
    return _mm_or_si128(lanesEqual(x, '\\'), x);
  }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept { return anyEqual(v, '\\') | (v & kHighs); }
  static bool one(Byte c) noexcept { return c == '\\' || c >= 0x80; }
};

// Non-ASCII bytes, for checking that a text is well-formed UTF-8.
struct HighStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept { return x; }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept { return v & kHighs; }
  static bool one(Byte c) noexcept { return c >= 0x80; }
};

// In well-formed text, the bytes the writer cannot copy blindly: those it escapes, and E2, the
// first byte of U+2028 and U+2029.
struct WriteAsciiStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept {
    __m128i quoteOrBackslash = _mm_or_si128(lanesEqual(x, '"'), lanesEqual(x, '\\'));
    __m128i html =
        _mm_or_si128(_mm_or_si128(lanesEqual(x, '<'), lanesEqual(x, '>')), lanesEqual(x, '&'));
    return _mm_or_si128(_mm_or_si128(quoteOrBackslash, html),
                        _mm_or_si128(lanesControl(x), lanesEqual(x, '\xe2')));
  }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept {
    return anyEqual(v, '"') | anyEqual(v, '\\') | anyEqual(v, '<') | anyEqual(v, '>') |
           anyEqual(v, '&') | anyBelow(v, 0x20) | anyEqual(v, 0xe2);
  }
  static bool one(Byte c) noexcept {
    return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0xe2;
  }
};

// Bytes the writer cannot copy blindly: those it escapes, and non-ASCII (checked as UTF-8).
struct WriteStops {
#ifdef __SSE2__
  static __m128i lanes(__m128i x) noexcept {
    __m128i quoteOrBackslash = _mm_or_si128(lanesEqual(x, '"'), lanesEqual(x, '\\'));
    __m128i html =
        _mm_or_si128(_mm_or_si128(lanesEqual(x, '<'), lanesEqual(x, '>')), lanesEqual(x, '&'));
    return _mm_or_si128(_mm_or_si128(quoteOrBackslash, html), _mm_or_si128(lanesControl(x), x));
  }
#endif
  static std::uint64_t word(std::uint64_t v) noexcept {
    return anyEqual(v, '"') | anyEqual(v, '\\') | anyEqual(v, '<') | anyEqual(v, '>') |
           anyEqual(v, '&') | anyBelow(v, 0x20) | (v & kHighs);
  }
  static bool one(Byte c) noexcept {
    return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20 || c >= 0x80;
  }
};

// The first byte in [p, end) that belongs to `Stops`, or `end`.
template <class Stops>
inline const char* findStop(const char* p, const char* end) noexcept {
#ifdef __SSE2__
  // Stops often come close together in real text, so one block is tried before the wide loop.
  if (end - p >= 16) {
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
  while (end - p >= 64) {
    __m128i a = Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    __m128i b = Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    __m128i c = Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    __m128i d = Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      std::uint64_t mask =
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
      return p + std::countr_zero(mask);
    }
    p += 64;
  }
  while (end - p >= 16) {
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#else
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if (Stops::word(v) != 0) break;
    p += 8;
  }
#endif
  while (p != end && !Stops::one(byteAt(p))) ++p;
  return p;
}

// Hands out the stops in [p, end) one after another, scanning each 64-byte block only once:
// text with an escape or a multi-byte character every few dozen bytes then costs a bit test per
// stop rather than a fresh scan. Positions asked for must not go backwards.
template <class Stops>
class StopFinder {
 public:
  explicit StopFinder(const char* end) noexcept : end_(end) {}

  // The first stop at or after `p`, or the end.
  const char* next(const char* p) noexcept {
#ifdef __SSE2__
    if (cached_) {
      auto offset = static_cast<std::size_t>(p - block_);
      if (offset < 64) {
        std::uint64_t mask = mask_ & (~std::uint64_t{0} << offset);
        if (mask != 0) return block_ + std::countr_zero(mask);
        p = block_ + 64;
      }
      cached_ = false;
    }
    while (end_ - p >= 64) {
      std::uint64_t mask = maskOf(p);
      if (mask != 0) {
        cached_ = true;
        block_ = p;
        mask_ = mask;
        return p + std::countr_zero(mask);
      }
      p += 64;
    }
#endif
    return findStop<Stops>(p, end_);
  }

 private:
#ifdef __SSE2__
  static std::uint64_t maskOf(const char* p) noexcept {
    auto lanes = [&](int at) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(
          Stops::lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at))))));
    };
    return lanes(0) | lanes(16) << 16 | lanes(32) << 32 | lanes(48) << 48;
  }
  const char* block_ = nullptr;
  std::uint64_t mask_ = 0;
  bool cached_ = false;
#endif
  const char* end_;
};

// ---------------------------------------------------------------------------------------------
// UTF-8.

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

// True for the three-byte sequences of U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
inline bool isLineSeparator(const char* p, std::size_t length) noexcept {
  return length == 3 && byteAt(p) == 0xe2 && byteAt(p + 1) == 0x80 &&
         (byteAt(p + 2) == 0xa8 || byteAt(p + 2) == 0xa9);
}

// Checking UTF-8 in bulk. Each byte is judged against the three before it: a continuation byte
// must stand exactly where a lead byte before it calls for one, no byte may be C0, C1 or above
// F4, and the second byte after E0, ED, F0 and F4 must keep the character in range (no overlong
// forms, surrogates or values above U+10FFFF). Unsigned ranges are tested with saturating
// subtraction (non-zero exactly where x > bound) and signed comparisons (0x80 to 0xff read as
// -128 to -1). Sixteen bytes a step with SSE2, or 32 with AVX2 where the processor has it.
#ifdef __SSE2__
inline __m128i all16(int value) noexcept { return _mm_set1_epi8(static_cast<char>(value)); }
inline __m128i above16(__m128i x, int bound) noexcept { return _mm_subs_epu8(x, all16(bound)); }
inline bool anySet16(__m128i x) noexcept {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) != 0xffff;
}

// Non-zero lanes where a byte of `in` is wrong, `last` being the 16 bytes before it.
inline __m128i badBytes16(__m128i in, __m128i last) noexcept {
  __m128i prev1 = _mm_or_si128(_mm_slli_si128(in, 1), _mm_srli_si128(last, 15));
  __m128i prev2 = _mm_or_si128(_mm_slli_si128(in, 2), _mm_srli_si128(last, 14));
  __m128i prev3 = _mm_or_si128(_mm_slli_si128(in, 3), _mm_srli_si128(last, 13));
  __m128i zero = _mm_setzero_si128();
  __m128i continuation = _mm_cmplt_epi8(in, all16(0xc0));
  __m128i wanted =
      _mm_or_si128(_mm_or_si128(above16(prev1, 0xbf), above16(prev2, 0xdf)), above16(prev3, 0xef));
  // Wrong where being a continuation byte and being wanted as one disagree.
  __m128i bad = _mm_cmpeq_epi8(continuation, _mm_cmpeq_epi8(wanted, zero));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_and_si128(in, all16(0xfe)), all16(0xc0)));
  bad = _mm_or_si128(bad, above16(in, 0xf4));
  // The second byte's range after E0, ED, F0 and F4 (without a branch: lead bytes of three and
  // four bytes come too irregularly in mixed text for one to be predicted).
  auto after = [&](int lead) { return _mm_cmpeq_epi8(prev1, all16(lead)); };
  bad = _mm_or_si128(bad, _mm_and_si128(after(0xe0), _mm_cmplt_epi8(in, all16(0xa0))));
  bad = _mm_or_si128(bad, _mm_and_si128(after(0xed), _mm_cmpgt_epi8(in, all16(0x9f))));
  bad = _mm_or_si128(bad, _mm_and_si128(after(0xf0), _mm_cmplt_epi8(in, all16(0x90))));
  bad = _mm_or_si128(bad, _mm_and_si128(after(0xf4), _mm_cmpgt_epi8(in, all16(0x8f))));
  return bad;
}

// True when `last` ends inside a character, which is fine only if more follows.
inline bool open16(__m128i last) noexcept {
  const __m128i kMax =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xef),
                    static_cast<char>(0xdf), static_cast<char>(0xbf));
  return anySet16(_mm_subs_epu8(last, kMax));
}

#if defined(__GNUC__) && defined(__x86_64__)
#define RULECHAT_AVX2 1
#define RULECHAT_AVX2_HELPER __attribute__((target("avx2"), always_inline)) inline

RULECHAT_AVX2_HELPER __m256i all32(int value) { return _mm256_set1_epi8(static_cast<char>(value)); }
RULECHAT_AVX2_HELPER __m256i above32(__m256i x, int bound) {
  return _mm256_subs_epu8(x, all32(bound));
}
RULECHAT_AVX2_HELPER bool anySet32(__m256i x) { return !_mm256_testz_si256(x, x); }
// `in` moved on by N places, the first N bytes taken from the end of `last`.
template <int N>
RULECHAT_AVX2_HELPER __m256i before32(__m256i in, __m256i last) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(last, in, 0x21), 16 - N);
}

RULECHAT_AVX2_HELPER __m256i badBytes32(__m256i in, __m256i last) {
  __m256i prev1 = before32<1>(in, last);
  __m256i prev2 = before32<2>(in, last);
  __m256i prev3 = before32<3>(in, last);
  __m256i zero = _mm256_setzero_si256();
  __m256i continuation = _mm256_cmpgt_epi8(all32(0xc0), in);
  __m256i wanted = _mm256_or_si256(_mm256_or_si256(above32(prev1, 0xbf), above32(prev2, 0xdf)),
                                   above32(prev3, 0xef));
  __m256i bad = _mm256_cmpeq_epi8(continuation, _mm256_cmpeq_epi8(wanted, zero));
  bad = _mm256_or_si256(bad, _mm256_cmpeq_epi8(_mm256_and_si256(in, all32(0xfe)), all32(0xc0)));
  bad = _mm256_or_si256(bad, above32(in, 0xf4));
  // The second byte's range after E0, ED, F0 and F4 (without a branch: lead bytes of three and
  // four bytes come too irregularly in mixed text for one to be predicted).
  bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_cmpeq_epi8(prev1, all32(0xe0)),
                                              _mm256_cmpgt_epi8(all32(0xa0), in)));
  bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_cmpeq_epi8(prev1, all32(0xed)),
                                              _mm256_cmpgt_epi8(in, all32(0x9f))));
  bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_cmpeq_epi8(prev1, all32(0xf0)),
                                              _mm256_cmpgt_epi8(all32(0x90), in)));
  bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_cmpeq_epi8(prev1, all32(0xf4)),
                                              _mm256_cmpgt_epi8(in, all32(0x8f))));
  return bad;
}

RULECHAT_AVX2_HELPER bool open32(__m256i last) {
  const __m256i kMax =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xef),
                       static_cast<char>(0xdf), static_cast<char>(0xbf));
  return anySet32(_mm256_subs_epu8(last, kMax));
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// Checks UTF-8 handed over in consecutive pieces of 64 bytes, and then the rest. A character may
// straddle two pieces.
class Utf8Stream {
 public:
  void feed64(const char* p) noexcept {
#ifdef RULECHAT_AVX2
    if (kHasAvx2) return feed64Avx2(p);
#endif
    __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(last_ + 16));
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0 &&
        !open16(last)) {
      d = _mm_setzero_si128();  // all ASCII: nothing to judge, nothing carried over
    } else {
      __m128i bad = _mm_or_si128(_mm_or_si128(badBytes16(a, last), badBytes16(b, a)),
                                 _mm_or_si128(badBytes16(c, b), badBytes16(d, c)));
      __m128i* store = reinterpret_cast<__m128i*>(bad_);
      _mm_store_si128(store, _mm_or_si128(_mm_load_si128(store), bad));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(last_ + 16), d);
  }

  // Takes the rest, [p, end), and tells whether all that was handed over is well formed.
  bool finish(const char* p, const char* end) noexcept {
    for (; end - p >= 64; p += 64) feed64(p);
    // The tail, padded with zeros: ASCII, which also shows a character cut short at the end.
    alignas(16) char tail[64] = {};
    std::memcpy(tail, p, static_cast<std::size_t>(end - p));
    feed64(tail);
#ifdef RULECHAT_AVX2
    if (kHasAvx2) return !anySetAvx2();
#endif
    return !anySet16(_mm_load_si128(reinterpret_cast<const __m128i*>(bad_)));
  }

 private:
#ifdef RULECHAT_AVX2
  __attribute__((target("avx2"))) void feed64Avx2(const char* p) noexcept {
    __m256i last = _mm256_load_si256(reinterpret_cast<const __m256i*>(last_));
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0 && !open32(last)) {
      b = _mm256_setzero_si256();
    } else {
      __m256i bad = _mm256_or_si256(badBytes32(a, last), badBytes32(b, a));
      __m256i* store = reinterpret_cast<__m256i*>(bad_);
      _mm256_store_si256(store, _mm256_or_si256(_mm256_load_si256(store), bad));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(last_), b);
  }
  __attribute__((target("avx2"))) bool anySetAvx2() const noexcept {
    return anySet32(_mm256_load_si256(reinterpret_cast<const __m256i*>(bad_)));
  }
#endif
  // The bytes before the next piece (AVX2 uses all 32, SSE2 the last 16), and the wrong lanes
  // found so far.
  alignas(32) char last_[32] = {};
  alignas(32) char bad_[32] = {};
};
#else
// Without SSE2, one character at a time.
class Utf8Stream {
 public:
  bool finish(const char* p, const char* end) noexcept {
    for (;;) {
      p = findStop<HighStops>(p, end);
      if (p == end) return true;
      std::size_t length = sequenceLength(p, end);
      if (length == 0) return false;
      p += length;
    }
  }
};
#endif

// True when [p, end) is well-formed UTF-8 throughout.
bool wellFormed(const char* p, const char* end) noexcept { return Utf8Stream().finish(p, end); }

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The four hex digits after "\u" at `p` (which points at the backslash).
inline std::uint32_t readU4(const char* p) noexcept {
  return hexValue(p[2]) << 12 | hexValue(p[3]) << 8 | hexValue(p[4]) << 4 | hexValue(p[5]);
}

// What each one-letter escape stands for, by the letter after the backslash; 0 for 'u' and for
// letters that make no escape. A table, since a switch over letters that follow each other at
// random mispredicts nearly every time.
struct EscapeTable {
  char of[256] = {};
  constexpr EscapeTable() {
    of['"'] = '"';
    of['\\'] = '\\';
    of['/'] = '/';
    of['b'] = '\b';
    of['f'] = '\f';
    of['n'] = '\n';
    of['r'] = '\r';
    of['t'] = '\t';
  }
};
constexpr EscapeTable kEscapes;

// The UTF-8 form of `cp` at `w`; returns the byte after it.
inline char* writeCodePoint(char* w, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xc0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xe0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *w++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *w++ = static_cast<char>(0xf0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *w++ = static_cast<char>(0x80 | (cp & 0x3f));
  }
  return w;
}

// Decodes the escape at `p` (a backslash, validated) to `w`, advancing `w` past what it wrote
// (at most 4 bytes, never more than the escape's own length); returns the byte after the escape.
// `close` is the string's closing quote, so a second \u escape can be looked for safely.
inline const char* writeEscape(char*& w, const char* p, const char* close) noexcept {
  if (char c = kEscapes.of[byteAt(p + 1)]; c != 0) {
    *w++ = c;
    return p + 2;
  }
  std::uint32_t cp = readU4(p);
  if (cp >= 0xd800 && cp <= 0xdfff) {
    // Only a high surrogate directly followed by an escaped low one makes a character.
    if (cp <= 0xdbff && close - p >= 12 && p[6] == '\\' && p[7] == 'u') {
      std::uint32_t low = readU4(p + 6);
      if (low >= 0xdc00 && low <= 0xdfff) {
        w = writeCodePoint(w, 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00));
        return p + 12;
      }
    }
    w = writeCodePoint(w, 0xfffd);
    return p + 6;
  }
  w = writeCodePoint(w, cp);
  return p + 6;
}

// As writeEscape, appending to `out`.
const char* appendEscape(std::string& out, const char* p, const char* close) {
  char buffer[4];
  char* w = buffer;
  const char* next = writeEscape(w, p, close);
  out.append(buffer, static_cast<std::size_t>(w - buffer));
  return next;
}

// The closing quote of the validated string whose body starts at `p`.
inline const char* findClosingQuote(const char* p, const char* end) noexcept {
  StopFinder<QuoteStops> stops(end);
  for (;;) {
    p = stops.next(p);
    if (*p == '"') return p;
    p += 2;  // a backslash and the character it escapes; \u digits hold no quote
  }
}

// ---------------------------------------------------------------------------------------------
// Validation.

// The offending byte as failure texts quote it: '<', '\'', '\n', '\x01', '\xff'.
std::string quoteByte(Byte c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kDigits[c >> 4], kDigits[c & 0xf], '\''};
}

Failure invalid(const char* p, std::string_view context) {
  std::string text = "invalid character ";
  text += quoteByte(byteAt(p));
  text += ' ';
  text += context;
  return Failure{std::move(text)};
}

static_assert(kMaxDepth == 10000, "the nesting failure text names the limit");
constexpr std::string_view kTooDeep = "nesting deeper than 10000 levels";

Failure unexpectedEnd() { return Failure{"unexpected end of JSON input"}; }

// Checks the string whose opening quote is at `p`, one stop at a time; on success `p` ends past
// the closing quote. On failure it names the first fault.
Failure checkStringStepwise(const char*& p, const char* end) {
  ++p;
  StopFinder<LiteralStops> stops(end);
  for (;;) {
    p = stops.next(p);
    if (p == end) return unexpectedEnd();
    if (*p == '"') {
      ++p;
      return {};
    }
    if (*p != '\\') return invalid(p, "in string literal");
    if (++p == end) return unexpectedEnd();
    if (kEscapes.of[byteAt(p)] != 0) {
      ++p;
      continue;
    }
    if (*p != 'u') return invalid(p, "in string escape code");
    ++p;
    for (int i = 0; i < 4; ++i, ++p) {
      if (p == end) return unexpectedEnd();
      if (!isHex(*p)) return invalid(p, "in \\u hexadecimal character escape");
    }
  }
}

#ifdef __SSE2__
// True when the escape letter at `p` is valid, with the four hex digits of a \u escape within
// the document.
inline bool validEscapeLetter(const char* p, const char* end) noexcept {
  if (kEscapes.of[byteAt(p)] != 0) return true;
  return *p == 'u' && end - p > 4 && isHex(p[1]) && isHex(p[2]) && isHex(p[3]) && isHex(p[4]);
}
#endif

// Checks the string whose opening quote is at `p`; on success `p` ends past the closing quote.
// Strings full of escapes are checked 64 bytes a step: each block's quotes, backslashes and
// control characters as bit masks, the escaped bytes found from the backslashes, and the closing
// quote as the first quote not escaped. Any fault sends the string to the stepwise check, which
// names it.
Failure checkString(const char*& p, const char* end) {
#ifdef __SSE2__
  const char* const open = p;
  const char* q = p + 1;
  bool carried = false;  // the last byte of the block before was a backslash escaping q[0]
  bool fault = false;
  while (end - q >= 64) {
    std::uint64_t quotes = 0, backslashes = 0, controls = 0;
    for (int at = 0; at < 64; at += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at));
      auto bits = [](__m128i lanes) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lanes)));
      };
      quotes |= bits(lanesEqual(x, '"')) << at;
      backslashes |= bits(lanesEqual(x, '\\')) << at;
      controls |= bits(lanesControl(x)) << at;
    }
    // Each backslash that is not itself escaped escapes the byte after it.
    std::uint64_t escaped = 0;
    if (carried) {
      escaped = 1;
      fault |= !validEscapeLetter(q, end);
    }
    carried = false;
    for (std::uint64_t pending = backslashes & ~escaped; pending != 0;) {
      int at = std::countr_zero(pending);
      if (at == 63) {
        carried = true;
        break;
      }
      escaped |= std::uint64_t{2} << at;
      fault |= !validEscapeLetter(q + at + 1, end);
      pending &= ~(std::uint64_t{3} << at);
    }
    std::uint64_t closing = quotes & ~escaped;
    std::uint64_t inside = closing != 0 ? (closing & (0 - closing)) - 1 : ~std::uint64_t{0};
    // Escapes after the closing quote belong to later strings: their letters were looked at all
    // the same, and a fault there only costs the stepwise check.
    if ((controls & inside) != 0) fault = true;
    if (fault) return checkStringStepwise(p = open, end);
    if (closing != 0) {
      p = q + std::countr_zero(closing) + 1;
      return {};
    }
    q += 64;
  }
  // The rest stepwise, from the escape that straddles the last block's end if there is one; the
  // blocks before held no fault, so the first one, if any, is here.
  const char* rest = carried ? q - 1 : q;
  p = rest - 1;  // the stepwise check starts past what it takes for the opening quote
  return checkStringStepwise(p, end);
#else
  return checkStringStepwise(p, end);
#endif
}

// Checks the number starting at `p` ('-' or a digit); on success `p` ends past it.
Failure checkNumber(const char*& p, const char* end) {
  if (*p == '-') {
    if (++p == end) return unexpectedEnd();
    if (!isDigit(*p)) return invalid(p, "in numeric literal");
  }
  // A leading zero stands alone; what follows it is judged by the caller.
  if (*p++ != '0') {
    while (p != end && isDigit(*p)) ++p;
  }
  if (p != end && *p == '.') {
    if (++p == end) return unexpectedEnd();
    if (!isDigit(*p)) return invalid(p, "after decimal point in numeric literal");
    while (p != end && isDigit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    if (++p == end) return unexpectedEnd();
    if (*p == '+' || *p == '-') {
      if (++p == end) return unexpectedEnd();
    }
    if (!isDigit(*p)) return invalid(p, "in exponent of numeric literal");
    while (p != end && isDigit(*p)) ++p;
  }
  return {};
}

// Checks the literal `word` whose first letter is at `p`; on success `p` ends past it.
Failure checkLiteral(const char*& p, const char* end, std::string_view word) {
  ++p;
  for (std::size_t i = 1; i < word.size(); ++i, ++p) {
    if (p == end) return unexpectedEnd();
    if (*p != word[i]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return invalid(p, context);
    }
  }
  return {};
}

// Checks an object key and the ':' after it; on success `p` is past the ':'.
Failure checkKey(const char*& p, const char* end) {
  p = skipSpace(p, end);
  if (p == end) return unexpectedEnd();
  if (*p != '"') return invalid(p, "looking for beginning of object key string");
  if (Failure f = checkString(p, end)) return f;
  p = skipSpace(p, end);
  if (p == end) return unexpectedEnd();
  if (*p != ':') return invalid(p, "after object key");
  ++p;
  return {};
}

}  // namespace

Failure validate(std::string_view doc, LongestString* longest) {
  const char* p = doc.data();
  const char* const end = p + doc.size();
  LongestString found;
  // Bit d tells whether the container open at depth d (counting from 0) is an object.
  std::bitset<kMaxDepth> inObject;
  std::size_t depth = 0;
  for (;;) {
    // A value is expected here.
    p = skipSpace(p, end);
    if (p == end) return unexpectedEnd();
    switch (*p) {
      case '{':
      case '[': {
        if (depth == kMaxDepth) return Failure{std::string(kTooDeep)};
        bool object = *p == '{';
        inObject[depth++] = object;
        p = skipSpace(p + 1, end);
        if (p == end) return unexpectedEnd();
        if (*p == (object ? '}' : ']')) {
          ++p;
          --depth;
          break;
        }
        if (object) {
          if (Failure f = checkKey(p, end)) return f;
        }
        continue;
      }
      case '"': {
        const char* open = p;
        if (Failure f = checkString(p, end)) return f;
        if (p - open > found.close - found.open) found = {open, p - 1};
        break;
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (Failure f = checkNumber(p, end)) return f;
        break;
      case 't':
        if (Failure f = checkLiteral(p, end, "true")) return f;
        break;
      case 'f':
        if (Failure f = checkLiteral(p, end, "false")) return f;
        break;
      case 'n':
        if (Failure f = checkLiteral(p, end, "null")) return f;
        break;
      default:
        return invalid(p, "looking for beginning of value");
    }
    // A value has ended: close containers until one expects another value.
    for (;;) {
      p = skipSpace(p, end);
      if (depth == 0) {
        if (p != end) return invalid(p, "after top-level value");
        if (longest) *longest = found;
        return {};
      }
      if (p == end) return unexpectedEnd();
      if (inObject[depth - 1]) {
        if (*p == ',') {
          ++p;
          if (Failure f = checkKey(p, end)) return f;
          break;
        }
        if (*p != '}') return invalid(p, "after object key:value pair");
      } else {
        if (*p == ',') {
          ++p;
          break;
        }
        if (*p != ']') return invalid(p, "after array element");
      }
      ++p;
      --depth;
    }
  }
}

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

// ---------------------------------------------------------------------------------------------
// Cursor. Every operation leaves the cursor directly at a value or directly past one; the input
// is known to be well formed, so no bounds beyond the closing brackets need checking.

Cursor::Cursor(std::string_view validated, LongestString longest) noexcept
    : pos_(validated.data()), longest_(longest), end_(validated.data() + validated.size()) {
  pos_ = skipSpace(pos_, end_);
}

Kind Cursor::kind() const noexcept {
  switch (*pos_) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Boolean;
    case 'n':
      return Kind::Null;
    default:
      return Kind::Number;
  }
}

void Cursor::skipValue() noexcept {
  std::size_t depth = 0;
  for (;;) {
    switch (*pos_) {
      case '"':
        pos_ = findClosingQuote(pos_ + 1, end_) + 1;
        break;
      case '{':
      case '[':
        ++depth;
        ++pos_;
        continue;
      case '}':
      case ']':
        --depth;
        ++pos_;
        break;
      case ',':
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++pos_;
        continue;
      default:
        // A number or literal: it runs up to the next delimiter or the end of the document.
        while (pos_ != end_ && *pos_ != ',' && *pos_ != '}' && *pos_ != ']' && !isSpace(*pos_)) {
          ++pos_;
        }
        break;
    }
    if (depth == 0) return;
  }
}

void Cursor::decodeString(std::string& out) {
  const char* const start = pos_ + 1;
#ifdef __SSE2__
  // A short text of ASCII without escapes, as keys and most small values are, is copied as it
  // is: its closing quote comes before any backslash or non-ASCII byte in its first 32 bytes.
  if (end_ - start >= 32) {
    auto stops = [&](int at) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + at));
      return static_cast<std::uint32_t>(
                 static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(QuoteStops::lanes(x), x))))
             << at;
    };
    std::uint32_t mask = stops(0) | stops(16);
    if (mask != 0) {
      const char* first = start + std::countr_zero(mask);
      if (*first == '"') {
        out.assign(start, first);
        pos_ = first + 1;
        return;
      }
    }
  }
#endif
  // Almost every text is well-formed: resolve the escapes up to the closing quote, copying the
  // runs between them whole, then check the result's UTF-8 in one sweep. An escape never makes
  // or mends a malformed sequence (what it writes starts with ASCII or a lead byte and is
  // complete), so the result is well formed exactly when the raw runs are.
  //
  // Escapes only shorten the text, so the result never outgrows the rest of the document: the
  // buffer doubles as needed up to that bound, and is never written past, since `w` never runs
  // ahead of `r`.
  //
  // The longest string value's length is known from validation: its buffer is sized once, with
  // room for the last block's store past the end.
  const auto bound = static_cast<std::size_t>(end_ - start);
  std::size_t first = 256;
  if (pos_ == longest_.open) first = static_cast<std::size_t>(longest_.close - start) + 64 + 4;
  out.resize(std::min(bound, first));
  char* w = out.data();
  auto grow = [&](std::size_t size) {
    auto written = static_cast<std::size_t>(w - out.data());
    out.resize(size);
    w = out.data() + written;
  };
  const char* r = start;
  Utf8Stream utf8;
  std::size_t checked = 0;  // the bytes of `out` already handed to `utf8`
#ifdef __SSE2__
  // A block of 64 bytes, then of 16 near the end, is stored at once, wherever the next quote or
  // backslash lies; what follows it is then written over. What lies behind `w` is final, and goes
  // to the UTF-8 check while it is still in the cache.
  auto step = [&]<int kBlock>() {
    // Room for the block, and for an escape (up to 4 bytes) at its last byte.
    if (out.data() + out.size() - w < kBlock + 4) grow(std::min(2 * out.size(), bound));
    while (static_cast<std::size_t>(w - out.data()) - checked >= 64) {
      utf8.feed64(out.data() + checked);
      checked += 64;
    }
    std::uint64_t mask = 0;
    for (int at = 0; at < kBlock; at += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + at), block);
      mask |= static_cast<std::uint64_t>(
                  static_cast<unsigned>(_mm_movemask_epi8(QuoteStops::lanes(block))))
              << at;
    }
    if (mask == 0) {
      r += kBlock;
      w += kBlock;
      return true;
    }
    auto skip = static_cast<unsigned>(std::countr_zero(mask));
    r += skip;
    w += skip;
    if (*r == '"') return false;
    r = writeEscape(w, r, end_);
    return true;
  };
  bool open = true;  // the closing quote is still ahead
  while (open && end_ - r >= 64) open = step.template operator()<64>();
  while (open && end_ - r >= 16) open = step.template operator()<16>();
#endif
  if (*r != '"') {
    while (*r != '"') {
      if (out.size() < bound && out.data() + out.size() - w < 4) {
        grow(std::min(2 * out.size(), bound));
      }
      if (*r == '\\') {
        r = writeEscape(w, r, end_);
      } else {
        *w++ = *r++;
      }
    }
  }
  const char* const close = r;
  pos_ = close + 1;
  out.resize(static_cast<std::size_t>(w - out.data()));
  if (utf8.finish(out.data() + checked, out.data() + out.size())) return;

  // Otherwise decode again, each byte that is not part of well-formed UTF-8 giving U+FFFD.
  out.clear();
  const char* p = start;
  const char* run = p;  // start of the bytes still to be copied as they are
  for (;;) {
    p = findStop<DecodeStops>(p, close);
    if (p == close) break;
    if (*p == '\\') {
      out.append(run, static_cast<std::size_t>(p - run));
      p = appendEscape(out, p, close);
      run = p;
    } else if (std::size_t length = sequenceLength(p, close); length != 0) {
      do {
        p += length;
      } while (p != close && byteAt(p) >= 0x80 && (length = sequenceLength(p, close)) != 0);
    } else {
      out.append(run, static_cast<std::size_t>(p - run));
      out += kReplacement;
      run = ++p;
    }
  }
  out.append(run, static_cast<std::size_t>(close - run));
}

void Cursor::enterObject() noexcept { pos_ = skipSpace(pos_ + 1, end_); }

bool Cursor::nextMember(std::string& key) {
  pos_ = skipSpace(pos_, end_);
  if (*pos_ == ',') pos_ = skipSpace(pos_ + 1, end_);
  if (*pos_ == '}') {
    ++pos_;
    return false;
  }
  decodeString(key);
  pos_ = skipSpace(pos_, end_);
  pos_ = skipSpace(pos_ + 1, end_);  // past the ':'
  return true;
}

void Cursor::enterArray() noexcept { pos_ = skipSpace(pos_ + 1, end_); }

bool Cursor::nextElement() noexcept {
  pos_ = skipSpace(pos_, end_);
  if (*pos_ == ',') pos_ = skipSpace(pos_ + 1, end_);
  if (*pos_ == ']') {
    ++pos_;
    return false;
  }
  return true;
}

bool equalFold(std::string_view key, std::string_view name) noexcept {
  std::size_t i = 0;
  for (char wanted : name) {
    if (i == key.size()) return false;
    char lower = static_cast<char>(wanted | 0x20);
    bool letter = lower >= 'a' && lower <= 'z';
    char c = key[i];
    if (c == wanted || (letter && (c | 0x20) == lower)) {
      ++i;
    } else if (lower == 's' &&
               key.substr(i, 2) == "\xc5\xbf") {  // U+017F LATIN SMALL LETTER LONG S
      i += 2;
    } else if (lower == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A KELVIN SIGN
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

namespace {

// Appends the escape of the ASCII byte `c`, one the writer does not copy as it is.
void appendEscaped(std::string& out, Byte c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default: {
      // Other control characters and the HTML-sensitive <, >, &.
      constexpr char kDigits[] = "0123456789abcdef";
      char escape[] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xf]};
      out.append(escape, sizeof escape);
      break;
    }
  }
}

// The line separators' escapes, for the three bytes at `p`.
std::string_view separatorEscape(const char* p) {
  return byteAt(p + 2) == 0xa8 ? "\\u2028" : "\\u2029";
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Room for the text unescaped; growing at least twofold keeps many appends linear.
  std::size_t needed = out.size() + text.size() + 2;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out += '"';
  const char* run = p;  // start of the bytes still to be copied as they are
  auto flush = [&] { out.append(run, static_cast<std::size_t>(p - run)); };

  if (wellFormed(p, end)) {
    // Well-formed text, checked in bulk: only ASCII bytes are escaped, and of the multi-byte
    // characters only U+2028 and U+2029, whose three bytes start with E2.
    StopFinder<WriteAsciiStops> stops(end);
    for (;;) {
      p = stops.next(p);
      if (p == end) break;
      Byte c = byteAt(p);
      if (c == 0xe2) {
        if (isLineSeparator(p, 3)) {  // a well-formed E2 sequence has its three bytes
          flush();
          out += separatorEscape(p);
          run = p += 3;
        } else {
          ++p;
        }
        continue;
      }
      flush();
      appendEscaped(out, c);
      run = ++p;
    }
    flush();
    out += '"';
    return;
  }

  for (;;) {
    p = findStop<WriteStops>(p, end);
    if (p == end) break;
    Byte c = byteAt(p);
    if (c >= 0x80) {
      // Well-formed characters stay in the run, however many follow each other.
      std::size_t length;
      while ((length = sequenceLength(p, end)) != 0 && !isLineSeparator(p, length)) {
        p += length;
        if (p == end || byteAt(p) < 0x80) break;
      }
      if (p == end || byteAt(p) < 0x80) continue;
      flush();
      if (length == 0) {
        out += "\\ufffd";
        run = ++p;
      } else {
        // U+2028 and U+2029 end lines in JavaScript, so they travel escaped.
        out += separatorEscape(p);
        run = p += 3;
      }
      continue;
    }
    flush();
    appendEscaped(out, c);
    run = ++p;
  }
  flush();
  out += '"';
}

std::size_t encodedSize(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (!wellFormed(p, end)) {
    // Rare enough to be simply written out once.
    std::string scratch;
    appendString(scratch, text);
    return scratch.size();
  }
  // Well-formed text: each escaped ASCII byte adds 1 (\" \\ \b \t \n \f \r) or 5 (\u00xx), and
  // each U+2028 or U+2029 adds 3.
  std::size_t size = text.size() + 2;
  auto extra = [](Byte c) -> std::size_t {
    bool named =
        c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    return named ? 1 : 5;
  };
#ifdef __SSE2__
  for (; end - p >= 64; p += 64) {
    std::uint64_t shortMask = 0, longMask = 0, e2Mask = 0;
    for (int at = 0; at < 64; at += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      __m128i named = _mm_or_si128(
          _mm_or_si128(lanesEqual(x, '"'), lanesEqual(x, '\\')),
          _mm_or_si128(_mm_or_si128(lanesEqual(x, '\b'), lanesEqual(x, '\t')),
                       _mm_or_si128(_mm_or_si128(lanesEqual(x, '\n'), lanesEqual(x, '\f')),
                                    lanesEqual(x, '\r'))));
      __m128i html =
          _mm_or_si128(_mm_or_si128(lanesEqual(x, '<'), lanesEqual(x, '>')), lanesEqual(x, '&'));
      __m128i escaped = _mm_or_si128(html, lanesControl(x));
      auto bits = [](__m128i lanes) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lanes)));
      };
      shortMask |= bits(named) << at;
      longMask |= bits(escaped) << at;
      e2Mask |= bits(lanesEqual(x, '\xe2')) << at;
    }
    longMask &= ~shortMask;
    size += static_cast<std::size_t>(std::popcount(shortMask)) +
            5 * static_cast<std::size_t>(std::popcount(longMask));
    for (; e2Mask != 0; e2Mask &= e2Mask - 1) {
      if (isLineSeparator(p + std::countr_zero(e2Mask), 3)) size += 3;
    }
  }
#endif
  for (; p != end; ++p) {
    Byte c = byteAt(p);
    if (c == 0xe2 && isLineSeparator(p, 3)) {
      size += 3;
      p += 2;
    } else if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      size += extra(c);
    }
  }
  return size;
}

namespace detail {

std::string formatPath(const std::vector<Step>& path) {
  std::string text;
  for (const Step& step : path) {
    if (step.name.empty()) {
      text += '[';
      text += std::to_string(step.index);
      text += ']';
    } else {
      if (!text.empty()) text += '.';
      text += step.name;
    }
  }
  return text;
}

void Binder::wrongKind(Kind found, Kind wanted) {
  if (first) return;
  std::string path_text = formatPath(path);
  std::string text;
  if (path_text.empty()) {
    text = "the document";
  } else {
    text = '"';
    text += path_text;
    text += '"';
  }
  text += " holds ";
  text += describe(found);
  text += " where ";
  text += describe(wanted);
  text += " belongs";
  first = Failure{std::move(text)};
}

}  // namespace detail
}  // namespace rulechat::json
