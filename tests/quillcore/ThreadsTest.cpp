#include <quillcore/Threads.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillcore
