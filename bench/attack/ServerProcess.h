#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace quillattack {

// Limits set in the server's process before it runs; 0 leaves the inherited one.
struct ServerLimits {
  std::size_t mAddressSpaceBytes = 0;  // RLIMIT_AS: keeps a runaway server off the machine
  std::size_t mDescriptors = 0;        // RLIMIT_NOFILE
};

// `quillrpc serve` as a child process, with its output in a log file, and what /proc says of
// it. Owns: the child; the destructor stops it (SIGTERM, then SIGKILL) and reaps it.
// Threads: Start, Stop and the destructor from one thread; the readings from any.
// Failures: Start throws std::runtime_error when the server does not start listening.
class ServerProcess {
 public:
  ServerProcess(std::string quillrpc, std::string logPath);
  ~ServerProcess();

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs `quillrpc serve --listen spec` and waits until it says where it listens; the spec it
  // prints (with the port bound for tcp:...:0) is then Spec().
  void Start(const std::string& spec, const ServerLimits& limits);
  const std::string& Spec() const { return mSpec; }
  pid_t Pid() const { return mPid; }

  // False once the process has exited; `status` then describes how.
  bool Alive(std::string* status = nullptr);
  // From /proc/PID/status, in KiB: VmRSS now and VmHWM (the peak); 0 when unreadable.
  std::size_t ResidentKiB() const;
  std::size_t PeakResidentKiB() const;
  // Entries of /proc/PID/fd; 0 when unreadable.
  std::size_t Descriptors() const;
  // Lines the server wrote other than its own start and stop lines (warnings and the like).
  std::size_t LogLines() const;

  void Stop();

 private:
  std::size_t StatusField(const char* name) const;

  const std::string mQuillrpc;
  const std::string mLogPath;
  std::string mSpec;
  pid_t mPid = -1;
  std::string mExit;
};

}  // namespace quillattack
