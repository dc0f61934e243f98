#include <quillmarshal/convert/ConversionError.h>

#include <utility>

namespace quillmarshal {

namespace {

std::string Described(const std::string& path, const std::string& problem) {
  return path.empty() ? problem : path + ": " + problem;
}

}  // namespace

ConversionError::ConversionError(std::string path, std::string problem)
    : std::runtime_error(Described(path, problem)),
      mPath(std::move(path)),
      mProblem(std::move(problem)) {}

// Defined here so that the type's identity lives in the library, and an application's catch
// matches what the library's typed layer throws.
ConversionError::~ConversionError() = default;

}  // namespace quillmarshal
