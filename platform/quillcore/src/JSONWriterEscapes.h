// Which UTF-16 units a JSON string cannot hold as they are, and the scans that find the next
// one in a text. Pure functions of their arguments; threads: any.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillcore::json_writer {

// Units that a JSON string cannot hold as they are: the quote, the backslash and every
// unit below 0x20. Indexed by unit up to the backslash (0x5C).
constexpr std::size_t kEscapeTableSize = 0x5D;

struct EscapeTable {
  bool mNeedsEscape[kEscapeTableSize];
  constexpr EscapeTable() : mNeedsEscape() {
    for (std::size_t unit = 0; unit < 0x20; ++unit) mNeedsEscape[unit] = true;
    mNeedsEscape[0x22] = true;
    mNeedsEscape[0x5C] = true;
  }
};

inline constexpr EscapeTable kEscapes;

inline bool NeedsEscape(char16_t unit) {
  return unit < kEscapeTableSize && kEscapes.mNeedsEscape[unit];
}

// The texts of the first pass are followed by at least kTextPadding units of their buffer,
// so that their units can be read and copied in blocks of that many, past their end.
constexpr std::size_t kTextPadding = 8;

#if defined(__SSE2__)
// Which of the eight units from `units8` on need an escape, as two bits to a unit.
inline int EscapeMarks(const char16_t* units8) {
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units8));
  // A unit below 0x20 is the one that 0x1F, subtracted without going below zero, leaves
  // at zero.
  const __m128i marks = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16(u'"')),
                   _mm_cmpeq_epi16(units, _mm_set1_epi16(u'\\'))),
      _mm_cmpeq_epi16(_mm_subs_epu16(units, _mm_set1_epi16(0x1F)), _mm_setzero_si128()));
  return _mm_movemask_epi8(marks);
}

// FindEscape for a text of the first pass, which may be read past its end.
inline const char16_t* FindGatheredEscape(const char16_t* begin, const char16_t* end) {
  for (const char16_t* p = begin; p < end; p += 8) {
    const int bits = EscapeMarks(p);
    if (bits != 0) {
      const char16_t* escape = p + (__builtin_ctz(static_cast<unsigned>(bits)) >> 1);
      return escape < end ? escape : end;
    }
  }
  return end;
}
#endif

// The first unit from `begin` on that needs an escape, or `end`; eight units at a time.
inline const char16_t* FindEscape(const char16_t* begin, const char16_t* end) {
  const char16_t* p = begin;
#if defined(__SSE2__)
  for (; end - p >= 8; p += 8) {
    const int bits = EscapeMarks(p);
    if (bits != 0) return p + (__builtin_ctz(static_cast<unsigned>(bits)) >> 1);
  }
#endif
  while (p != end && !NeedsEscape(*p)) ++p;
  return p;
}

}  // namespace quillcore::json_writer
