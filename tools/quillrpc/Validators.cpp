/*
 * Checks an option's raw text for CLI11, where returning an empty string accepts the value.
 */
#include "Validators.h"

#include <string>

namespace quillrpc {

CLI::Validator NotNegative() {
  return CLI::Validator(
      [](const std::string& text) {
        // Skips leading blanks, so " -1" is refused too.
        const std::size_t first = text.find_first_not_of(" \t");
        return first != std::string::npos && text[first] == '-'
                   ? "Value " + text + " is negative; a count cannot be"
                   : std::string();
      },
      "N >= 0");
}

}  // namespace quillrpc
