#pragma once

#include <cstddef>
#include <string>

namespace quillrpc {

// The first thing wrong with a text that should hold one JSON array.
struct JSONTextProblem {
  std::size_t mOffset = 0;  // bytes before the place where it was noticed
  std::string mReason;      // a sentence, e.g. "Invalid value."
};

// Checks that the UTF-8 `text` is one JSON array, strictly as JSON defines it, and that each
// of its numbers fits: an integer in 64 bits (signed or not), any other number in a double.
// False with `problem` set otherwise. Reads the text without recursion, however deep.
bool CheckJSONArrayText(const std::string& text, JSONTextProblem& problem);

// Where `offset` is in `text`, for a message: "line L, column C" (both counted from 1, the
// column in characters) and an excerpt of at most about 40 characters around it.
std::string DescribeJSONTextPlace(const std::string& text, std::size_t offset);

}  // namespace quillrpc
