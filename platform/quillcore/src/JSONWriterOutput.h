// The text that the JSON writer builds, and the spelling of each value in it. The units are
// the writing thread's scratch units (ScratchBuffer::mUnits), written with plain pointer
// stores; an Output lives for one text on the stack of the thread that writes it.
#pragma once

#include "JSONWriterEscapes.h"
#include "JSONWriterKinds.h"
#include "JSONWriterScratch.h"

#include <boost/any.hpp>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillcore::json_writer {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Runs up to this length, most keys among them, are copied in line.
constexpr std::size_t kShortCopy = 16;

// Owns: nothing; `units` (the thread's scratch units) must outlive it, and it may replace
//   their block as the text grows.
// Threads: the one writing thread.
class Output {
 public:
  explicit Output(ScratchArray<char16_t>& units) : mUnits(units) {
    mUnits.Ensure(kInitialUnits);
    mBegin = mUnits.mItems.get();
    mCursor = mBegin;
    mEnd = mBegin + mUnits.mCapacity;
  }

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The text so far: Used() units from Begin(), valid until the next write.
  const char16_t* Begin() const { return mBegin; }
  std::size_t Used() const { return static_cast<std::size_t>(mCursor - mBegin); }

  // Drops the text written so far.
  void Rewind() { mCursor = mBegin; }

  // Makes room for `count` more units after the cursor.
  void Reserve(std::size_t count) {
    if (static_cast<std::size_t>(mEnd - mCursor) < count) Grow(count);
  }

  void PutUnchecked(char16_t unit) { *mCursor++ = unit; }

  void Put(char16_t unit) {
    Reserve(1);
    *mCursor++ = unit;
  }

  void PutNarrowUnchecked(const char* begin, const char* end) {
    for (; begin != end; ++begin) *mCursor++ = static_cast<char16_t>(*begin);
  }

  void WriteNull() { PutLiteral("null"); }

  void WriteBool(bool value) {
    if (value) {
      PutLiteral("true");
    } else {
      PutLiteral("false");
    }
  }

  // The digits go straight to their places, two at a time, from the last one back.
  void WriteUnsigned(std::uint64_t value) {
    Reserve(kMaxDigits);
    char16_t* const end = mCursor + DecimalLength(value);
    char16_t* p = end;
    while (value >= 100) {
      const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
      value /= 100;
      p -= 2;
      p[0] = static_cast<char16_t>(kDigitPairs[pair]);
      p[1] = static_cast<char16_t>(kDigitPairs[pair + 1]);
    }
    if (value >= 10) {
      const std::size_t pair = static_cast<std::size_t>(value) * 2;
      p[-2] = static_cast<char16_t>(kDigitPairs[pair]);
      p[-1] = static_cast<char16_t>(kDigitPairs[pair + 1]);
    } else {
      p[-1] = static_cast<char16_t>(u'0' + value);
    }
    mCursor = end;
  }

  void WriteSigned(std::int64_t value) {
    if (value < 0) {
      Put(u'-');
      WriteUnsigned(0 - static_cast<std::uint64_t>(value));
    } else {
      WriteUnsigned(static_cast<std::uint64_t>(value));
    }
  }

  // The shortest text that reads back to the same double, with a point or an exponent so
  // that it reads back as a real and not as an integer.
  void WriteDouble(double value) {
    if (!std::isfinite(value)) {
      WriteNotFinite(std::isnan(value), std::signbit(value));
      return;
    }
    // The shortest form of a double takes at most 24 characters. The zeroed buffer is
    // widened and searched whole, without a loop over its characters.
    constexpr std::size_t kTextSize = 32;
    alignas(16) char text[kTextSize] = {};
    const std::to_chars_result result = std::to_chars(text, text + kTextSize, value);
    const std::size_t length = static_cast<std::size_t>(result.ptr - text);
    Reserve(kTextSize + 2);
#if defined(__SSE2__)
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(text + 16));
    const __m128i point = _mm_set1_epi8('.');
    const __m128i exponent = _mm_set1_epi8('e');
    const __m128i marks =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(low, point), _mm_cmpeq_epi8(low, exponent)),
                     _mm_or_si128(_mm_cmpeq_epi8(high, point), _mm_cmpeq_epi8(high, exponent)));
    const bool isReal = _mm_movemask_epi8(marks) != 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i* out = reinterpret_cast<__m128i*>(mCursor);
    _mm_storeu_si128(out, _mm_unpacklo_epi8(low, zero));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(low, zero));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi8(high, zero));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi8(high, zero));
#else
    bool isReal = false;
    for (std::size_t i = 0; i < length; ++i) {
      mCursor[i] = static_cast<char16_t>(text[i]);
      isReal |= text[i] == '.' || text[i] == 'e';
    }
#endif
    mCursor += length;
    if (!isReal) {
      PutUnchecked(u'.');
      PutUnchecked(u'0');
    }
  }

  // NaN has no JSON form and is written as null; an infinity as a literal beyond the range of
  // every real type, which reads back as the infinity of its sign.
  void WriteNotFinite(bool isNaN, bool negative) {
    if (isNaN) {
      WriteNull();
    } else if (negative) {
      PutLiteral("-1e999");
    } else {
      PutLiteral("1e999");
    }
  }

  // Copies runs of units that need no escape whole; every other unit is written as it is,
  // lone surrogates included.
  void WriteString(const char16_t* begin, const char16_t* end) {
    Reserve(static_cast<std::size_t>(end - begin) + 2);
    PutUnchecked(u'"');
    for (const char16_t* run = begin;;) {
      const char16_t* escape = FindEscape(run, end);
      CopyUnchecked(run, escape);
      if (escape == end) break;
      // Room for the escape, the rest of the text and the closing quote.
      Reserve(6 + static_cast<std::size_t>(end - escape));
      WriteEscape(*escape);
      run = escape + 1;
    }
    PutUnchecked(u'"');
  }

  // WriteString for a text of the first pass, followed by kTextPadding units of its buffer.
  void WriteGatheredString(const char16_t* begin, const char16_t* end) {
#if defined(__SSE2__)
    Reserve(static_cast<std::size_t>(end - begin) + 2 + kTextPadding);
    PutUnchecked(u'"');
    for (const char16_t* run = begin;;) {
      const char16_t* escape = FindGatheredEscape(run, end);
      for (const char16_t* p = run; p < escape; p += kTextPadding) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mCursor + (p - run)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      }
      mCursor += escape - run;
      if (escape == end) break;
      Reserve(6 + static_cast<std::size_t>(end - escape) + kTextPadding);
      WriteEscape(*escape);
      run = escape + 1;
    }
    PutUnchecked(u'"');
#else
    WriteString(begin, end);
#endif
  }

  // The kinds that the tree does not define but that are written all the same, and the
  // error for the others. Kept out of line, off the path of the tree's own kinds.
  __attribute__((noinline)) void WriteOtherKind(Kind kind, const boost::any& node);

 private:
  static constexpr std::size_t kMaxDigits = 20;

  static std::size_t DecimalLength(std::uint64_t value) {
    std::size_t length = 1;
    for (;;) {
      if (value < 10) return length;
      if (value < 100) return length + 1;
      if (value < 1000) return length + 2;
      if (value < 10000) return length + 3;
      value /= 10000;
      length += 4;
    }
  }

  void Grow(std::size_t count) {
    const std::size_t used = Used();
    mUnits.Grow(used, used + count);
    mBegin = mUnits.mItems.get();
    mCursor = mBegin + used;
    mEnd = mBegin + mUnits.mCapacity;
  }

  template <std::size_t N>
  void PutLiteral(const char (&text)[N]) {
    Reserve(N - 1);
    for (std::size_t i = 0; i + 1 < N; ++i) mCursor[i] = static_cast<char16_t>(text[i]);
    mCursor += N - 1;
  }

  void CopyUnchecked(const char16_t* begin, const char16_t* end) {
    const std::size_t count = static_cast<std::size_t>(end - begin);
    if (count > kShortCopy) {
      std::memcpy(mCursor, begin, count * sizeof(char16_t));
    } else {
      for (std::size_t i = 0; i < count; ++i) mCursor[i] = begin[i];
    }
    mCursor += count;
  }

  void WriteEscape(char16_t unit) {
    static const char kHexDigits[] = "0123456789abcdef";
    char16_t shortForm = 0;
    switch (unit) {
      case u'"':
        shortForm = u'"';
        break;
      case u'\\':
        shortForm = u'\\';
        break;
      case u'\b':
        shortForm = u'b';
        break;
      case u'\f':
        shortForm = u'f';
        break;
      case u'\n':
        shortForm = u'n';
        break;
      case u'\r':
        shortForm = u'r';
        break;
      case u'\t':
        shortForm = u't';
        break;
      default:
        break;
    }
    PutUnchecked(u'\\');
    if (shortForm != 0) {
      PutUnchecked(shortForm);
      return;
    }
    PutUnchecked(u'u');
    PutUnchecked(u'0');
    PutUnchecked(u'0');
    PutUnchecked(static_cast<char16_t>(kHexDigits[(unit >> 4) & 0x0F]));
    PutUnchecked(static_cast<char16_t>(kHexDigits[unit & 0x0F]));
  }

  ScratchArray<char16_t>& mUnits;
  char16_t* mBegin;
  char16_t* mCursor;
  char16_t* mEnd;
};

}  // namespace quillcore::json_writer
