// What the JSON writer refuses to write, and how it says so. Threads: any; each error is
// thrown on the writing thread.
#pragma once

#include <string>

namespace quillcore::json_writer {

// Nesting deeper than this is refused (std::length_error) rather than risking the thread's
// stack; a tree that deep, or a structure that contains itself, is a caller's fault. Every
// tree the reader builds (at most 512 levels) is written.
constexpr int kMaxWriteDepth = 1024;

// Throws the std::length_error for a tree nested deeper than kMaxWriteDepth.
[[noreturn]] void ThrowTooDeep();

// The origin numbers of the writer's errors, kept in their trace lines only.
constexpr int kWriterErrorCode = 201;
constexpr int kUnwritableKindSubcode = 1;
constexpr int kNotUTF8Subcode = 2;
constexpr int kNullTextSubcode = 3;

// Throws the error of `subcode` through ThrowError, with `detail` for the message's ^1.
[[noreturn]] void ThrowWriterError(int subcode, const char* message, const std::string& detail);

}  // namespace quillcore::json_writer
