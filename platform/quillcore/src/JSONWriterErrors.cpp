/*
 * Raises the JSON writer's failures: nesting as a standard length_error, the others through
 * ThrowError at error level, with the detail as the first replacement value and the remaining
 * three left empty.
 */
#include "JSONWriterErrors.h"

#include <quillcore/Contract.h>

#include <stdexcept>

namespace quillcore::json_writer {

void ThrowTooDeep() {
  throw std::length_error("GetJSONString: the tree is nested deeper than " +
                          std::to_string(kMaxWriteDepth) + " levels (does it contain itself?)");
}

void ThrowWriterError(int subcode, const char* message, const std::string& detail) {
  ThrowError(kErrorLevelError, message, kWriterErrorCode, subcode, false, ReplacementValue(detail),
             ReplacementValue(), ReplacementValue(), ReplacementValue());
}

}  // namespace quillcore::json_writer
