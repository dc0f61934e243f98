#include "JSONTextCheck.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quillrpc {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The events of the reader, checked: the top-level value is an array, and every number fits.
class ArrayTextHandler final
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ArrayTextHandler> {
 public:
  bool Default() { return InsideArray(); }
  bool StartArray() {
    ++mDepth;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --mDepth;
    return true;
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    if (!InsideArray()) return false;
    const std::string number(text, length);
    const bool integer = number.find_first_of(".eE") == std::string::npos;
    errno = 0;
    if (integer) {
      if (number[0] == '-') {
        static_cast<void>(std::strtoll(number.c_str(), nullptr, 10));
      } else {
        static_cast<void>(std::strtoull(number.c_str(), nullptr, 10));
      }
    } else {
      static_cast<void>(std::strtod(number.c_str(), nullptr));
    }
    // strtod also sets ERANGE for an underflow to zero, which reads as the zero it is.
    if (errno == ERANGE && (integer || std::isinf(std::strtod(number.c_str(), nullptr)))) {
      mReason = "The number " + Excerpt(number) +
                (integer ? " does not fit in 64 bits." : " is too large for a double.");
      return false;
    }
    return true;
  }

  // Why a handler call refused the text, which the reader reports as kParseErrorTermination
  // at the start of the value; empty when none did.
  const std::string& Reason() const { return mReason; }

 private:
  static std::string Excerpt(const std::string& number) {
    return number.size() <= 24 ? number : number.substr(0, 20) + "...";
  }

  bool InsideArray() {
    if (mDepth > 0) return true;
    mReason = "The text must hold one array.";
    return false;
  }

  int mDepth = 0;
  std::string mReason;
};

}  // namespace

bool CheckJSONArrayText(const std::string& text, JSONTextProblem& problem) {
  rapidjson::StringStream stream(text.c_str());
  ArrayTextHandler handler;
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseIterativeFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  // The reader reads up to the first zero byte; one inside the text is a problem too.
  if (!result.IsError() && text.find('\0') != std::string::npos) {
    problem.mOffset = text.find('\0');
    problem.mReason = "The text holds a zero byte.";
    return false;
  }
  if (!result.IsError()) return true;
  problem.mOffset = result.Offset();
  problem.mReason = result.Code() == rapidjson::kParseErrorTermination
                        ? handler.Reason()
                        : rapidjson::GetParseError_En(result.Code());
  return false;
}

std::string DescribeJSONTextPlace(const std::string& text, std::size_t offset) {
  constexpr std::size_t kBefore = 24;
  constexpr std::size_t kAfter = 16;
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
      lineStart = i + 1;
    } else if (!IsContinuationByte(text[i])) {
      ++column;
    }
  }
  // The excerpt keeps to the line, and cuts at character boundaries.
  std::size_t begin = offset - std::min(offset - lineStart, kBefore);
  while (begin < offset && IsContinuationByte(text[begin])) ++begin;
  std::size_t end = std::min(text.find('\n', offset), std::min(text.size(), offset + kAfter));
  while (end < text.size() && IsContinuationByte(text[end])) ++end;
  std::string excerpt;
  for (char c : text.substr(begin, end - begin)) {
    excerpt += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (near '" +
         (begin > lineStart ? "..." : "") + excerpt +
         (end < text.size() && text[end] != '\n' ? "..." : "") + "')";
}

}  // namespace quillrpc
