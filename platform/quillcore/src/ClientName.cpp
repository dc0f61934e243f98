#include <quillcore/ClientName.h>

#include <boost/optional.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillcore {

namespace {

boost::mutex sClientNameMutex;
boost::optional<WString> sClientName;  // guarded by sClientNameMutex; set by SetClientName

// The file name of the running program, from /proc/self/exe; the short invocation name when
// the link cannot be read.
WString ProgramName() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", &path[0], path.size());
  if (length > 0 && static_cast<std::size_t>(length) < path.size()) {
    path.resize(static_cast<std::size_t>(length));
  } else {
    path = program_invocation_short_name;
  }
  const std::string::size_type slash = path.rfind('/');
  if (slash != std::string::npos) path.erase(0, slash + 1);
  WString name;
  if (!UTF8to16(path, name)) name = AsciiToUTF16(path);
  return name;
}

}  // namespace

WString GetClientName() {
  {
    boost::lock_guard<boost::mutex> lock(sClientNameMutex);
    if (sClientName) return *sClientName;
  }
  static const WString sProgramName = ProgramName();
  return sProgramName;
}

void SetClientName(const WString& name) {
  boost::lock_guard<boost::mutex> lock(sClientNameMutex);
  sClientName = name;
}

}  // namespace quillcore
