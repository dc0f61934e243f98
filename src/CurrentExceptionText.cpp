/*
 * Rethrows the exception being handled so that the catch clauses can sort it by type.
 */
#include "CurrentExceptionText.h"

#include <exception>

namespace quillmarshal {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

}  // namespace quillmarshal
