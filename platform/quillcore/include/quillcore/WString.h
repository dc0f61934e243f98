#pragma once

#include <quillcore/Export.h>
#include <quillcore/SmallBlockAllocator.h>

#include <cstdint>
#include <string>

namespace quillcore {

/// UTF-16 text of the core. Compares unit by unit as unsigned 16-bit numbers; c_str() ends
/// in a zero unit.
typedef std::basic_string<char16_t, std::char_traits<char16_t>, SmallBlockAllocator<char16_t>>
    WString;

/// UTF-8 bytes.
typedef std::string UTF8String;

/// Widens ASCII text, one unit per byte.
QUILLCORE_EXPORT WString AsciiToUTF16(const char* text);
QUILLCORE_EXPORT WString AsciiToUTF16(const std::string& text);

/// Encodes UTF-16 as UTF-8. A lone surrogate becomes U+FFFD.
QUILLCORE_EXPORT UTF8String UTF16to8(const WString& text);
QUILLCORE_EXPORT UTF8String UTF16to8(const char16_t* begin, const char16_t* end);

/// Decodes UTF-8 into `out`. False for bytes that are not well-formed UTF-8 (overlong forms,
/// surrogates and values past U+10FFFF included); `out` is then unspecified.
QUILLCORE_EXPORT bool UTF8to16(const std::string& text, WString& out);

/// Plain decimal digits.
QUILLCORE_EXPORT WString NumberToString(std::uint32_t number);

}  // namespace quillcore
