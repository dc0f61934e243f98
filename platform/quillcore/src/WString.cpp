#include <quillcore/WString.h>

#include <cstddef>

namespace quillcore {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void AppendUTF8(char32_t codePoint, UTF8String& out) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

void AppendUTF16(char32_t codePoint, WString& out) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<char16_t>(codePoint));
  } else {
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF)));
  }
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

UTF8String UTF16to8(const char16_t* begin, const char16_t* end) {
  UTF8String result;
  result.reserve(static_cast<std::size_t>(end - begin));
  for (const char16_t* p = begin; p != end; ++p) {
    const char16_t unit = *p;
    if (unit < 0x80) {
      result.push_back(static_cast<char>(unit));
    } else if (IsHighSurrogate(unit) && p + 1 != end && IsLowSurrogate(p[1])) {
      const char32_t codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<char32_t>(p[1]) - 0xDC00);
      AppendUTF8(codePoint, result);
      ++p;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUTF8(kReplacementCharacter, result);
    } else {
      AppendUTF8(unit, result);
    }
  }
  return result;
}

bool UTF8to16(const std::string& text, WString& out) {
  out.clear();
  out.reserve(text.size());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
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
    AppendUTF16(codePoint, out);
    i += length;
  }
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
