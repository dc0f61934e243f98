/*
 * Builds UTF-8 paths by joining text, without checking that anything exists.
 */
#include <quillcore/FileSupport.h>

#include <cstdlib>

namespace quillcore {

Dir::Dir(const std::string& path) : mPath(path) {}

Dir Dir::TempDir() {
  const char* tmpDir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read only
  if (tmpDir != nullptr && *tmpDir != '\0') return Dir(tmpDir);
  return Dir("/tmp");
}

File::File(const Dir& dir, const WString& name) : mDir(dir.GetPath()), mName(name) {}

std::string File::FullPathMultiByte() const {
  std::string path = mDir;
  // "/tmp" and "/tmp/" both lead to "/tmp/x"; an empty directory adds no slash, leaving the name
  // relative.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += UTF16to8(mName);
  return path;
}

}  // namespace quillcore
