/*
 * Writes numbers for error messages in their shortest exact form and raises the range errors of
 * the numeric conversions.
 */
#include <quillmarshal/convert/Scalars.h>

#include <charconv>
#include <limits>

namespace quillmarshal::detail {

namespace {

template <typename Number>
std::string ShortestText(Number value) {
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room
  // here.
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end.ptr);
}

}  // namespace

std::string NumberText(double value) {
  std::string text = ShortestText(value);
  // A double that holds an integer still reads as one that need not: 2.0, not 2.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

void FailIntegerRange(const TreePath& path, std::int64_t min, std::uint64_t max,
                      const std::string& value) {
  path.Fail("expected an integer from " + std::to_string(min) + " to " + std::to_string(max) +
            ", got " + value);
}

void FailFloatRange(const TreePath& path, double value) {
  const std::string limit = ShortestText(std::numeric_limits<float>::max());
  path.Fail("expected a number from -" + limit + " to " + limit + ", got " + NumberText(value));
}

}  // namespace quillmarshal::detail
