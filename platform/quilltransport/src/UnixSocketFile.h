#pragma once

#include <sys/types.h>

#include <string>

namespace quilltransport {

// Makes `path` free for a new unix: socket: nothing there is fine; a socket file that nobody
// accepts on (a previous server died without removing it) is removed; a live socket or any
// other kind of file is left alone and refused. Throws TransportFailure
// "cannot listen on <spec>: <reason>" ("Address already in use", "File exists", ...).
void ClearStaleSocketFile(const std::string& spec, const std::string& path);

// The socket file a listening unix: socket was bound to, remembered by its inode so that the
// server removes only its own file, not one that replaced it meanwhile.
//
// Threads: one at a time.
class UnixSocketFile {
 public:
  // Call right after binding. Throws TransportFailure when the file cannot be made 0600.
  UnixSocketFile(const std::string& spec, const std::string& path);

  UnixSocketFile(const UnixSocketFile&) = delete;
  UnixSocketFile& operator=(const UnixSocketFile&) = delete;

  // Removes the file if it is still the one bound. Later calls do nothing.
  void Remove();

 private:
  const std::string mPath;
  dev_t mDevice;
  ino_t mInode;
  bool mRemoved;
};

}  // namespace quilltransport
