#include "RPCLog.h"

#include <quillcore/ClientName.h>
#include <quillcore/DebugDatabase.h>
#include <quillcore/FileSupport.h>
#include <quillcore/StringStreams.h>
#include <quillcore/Threads.h>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <istream>
#include <map>

namespace quillmarshal {

namespace {

constexpr std::size_t kHeadLineBufferSize = 2048;

// The switches. Written once by ReadSwitchesOnce (sPidInFileName before sEnabled), read
// without a lock by every entry.
std::atomic<bool> sEnabled(false);
std::atomic<bool> sPidInFileName(false);

// Set once the switches were read; sInitMutex makes concurrent first callers wait.
std::atomic<bool> sSwitchesRead(false);
boost::mutex sInitMutex;

// The open log files by file key, each an append-only descriptor.
//
// Lifetime: the first entry creates it; the files stay open until the process ends (or the
// library is unloaded). Locks: mMutex guards mFiles and every write to a file, from the
// lookup of the key to the last byte of the entry. It is the innermost lock: while it is
// held only the core library and the system are called.
struct LogFiles {
  boost::mutex mMutex;
  std::map<WString, int> mFiles;  // guarded by mMutex

  LogFiles() = default;
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;
  ~LogFiles() { CloseAll(); }

  void CloseAll() {
    for (const auto& file : mFiles) ::close(file.second);
    mFiles.clear();
  }
};

LogFiles& TheLogFiles() {
  static LogFiles sLogFiles;
  return sLogFiles;
}

// Only the exact word true switches on: a failed read, other text and anything after the
// word (trailing blanks included) mean off.
bool ReadSwitch(const char* key) {
  quillcore::oUTF8StringStream defaultText;
  defaultText << false;
  const quillcore::UTF8String text =
      quillcore::DebugDatabase::Instance().GetEntry(key, defaultText.str());
  quillcore::iUTF8StringStream in(text);
  in.unsetf(std::ios_base::skipws);
  bool value = false;
  in >> value;
  return !in.fail() && in.peek() == std::char_traits<char>::eof() && value;
}

void ReadSwitchesOnce() {
  if (sSwitchesRead.load(std::memory_order_acquire)) return;
  boost::lock_guard<boost::mutex> lock(sInitMutex);
  if (sSwitchesRead.load(std::memory_order_relaxed)) return;
  if (ReadSwitch("QuillMarshalRPCLogging")) {
    sPidInFileName.store(ReadSwitch("QuillMarshalRPCLoggingPidFilename"),
                         std::memory_order_relaxed);
    sEnabled.store(true, std::memory_order_release);
  }
  sSwitchesRead.store(true, std::memory_order_release);
}

bool Enabled() { return sEnabled.load(std::memory_order_acquire); }

// The key of the file of a server or client named `name`, once the switches were read.
WString FileKey(const WString& name) {
  WString key = quillcore::GetClientName();
  key += u'.';
  if (sPidInFileName.load(std::memory_order_relaxed)) {
    key += quillcore::NumberToString(quillcore::GetCurrentProcessID());
    key += u'.';
  }
  key += name;
  return key;
}

// "tarnel.rpc.<file key>.log" in the temporary directory: the only place that names a file.
std::string FilePathOf(const WString& key) {
  return quillcore::File(quillcore::Dir::TempDir(), u"tarnel.rpc." + key + u".log")
      .FullPathMultiByte();
}

// Opens the file for appending, refusing anything but a regular file of this user with a
// single link: the log holds all traffic and lives in a shared directory. O_NONBLOCK keeps
// a planted FIFO from blocking the open; it has no effect on a regular file. -1 on failure.
int OpenLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      status.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  if ((status.st_mode & 077) != 0) ::fchmod(fd, 0600);  // made by other means, with a wider mode
  return fd;
}

// The descriptor for `key`, opened on first use. -1 when the file cannot be opened; nothing
// is stored then, so the next entry tries again. Called with the log mutex held.
int FindOrOpen(LogFiles& logFiles, const WString& key) {
  const auto found = logFiles.mFiles.find(key);
  if (found != logFiles.mFiles.end()) return found->second;
  const int fd = OpenLogFile(FilePathOf(key));
  if (fd >= 0) logFiles.mFiles.emplace(key, fd);
  return fd;
}

// "[pid:tid] MM/DD/YYYY hh:mm:ss.mmm " in local time, into `buffer`; returns its length.
int FormatLinePrefix(char (&buffer)[80]) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  if (::localtime_r(&now.tv_sec, &local) == nullptr) local = tm();
  const int length =
      std::snprintf(buffer, sizeof(buffer), "[%lld:%llx] %02d/%02d/%04d %02d:%02d:%02d.%03d ",
                    static_cast<long long>(quillcore::GetCurrentProcessID()),
                    static_cast<unsigned long long>(quillcore::GetCurrentThreadID()),
                    local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour,
                    local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  return length < 0 ? 0 : length;
}

// Writes every byte of the pieces unless the system fails; a short write continues.
void WriteAll(int fd, struct iovec* pieces, int count) {
  while (count > 0) {
    const ssize_t written = ::writev(fd, pieces, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::size_t left = static_cast<std::size_t>(written);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
}

// One finished head line, at most kHeadLineBufferSize bytes.
struct HeadLine {
  char mBytes[kHeadLineBufferSize];
  std::size_t mLength = 0;
};

// Takes the result of snprintf into head.mBytes. A line that did not fit is cut to the
// buffer's size less one, its last byte replaced by the line end. False when formatting
// failed.
bool FinishHeadLine(HeadLine& head, int length) {
  if (length < 0) return false;
  if (static_cast<std::size_t>(length) < sizeof(head.mBytes)) {
    head.mLength = static_cast<std::size_t>(length);
  } else {
    head.mLength = sizeof(head.mBytes) - 1;
    head.mBytes[head.mLength - 1] = '\n';
  }
  return true;
}

// Appends one entry: line prefix, head line, `body` and `tail`, as one write.
void WriteEntry(const WString& name, const HeadLine& head, const quillcore::UTF8String& body,
                const char* tail) {
  const WString key = FileKey(name);
  LogFiles& logFiles = TheLogFiles();
  boost::lock_guard<boost::mutex> lock(logFiles.mMutex);
  const int fd = FindOrOpen(logFiles, key);
  if (fd < 0) return;
  char prefix[80];
  const int prefixLength = FormatLinePrefix(prefix);
  struct iovec pieces[] = {
      {prefix, static_cast<std::size_t>(prefixLength)},
      {const_cast<char*>(head.mBytes), head.mLength},
      {const_cast<char*>(body.data()), body.size()},
      {const_cast<char*>(tail), std::char_traits<char>::length(tail)},
  };
  WriteAll(fd, pieces, 4);
}

long long SessionID(const boost::shared_ptr<quilltransport::Session>& session) {
  return session ? static_cast<long long>(session->GetSessionID()) : 0;
}

std::string SessionSpec(const boost::shared_ptr<quilltransport::Session>& session) {
  return session ? session->GetSpec() : std::string();
}

void LogMessage(const char* event, const WString& name, std::int64_t owner,
                const boost::shared_ptr<quilltransport::Session>& session, std::int64_t messageID,
                const WString& text) {
  HeadLine head;
  if (!FinishHeadLine(
          head, std::snprintf(head.mBytes, sizeof(head.mBytes), "%s: %llx sessid=%lld msgid=%lld\n",
                              event, static_cast<unsigned long long>(owner), SessionID(session),
                              static_cast<long long>(messageID)))) {
    return;
  }
  WriteEntry(name, head, quillcore::UTF16to8(text), "\n\n");
}

void LogSession(const char* event, const WString& name, std::int64_t owner,
                const boost::shared_ptr<quilltransport::Session>& session) {
  HeadLine head;
  if (!FinishHeadLine(head, std::snprintf(head.mBytes, sizeof(head.mBytes),
                                          "%s: %llx sessid=%lld, spec=\"%s\"\n", event,
                                          static_cast<unsigned long long>(owner),
                                          SessionID(session), SessionSpec(session).c_str()))) {
    return;
  }
  WriteEntry(name, head, quillcore::UTF8String(), "\n");
}

}  // namespace

bool RPCLog::IsOn() { return Enabled(); }

void RPCLog::LogRequest(const WString& name, std::int64_t owner,
                        const boost::shared_ptr<quilltransport::Session>& session,
                        std::int64_t messageID, const WString& text) {
  if (!Enabled()) return;
  LogMessage(messageID != 0 ? "request" : "notification", name, owner, session, messageID, text);
}

void RPCLog::LogResponse(const WString& name, std::int64_t owner,
                         const boost::shared_ptr<quilltransport::Session>& session,
                         std::int64_t messageID, const WString& text) {
  if (!Enabled()) return;
  LogMessage("response", name, owner, session, messageID, text);
}

void RPCLog::LogPush(const WString& name, std::int64_t owner,
                     const boost::shared_ptr<quilltransport::Session>& session,
                     std::int64_t messageID, const WString& text) {
  if (!Enabled()) return;
  LogMessage("push", name, owner, session, messageID, text);
}

void RPCLog::LogServerStart(const WString& name, std::int64_t owner, const std::string& spec) {
  ReadSwitchesOnce();
  if (!Enabled()) return;
  HeadLine head;
  if (!FinishHeadLine(head, std::snprintf(head.mBytes, sizeof(head.mBytes),
                                          "%s: %llx spec=\"%s\"\n", "server-start",
                                          static_cast<unsigned long long>(owner), spec.c_str()))) {
    return;
  }
  WriteEntry(name, head, quillcore::UTF8String(), "\n");
}

void RPCLog::LogServerStop(const WString& name, std::int64_t owner, std::int64_t sessionCount) {
  if (!Enabled()) return;
  HeadLine head;
  if (!FinishHeadLine(head,
                      std::snprintf(head.mBytes, sizeof(head.mBytes), "%s: %llx sesscount=%lld\n",
                                    "server-stop", static_cast<unsigned long long>(owner),
                                    static_cast<long long>(sessionCount)))) {
    return;
  }
  WriteEntry(name, head, quillcore::UTF8String(), "\n");
}

void RPCLog::LogServerSessionStart(const WString& name, std::int64_t owner,
                                   const boost::shared_ptr<quilltransport::Session>& session) {
  if (!Enabled()) return;
  LogSession("server-sess-start", name, owner, session);
}

void RPCLog::LogServerSessionStop(const WString& name, std::int64_t owner,
                                  const boost::shared_ptr<quilltransport::Session>& session) {
  if (!Enabled()) return;
  LogSession("server-sess-stop", name, owner, session);
}

void RPCLog::LogClientSessionStart(const WString& name, std::int64_t owner,
                                   const boost::shared_ptr<quilltransport::Session>& session) {
  ReadSwitchesOnce();
  if (!Enabled()) return;
  LogSession("client-sess-start", name, owner, session);
}

void RPCLog::LogClientSessionStop(const WString& name, std::int64_t owner,
                                  const boost::shared_ptr<quilltransport::Session>& session) {
  if (!Enabled()) return;
  LogSession("client-sess-stop", name, owner, session);
}

std::string RPCLog::FilePath(const WString& name) {
  ReadSwitchesOnce();
  return FilePathOf(FileKey(name));
}

void RPCLog::ResetForTesting() {
  {
    LogFiles& logFiles = TheLogFiles();
    boost::lock_guard<boost::mutex> lock(logFiles.mMutex);
    logFiles.CloseAll();
  }
  boost::lock_guard<boost::mutex> lock(sInitMutex);
  sEnabled.store(false);
  sPidInFileName.store(false);
  sSwitchesRead.store(false);
}

}  // namespace quillmarshal
