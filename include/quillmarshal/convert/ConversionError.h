#pragma once

#include <quillmarshal/Export.h>

#include <stdexcept>
#include <string>

namespace quillmarshal {

/// A value that does not convert between a value tree and a C++ type: where, and what is wrong.
///
///   GetPath()    the place of the offending node, e.g. "params[1].size"; empty at the root
///   GetProblem() e.g. "expected an unsigned integer, got a string"
///   what()       "params[1].size: expected an unsigned integer, got a string", or just the
///                problem when the path is empty
///
/// Texts are UTF-8. Owns: its texts. Threads: a value; any thread.
class QUILLMARSHAL_EXPORT ConversionError : public std::runtime_error {
 public:
  ConversionError(std::string path, std::string problem);
  ~ConversionError() override;

  ConversionError(const ConversionError&) = default;
  ConversionError& operator=(const ConversionError&) = default;

  const std::string& GetPath() const { return mPath; }
  const std::string& GetProblem() const { return mProblem; }

 private:
  std::string mPath;
  std::string mProblem;
};

}  // namespace quillmarshal
