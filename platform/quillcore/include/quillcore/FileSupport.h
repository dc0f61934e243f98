#pragma once

#include <quillcore/Export.h>
#include <quillcore/WString.h>

#include <string>

namespace quillcore {

/// A directory, held as a narrow (UTF-8) path.
class QUILLCORE_EXPORT Dir {
 public:
  explicit Dir(const std::string& path);

  /// TMPDIR when it is set and not empty, else /tmp.
  static Dir TempDir();

  const std::string& GetPath() const { return mPath; }

 private:
  std::string mPath;
};

/// A file named inside a directory.
class QUILLCORE_EXPORT File {
 public:
  File(const Dir& dir, const WString& name);

  /// The full path in UTF-8, ready for open() or fopen().
  std::string FullPathMultiByte() const;

 private:
  std::string mDir;
  WString mName;
};

}  // namespace quillcore
