/*
 * Clears the way for a unix: listener and later takes its socket file away again. Whether an
 * existing socket file is stale is found out by connecting to it. ClearStaleSocketFile belongs
 * before the bind and the UnixSocketFile constructor after it, so that the device and inode
 * recorded are those of the new file.
 */
#include "UnixSocketFile.h"

#include "SystemErrors.h"

#include <quilltransport/TransportFailure.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilltransport {

namespace {

[[noreturn]] void Refuse(const std::string& spec, int errorNumber) {
  throw TransportFailure("cannot listen on " + spec + ": " + SystemErrorText(errorNumber));
}

// 0 when something accepts connections on `path`, else the errno of the attempt. Does not
// block, also when the listener's backlog is full (that counts as live: EAGAIN).
int ProbeSocketFile(const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path; the zeroed address then supplies the terminating NUL.
  std::memcpy(address.sun_path, path.data(), path.size());
  const int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved before close, which may change errno.
  const int error = result == 0 ? 0 : errno;
  ::close(probe);
  return error;
}

}  // namespace

void ClearStaleSocketFile(const std::string& spec, const std::string& path) {
  struct stat status{};
  // lstat does not follow a symbolic link, so a link is refused as "File exists" even when it
  // points to a socket.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    Refuse(spec, errno);
  }
  if (!S_ISSOCK(status.st_mode)) Refuse(spec, EEXIST);
  const int probe = ProbeSocketFile(path);
  // The file vanished after the lstat, so the path is free.
  if (probe == ENOENT) return;
  if (probe != ECONNREFUSED) Refuse(spec, (probe == 0 || probe == EAGAIN) ? EADDRINUSE : probe);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Refuse(spec, errno);
}

UnixSocketFile::UnixSocketFile(const std::string& spec, const std::string& path)
    : mPath(path), mDevice(0), mInode(0), mRemoved(false) {
  struct stat status{};
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::lstat(path.c_str(), &status) != 0) {
    // Kept for the message, since unlink may change errno. The file is removed here because a
    // constructor that throws leaves no object on which Remove could be called.
    const int error = errno;
    ::unlink(path.c_str());
    Refuse(spec, error);
  }
  mDevice = status.st_dev;
  mInode = status.st_ino;
}

void UnixSocketFile::Remove() {
  if (mRemoved) return;
  mRemoved = true;
  struct stat status{};
  if (::lstat(mPath.c_str(), &status) != 0) return;
  if (status.st_dev == mDevice && status.st_ino == mInode) ::unlink(mPath.c_str());
}

}  // namespace quilltransport
