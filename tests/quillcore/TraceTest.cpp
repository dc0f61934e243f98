/*
 * Checks the trace settings and the path of a line: channels come on through QUILL_TRACE or
 * SetTraceChannel, TraceEnabled answers for them, and Trace hands each line to the sink, or to
 * stderr when none is set. The settings are shared by the whole process, so a test has to leave
 * them as the next one expects.
 */
#include <quillcore/Trace.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillcore {
namespace {

// The channel list is read from the environment on first use, so it is set before main.
const bool kTraceEnvironmentSet = [] {
  // The doubled comma gives an empty entry, which must not switch on a channel with an empty name.
  // The last argument overwrites a value inherited from the outside.
  setenv("QUILL_TRACE", "alpha,,beta", 1);
  return true;
}();

// Restores stderr as the sink and switches off what a test switched on.
class TraceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetTraceSink(boost::function<void(const UTF8String&)>());
    // "alpha" and "beta" are left out on purpose: they come from the environment, which is read
    // only once, so switching them off here would break later tests.
    for (const char* channel : {"gamma", "*", "delta"}) SetTraceChannel(channel, false);
  }
};

TEST_F(TraceTest, EnvironmentSwitchesOnTheListedChannels) {
  ASSERT_TRUE(kTraceEnvironmentSet);
  EXPECT_TRUE(TraceEnabled("alpha", 0, true));
  EXPECT_TRUE(TraceEnabled("beta", 5, false));
  EXPECT_FALSE(TraceEnabled("gamma", 0, true));
  EXPECT_FALSE(TraceEnabled("", 0, true));
  EXPECT_FALSE(TraceEnabled("alph", 0, true));
}

TEST_F(TraceTest, ChannelsSwitchProgrammatically) {
  SetTraceChannel("gamma", true);
  EXPECT_TRUE(TraceEnabled("gamma", 0, true));
  EXPECT_TRUE(TraceEnabled("gamma", 3, false));
  SetTraceChannel("gamma", false);
  EXPECT_FALSE(TraceEnabled("gamma", 0, true));
  SetTraceChannel("alpha", false);
  EXPECT_FALSE(TraceEnabled("alpha", 0, true));
  // Put back on because the environment test expects it, whichever order the tests run in.
  SetTraceChannel("alpha", true);
  EXPECT_TRUE(TraceEnabled("alpha", 0, true));
}

TEST_F(TraceTest, WildcardCountsOnlyWhenAskedFor) {
  SetTraceChannel("*", true);
  EXPECT_TRUE(TraceEnabled("delta", 0, true));
  // With false as the last argument only the channel's own name counts, not "*".
  EXPECT_FALSE(TraceEnabled("delta", 0, false));
  SetTraceChannel("*", false);
  EXPECT_FALSE(TraceEnabled("delta", 0, true));
}

TEST_F(TraceTest, ChangeCountChangesOnEverySettingsChange) {
  int seen = TraceChangeCount();
  // Moves seen forward after each check, so every step is compared with the count just before it.
  // Only a difference is required, not a direction or a step size.
  const auto expectChanged = [&seen](const char* what) {
    const int now = TraceChangeCount();
    EXPECT_NE(now, seen) << what;
    seen = now;
  };
  SetTraceChannel("gamma", true);
  expectChanged("channel on");
  SetTraceChannel("gamma", true);
  expectChanged("same channel on again");
  SetTraceChannel("gamma", false);
  expectChanged("channel off");
  SetTraceSink([](const UTF8String&) {});
  expectChanged("sink set");
  SetTraceSink(boost::function<void(const UTF8String&)>());
  expectChanged("sink cleared");
  // Asking about a channel and writing a line are not settings changes, so the count has to stay
  // put.
  TraceEnabled("gamma", 0, true);
  ::testing::internal::CaptureStderr();
  Trace("unchanged\n");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(TraceChangeCount(), seen);
}

TEST_F(TraceTest, LinesGoToTheSinkAsGiven) {
  std::vector<UTF8String> lines;
  // The sink refers to a local vector, so nothing may be traced between the end of this test and
  // TearDown, which clears the sink.
  SetTraceSink([&lines](const UTF8String& line) { lines.push_back(line); });
  Trace("<1> <quillmarshal> <0> SendError: Bad\r\n");
  Trace("");
  Trace("no line end");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "<1> <quillmarshal> <0> SendError: Bad\r\n");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "no line end");
}

TEST_F(TraceTest, LinesGoToStderrWithoutSink) {
  ::testing::internal::CaptureStderr();
  Trace("to stderr\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
}

TEST_F(TraceTest, SinkMayChangeTheSettings) {
  int calls = 0;
  // The sink calls back into the trace settings while Trace is still running; a plain mutex held
  // across the sink call would hang here.
  SetTraceSink([&calls](const UTF8String&) {
    ++calls;
    SetTraceChannel("delta", true);
    EXPECT_TRUE(TraceEnabled("delta", 0, false));
  });
  Trace("line\n");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillcore
