#pragma once

#include <quillmarshal/ValueTree.h>

#include <quilltransport/Session.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace quillmarshal {

// The optional per-process log of all RPC traffic, in the temporary directory. Off unless
// the debug database's "QuillMarshalRPCLogging" reads as the word true when the first
// server or client starts; the switches are read once per process. Every failure is silent.
//
// Files: "tarnel.rpc.<client name>.[<process id>.]<owner name>.log" in the temporary
// directory, created with mode 0600 and never through a symbolic link; a name that is not
// a regular file of this user with one link is not written. A file that cannot be opened
// drops the entry, and the next entry tries again. Each entry is one append. An entry
// without a session prints sessid=0 and spec="". A head line longer than 2048 bytes is cut
// to 2047 bytes, the last of them its line end.
//
// Threads: every operation from any thread. While logging is off an operation costs one
// atomic load. Locks: one process-wide log mutex from the file lookup to the flush of an
// entry; it is the innermost lock of the library.
class RPCLog {
 public:
  // True while logging is on (one atomic load): a caller whose text costs a copy looks first.
  static bool IsOn();

  // "request" (id not 0) or "notification" (id 0).
  static void LogRequest(const WString& name, std::int64_t owner,
                         const boost::shared_ptr<quilltransport::Session>& session,
                         std::int64_t messageID, const WString& text);
  static void LogResponse(const WString& name, std::int64_t owner,
                          const boost::shared_ptr<quilltransport::Session>& session,
                          std::int64_t messageID, const WString& text);
  static void LogPush(const WString& name, std::int64_t owner,
                      const boost::shared_ptr<quilltransport::Session>& session,
                      std::int64_t messageID, const WString& text);

  // Reads the switches first, once per process.
  static void LogServerStart(const WString& name, std::int64_t owner, const std::string& spec);
  static void LogServerStop(const WString& name, std::int64_t owner, std::int64_t sessionCount);
  static void LogServerSessionStart(const WString& name, std::int64_t owner,
                                    const boost::shared_ptr<quilltransport::Session>& session);
  static void LogServerSessionStop(const WString& name, std::int64_t owner,
                                   const boost::shared_ptr<quilltransport::Session>& session);
  // Reads the switches first, once per process.
  static void LogClientSessionStart(const WString& name, std::int64_t owner,
                                    const boost::shared_ptr<quilltransport::Session>& session);
  static void LogClientSessionStop(const WString& name, std::int64_t owner,
                                   const boost::shared_ptr<quilltransport::Session>& session);

  // The file that the entries of a server or client named `name` go to in this process (it
  // may not exist yet). Reads the switches first, once per process.
  static std::string FilePath(const WString& name);

  // For tests only: closes the open log files and forgets the switches, so that the next
  // LogServerStart or LogClientSessionStart reads them again. No other thread may log
  // meanwhile.
  static void ResetForTesting();
};

}  // namespace quillmarshal
