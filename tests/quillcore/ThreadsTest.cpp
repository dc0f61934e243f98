#include <quillcore/Threads.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace quillcore {
namespace {

TEST(ThreadsTest, IdsComeFromTheKernel) {
  EXPECT_EQ(GetCurrentProcessID(), static_cast<std::uint32_t>(getpid()));
  // The main thread's kernel id is the process id.
  EXPECT_EQ(GetCurrentThreadID(), GetCurrentProcessID());
  std::uint32_t otherThread = 0;
  std::uint32_t otherProcess = 0;
  std::thread([&] {
    otherThread = GetCurrentThreadID();
    otherProcess = GetCurrentProcessID();
  }).join();
  EXPECT_NE(otherThread, 0u);
  EXPECT_NE(otherThread, GetCurrentThreadID());
  EXPECT_EQ(otherProcess, GetCurrentProcessID());
}

// The id is kept per thread; a forked child must not report its parent's.
TEST(ThreadsTest, ForkedChildReportsItsOwnThreadID) {
  const std::uint32_t parent = GetCurrentThreadID();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ownID = GetCurrentThreadID() == static_cast<std::uint32_t>(gettid()) &&
                       GetCurrentThreadID() != parent;
    _exit(ownID ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillcore
