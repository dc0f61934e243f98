#include <quilltransport/Warnings.h>

#include <quillcore/Trace.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

using quilltransport::Warn;
using quilltransport::WarningCount;
using quilltransport::WarningKind;

// Captures every traced line for the test's lifetime.
class WarningsTest : public ::testing::Test {
 protected:
  WarningsTest() {
    quillcore::SetTraceSink([this](const quillcore::UTF8String& line) {
      const std::lock_guard<std::mutex> lock(mMutex);
      mLines.push_back(line);
    });
  }
  ~WarningsTest() override {
    quillcore::SetTraceSink({});
    quillcore::SetTraceChannel(quillcore::kWarningChannel, true);
  }

  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
  }

  std::mutex mMutex;
  std::vector<std::string> mLines;  // guarded by mMutex
};

// The channel is on from the start; a warning is one line naming kind, place and reason, and
// is counted whether or not it is written.
TEST_F(WarningsTest, OnByDefaultOneLineAndCountedEvenWhenOff) {
  EXPECT_TRUE(quillcore::TraceEnabled(quillcore::kWarningChannel, 0, false));
  const std::uint64_t before = WarningCount(WarningKind::kSessionCap);
  Warn(WarningKind::kSessionCap, "tcp:127.0.0.1:4000", "4096 sessions open: closed at once");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0],
            "<quillwarning> session-cap: tcp:127.0.0.1:4000: 4096 sessions open: closed at "
            "once\r\n");

  quillcore::SetTraceChannel(quillcore::kWarningChannel, false);
  Warn(WarningKind::kSessionCap, "x", "y");
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_EQ(WarningCount(WarningKind::kSessionCap), before + 2);
}

// A burst is written up to its allowance; the rest is held back and said so by the next line
// written once the allowance has grown again.
TEST_F(WarningsTest, BurstsAreHeldBackAndSaidSo) {
  for (int i = 0; i < 100; ++i) Warn(WarningKind::kBacklogFull, "memory:x session 1", "full");
  const std::size_t written = Lines().size();
  EXPECT_GE(written, 10u);  // the burst allowance, less what the other test took
  EXPECT_LT(written, 100u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Lines().back().find("held back") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    Warn(WarningKind::kBacklogFull, "memory:x session 1", "full");
  }
  EXPECT_NE(Lines().back().find("more warnings held back)"), std::string::npos) << Lines().back();
}

}  // namespace
