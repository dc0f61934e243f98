#pragma once

#include <quillcore/Export.h>
#include <quillcore/WString.h>

#include <stdexcept>
#include <string>

namespace quillcore {

/// The error raised by ThrowError; what() is the message text.
class QUILLCORE_EXPORT Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
};

enum ErrorLevel : int { kErrorLevelError = 0, kErrorLevelWarning = 1, kErrorLevelInfo = 2 };

/// A value substituted into a message text; default-constructed it substitutes nothing.
class QUILLCORE_EXPORT ReplacementValue {
 public:
  ReplacementValue() = default;
  explicit ReplacementValue(const UTF8String& text) : mText(text), mIsSet(true) {}

  const UTF8String& GetText() const { return mText; }
  bool IsSet() const { return mIsSet; }

 private:
  UTF8String mText;
  bool mIsSet = false;
};

/// Reports a broken precondition: traces the expression, the source path and the line on
/// stderr. True asks the caller to break into the debugger, which happens only when the
/// DebugDatabase entry QUILL_BREAK_ON_CONTRACT (normally the environment variable) is "true".
QUILLCORE_EXPORT bool BreakAfterContractDialog(const char* expression, const char* sourcePath,
                                               int line);

/// True when a debugger (a tracer process) is attached.
QUILLCORE_EXPORT bool IsDebuggerAttached();

/// Stops in the attached debugger (SIGTRAP).
QUILLCORE_EXPORT void DebugBreak();

/// Raises quillcore::Error with `message`; never returns. The numbers identify the error's
/// origin and are kept in the text only for tracing; the replacement values fill "^1" to "^4"
/// in the message.
[[noreturn]] QUILLCORE_EXPORT void ThrowError(ErrorLevel level, const char* message, int code,
                                              int subcode, bool isContract,
                                              const ReplacementValue& value1,
                                              const ReplacementValue& value2,
                                              const ReplacementValue& value3,
                                              const ReplacementValue& value4);

}  // namespace quillcore
