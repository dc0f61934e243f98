#include <quillcore/Threads.h>

#include <pthread.h>
#include <unistd.h>

namespace quillcore {

namespace {

// The calling thread's id, asked of the kernel once per thread: it is read for every log
// entry and every trace line. 0 until then.
thread_local std::uint32_t sThreadID = 0;

// In the child of a fork only the forking thread lives on, under a new id.
void ForgetThreadID() { sThreadID = 0; }

const int sForgetAfterFork = pthread_atfork(nullptr, nullptr, ForgetThreadID);

}  // namespace

std::uint32_t GetCurrentThreadID() {
  if (sThreadID == 0) sThreadID = static_cast<std::uint32_t>(::gettid());
  return sThreadID;
}

std::uint32_t GetCurrentProcessID() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace quillcore
