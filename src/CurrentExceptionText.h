#pragma once

#include <string>

namespace quillmarshal {

// The what() of the exception being handled, or "an exception that is no std::exception".
// Call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace quillmarshal
