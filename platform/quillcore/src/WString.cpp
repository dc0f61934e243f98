#include <quillcore/WString.h>

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillcore {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Stores the UTF-8 form of a code point at `out` and returns the end of it.
char* PutUTF8(char32_t codePoint, char* out) {
  if (codePoint < 0x80) {
    *out++ = static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

char16_t* PutUTF16(char32_t codePoint, char16_t* out) {
  if (codePoint < 0x10000) {
    *out++ = static_cast<char16_t>(codePoint);
  } else {
    codePoint -= 0x10000;
    *out++ = static_cast<char16_t>(0xD800 | (codePoint >> 10));
    *out++ = static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF));
  }
  return out;
}

// Narrows the ASCII units from `begin` on into `out` while they last, eight at a time where
// it can; returns the first unit that is not ASCII (or `end`) and moves `out` past the bytes.
const char16_t* NarrowASCII(const char16_t* begin, const char16_t* end, char*& out) {
  const char16_t* p = begin;
  char* to = out;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; end - p >= 8; p += 8, to += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), _mm_setzero_si128())) !=
        0xFFFF) {
      break;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
  }
#endif
  for (; p != end && *p < 0x80; ++p) *to++ = static_cast<char>(*p);
  out = to;
  return p;
}

// Widens the ASCII bytes from `begin` on into `out` while they last, sixteen at a time
// where it can; returns the first byte that is not ASCII (or `end`) and moves `out` past
// the units.
const char* WidenASCII(const char* begin, const char* end, char16_t*& out) {
  const char* p = begin;
  char16_t* to = out;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16, to += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(bytes) != 0) break;
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi8(bytes, zero));
  }
#endif
  for (; p != end && static_cast<unsigned char>(*p) < 0x80; ++p) {
    *to++ = static_cast<unsigned char>(*p);
  }
  out = to;
  return p;
}

}  // namespace

WString AsciiToUTF16(const char* text) {
  WString result;
  for (const char* p = text; *p != '\0'; ++p) {
    result.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  }
  return result;
}

WString AsciiToUTF16(const std::string& text) {
  WString result;
  result.reserve(text.size());
  for (char c : text) result.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return result;
}

UTF8String UTF16to8(const WString& text) {
  return UTF16to8(text.data(), text.data() + text.size());
}

// Every unit takes at most three bytes (a pair takes four), so the result is first sized
// for the worst case of the units after the leading ASCII ones, and cut to its length.
UTF8String UTF16to8(const char16_t* begin, const char16_t* end) {
  const std::size_t units = static_cast<std::size_t>(end - begin);
  UTF8String result(units, '\0');
  char* out = &result[0];
  const char16_t* p = NarrowASCII(begin, end, out);
  if (p == end) return result;
  const std::size_t done = static_cast<std::size_t>(out - &result[0]);
  result.resize(done + 3 * static_cast<std::size_t>(end - p));
  out = &result[done];
  while (p != end) {
    const char16_t unit = *p;
    if (unit < 0x80) {
      p = NarrowASCII(p, end, out);
      continue;
    }
    if (IsHighSurrogate(unit) && p + 1 != end && IsLowSurrogate(p[1])) {
      const char32_t codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<char32_t>(p[1]) - 0xDC00);
      out = PutUTF8(codePoint, out);
      p += 2;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out = PutUTF8(kReplacementCharacter, out);
      ++p;
    } else {
      out = PutUTF8(unit, out);
      ++p;
    }
  }
  result.resize(static_cast<std::size_t>(out - &result[0]));
  if (result.capacity() > 2 * result.size()) result.shrink_to_fit();
  return result;
}

// A byte gives at most one unit (four bytes give two), so `out` is sized for the bytes
// and cut to the units.
bool UTF8to16(const std::string& text, WString& out) {
  out.assign(text.size(), u'\0');
  char16_t* const first = &out[0];
  char16_t* to = first;
  const char* const bytes = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      i = static_cast<std::size_t>(WidenASCII(bytes + i, bytes + size, to) - bytes);
      continue;
    }
    // The sequence length and the range of the second byte, which rules out overlong
    // forms, surrogates and values past U+10FFFF.
    std::size_t length;
    unsigned char secondMin = 0x80;
    unsigned char secondMax = 0xBF;
    char32_t codePoint;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      codePoint = lead & 0x0F;
      if (lead == 0xE0) secondMin = 0xA0;
      if (lead == 0xED) secondMax = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      codePoint = lead & 0x07;
      if (lead == 0xF0) secondMin = 0x90;
      if (lead == 0xF4) secondMax = 0x8F;
    } else {
      return false;
    }
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char byte = static_cast<unsigned char>(text[i + k]);
      const unsigned char low = k == 1 ? secondMin : 0x80;
      const unsigned char high = k == 1 ? secondMax : 0xBF;
      if (byte < low || byte > high) return false;
      codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    to = PutUTF16(codePoint, to);
    i += length;
  }
  out.resize(static_cast<std::size_t>(to - first));
  return true;
}

WString NumberToString(std::uint32_t number) {
  char16_t digits[10];
  char16_t* begin = digits + 10;
  do {
    *--begin = static_cast<char16_t>(u'0' + number % 10);
    number /= 10;
  } while (number != 0);
  return WString(begin, digits + 10);
}

}  // namespace quillcore
