/*
 * Checks what RPCLog puts on disk: when logging switches on, how files are named, the exact bytes
 * of each entry, file permissions, and what happens when the log path is missing or already taken.
 * A typical test enables logging, logs through the static functions and compares the file after
 * the line prefixes are stripped. RPCLog keeps its state between calls, so loops that need the
 * switches read again call ResetForTesting first. TMPDIR, in contrast, may change while logging is
 * on, and Enable and several tests rely on that.
 */
#include "RPCLog.h"

#include "support/LinePrefix.h"
#include "support/RPCLogFixture.h"
#include "support/ScopedEnvironment.h"
#include "support/TestTransport.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>

namespace quillmarshal {
namespace {

using quilltest::LinePrefix;
using quilltest::MatchLinePrefix;
using quilltest::RPCLogFixture;
using quilltest::ScopedEnvironment;
using quilltest::TestSession;

class RPCLogTest : public RPCLogFixture {
 protected:
  // The base setup comes first. Session id 42 and this spec reappear literally in the expected
  // texts.
  void SetUp() override {
    RPCLogFixture::SetUp();
    mSession = boost::make_shared<TestSession>(42);
    mSession->SetSpec("unix:/tmp/peer");
  }

  // Gives the head line "request: 1234abcd sessid=42 msgid=7", which many expectations spell out;
  // changing a value here means changing them too.
  void LogOneRequest(const WString& text = u"{\"id\":7}") {
    RPCLog::LogRequest(u"Render", 0x1234abcd, mSession, 7, text);
  }

  boost::shared_ptr<TestSession> mSession;
};

TEST_F(RPCLogTest, OnlyTheExactWordTrueSwitchesLoggingOn) {
  const struct {
    const char* mValue;  // nullptr: unset
    bool mOn;
  } kCases[] = {
      {nullptr, false}, {"1", false},      {"TRUE", false},  {"True", false},
      {"true ", false}, {" true", false},  {"truex", false}, {"false", false},
      {"", false},      {"true\n", false}, {"true", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mValue == nullptr ? "unset" : c.mValue);
    // Forgets the switch value read in the previous case, so the server start below reads the new
    // one.
    RPCLog::ResetForTesting();
    SetSwitches(c.mValue, nullptr);
    RPCLog::LogServerStart(u"Render", 1, "spec");
    LogOneRequest();
    // Both entries have the owner name Render and so share one file.
    EXPECT_EQ(FileNames().size(), c.mOn ? 1u : 0u);
    RPCLog::ResetForTesting();
    // Leaves an empty directory for the next case; removing a file that does not exist is not an
    // error.
    std::filesystem::remove(Path("tarnel.rpc.Host.Render.log"));
  }
}

TEST_F(RPCLogTest, SwitchesAreReadOnceAndOnlyByServerOrClientStart) {
  // The switch is already on here, yet the next two calls must write nothing, because neither of
  // them reads it.
  SetSwitches("true", nullptr);
  LogOneRequest();
  RPCLog::LogServerSessionStart(u"Render", 1, mSession);
  EXPECT_TRUE(FileNames().empty()) << "only a server or client start reads the switches";

  // This call reads the switches, so turning them off afterwards has no effect on the entries that
  // follow.
  RPCLog::LogClientSessionStart(u"Render", 1, mSession);
  SetSwitches("false", nullptr);
  RPCLog::LogServerStart(u"Render", 1, "spec");
  LogOneRequest();
  const std::string text = ReadWithoutPrefixes("tarnel.rpc.Host.Render.log");
  EXPECT_NE(text.find("client-sess-start"), std::string::npos);
  EXPECT_NE(text.find("server-start"), std::string::npos);
  EXPECT_NE(text.find("request"), std::string::npos);

  // The reverse case: once "false" has been read, a later "true" is ignored until the next reset.
  // No file for the owner Off may appear, only the Render file from the first half.
  RPCLog::ResetForTesting();
  SetSwitches("false", nullptr);
  RPCLog::LogServerStart(u"Off", 1, "spec");
  SetSwitches("true", nullptr);
  RPCLog::LogServerStart(u"Off", 1, "spec");
  RPCLog::LogClientSessionStart(u"Off", 1, mSession);
  EXPECT_EQ(FileNames(), std::vector<std::string>{"tarnel.rpc.Host.Render.log"});
}

TEST_F(RPCLogTest, FileNameCarriesClientNameAndProcessIDOnlyWhenBothSwitchesAreOn) {
  const std::string pid = std::to_string(::getpid());
  // The process ID goes between client name and owner name, and only for the exact word "true". An
  // empty client name keeps its place, which leaves two dots in a row.
  const struct {
    const char* mName;
    const char* mMain;
    const char* mPid;
    const char16_t* mClientName;
    std::string mFile;  // empty: nothing written
  } kCases[] = {
      {"MainOnly", "true", nullptr, u"Host", "tarnel.rpc.Host.Render.log"},
      {"PidOff", "true", "false", u"Host", "tarnel.rpc.Host.Render.log"},
      {"PidUpperCase", "true", "TRUE", u"Host", "tarnel.rpc.Host.Render.log"},
      {"Both", "true", "true", u"Host", "tarnel.rpc.Host." + pid + ".Render.log"},
      {"PidWithoutMain", nullptr, "true", u"Host", ""},
      {"EmptyClientName", "true", nullptr, u"", "tarnel.rpc..Render.log"},
      {"EmptyClientNameWithPid", "true", "true", u"", "tarnel.rpc.." + pid + ".Render.log"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    RPCLog::ResetForTesting();
    // Recreated under the same path, so TMPDIR stays valid and the listing shows only files of
    // this case.
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directory(mDir);
    quillcore::SetClientName(c.mClientName);
    SetSwitches(c.mMain, c.mPid);
    RPCLog::LogServerStart(u"Render", 1, "spec");
    EXPECT_EQ(FileNames(),
              c.mFile.empty() ? std::vector<std::string>() : std::vector<std::string>{c.mFile});
  }
}

TEST_F(RPCLogTest, HeadLinesOfEveryEvent) {
  Enable();
  const auto noSession = boost::shared_ptr<quilltransport::Session>();
  RPCLog::LogServerStart(u"Render", 0x1234abcd, "tcp:127.0.0.1:9");
  RPCLog::LogServerSessionStart(u"Render", 0x1234abcd, mSession);
  RPCLog::LogRequest(u"Render", 0x1234abcd, mSession, 7, u"{\"id\":7}");
  // An id of 0 turns the event name into "notification", while the response below keeps its name
  // even with -1.
  RPCLog::LogRequest(u"Render", 0x1234abcd, mSession, 0, u"{\"id\":0}");
  RPCLog::LogResponse(u"Render", 0x1234abcd, mSession, -1, u"{}");
  RPCLog::LogPush(u"Render", 0x1234abcd, mSession, 0, u"{\"push\":1}");
  RPCLog::LogServerSessionStop(u"Render", 0x1234abcd, mSession);
  RPCLog::LogServerStop(u"Render", 0x1234abcd, 3);
  // Owner -1 prints as sixteen f digits, and a null session as sessid=0 with an empty spec.
  RPCLog::LogClientSessionStart(u"Render", -1, noSession);
  // All bits set must print as the signed number -1.
  mSession->SetSessionID(~0ull);
  RPCLog::LogClientSessionStop(u"Render", 0x7f, mSession);
  // Covers the conversion from UTF-16: U+00E9 becomes the two bytes c3 a9, and the surrogate pair
  // for U+1D11E the four bytes f0 9d 84 9e.
  RPCLog::LogResponse(u"Render", 0x7f, noSession, 9, u"\u00e9\U0001d11e");

  EXPECT_EQ(ReadWithoutPrefixes("tarnel.rpc.Host.Render.log"),
            "server-start: 1234abcd spec=\"tcp:127.0.0.1:9\"\n\n"
            "server-sess-start: 1234abcd sessid=42, spec=\"unix:/tmp/peer\"\n\n"
            "request: 1234abcd sessid=42 msgid=7\n{\"id\":7}\n\n"
            "notification: 1234abcd sessid=42 msgid=0\n{\"id\":0}\n\n"
            "response: 1234abcd sessid=42 msgid=-1\n{}\n\n"
            "push: 1234abcd sessid=42 msgid=0\n{\"push\":1}\n\n"
            "server-sess-stop: 1234abcd sessid=42, spec=\"unix:/tmp/peer\"\n\n"
            "server-stop: 1234abcd sesscount=3\n\n"
            "client-sess-start: ffffffffffffffff sessid=0, spec=\"\"\n\n"
            "client-sess-stop: 7f sessid=-1, spec=\"unix:/tmp/peer\"\n\n"
            "response: 7f sessid=0 msgid=9\n\xc3\xa9\xf0\x9d\x84\x9e\n\n");
}

TEST_F(RPCLogTest, LinePrefixNamesProcessWritingThreadAndLocalTime) {
  // Puts the old TZ value back when the test ends.
  ScopedEnvironment timeZone("TZ");
  ::setenv("TZ", "QMT-05:45", 1);  // 5:45 east of UTC, so local time differs from UTC
  ::tzset();
  Enable();
  // The stamps are compared in whole seconds, so the logged time must lie between the two
  // readings, both ends included.
  const std::time_t before = std::time(nullptr);
  LogOneRequest();
  long long threadID = 0;
  // Joined at once, so the entry of this thread is surely the second in the file and threadID can
  // be read without a lock.
  std::thread([&] {
    threadID = ::gettid();
    LogOneRequest();
  }).join();
  const std::time_t after = std::time(nullptr);

  const std::string text = ReadFile("tarnel.rpc.Host.Render.log");
  const std::string entry = "request: 1234abcd sessid=42 msgid=7\n{\"id\":7}\n\n";
  const long long expectedThreads[] = {::gettid(), threadID};
  std::size_t position = 0;
  for (const long long expectedThread : expectedThreads) {
    SCOPED_TRACE(expectedThread);
    LinePrefix prefix;
    const std::size_t prefixLength = MatchLinePrefix(text, position, prefix);
    ASSERT_NE(prefixLength, 0u);
    EXPECT_EQ(prefix.mProcessID, ::getpid());
    EXPECT_EQ(prefix.mThreadID, expectedThread);
    // Undoes the printed form: tm counts months from 0 and years from 1900, so 03/15/2024 becomes
    // month 2 and year 124. mktime takes the fields as local time, so a stamp in UTC would miss
    // the bounds by 5:45 hours. The -1 lets mktime work out daylight saving.
    std::tm stamp = {};
    stamp.tm_mon = prefix.mMonth - 1;
    stamp.tm_mday = prefix.mDay;
    stamp.tm_year = prefix.mYear - 1900;
    stamp.tm_hour = prefix.mHour;
    stamp.tm_min = prefix.mMinute;
    stamp.tm_sec = prefix.mSecond;
    stamp.tm_isdst = -1;
    const std::time_t logged = std::mktime(&stamp);
    EXPECT_LE(before, logged);
    EXPECT_LE(logged, after);
    position += prefixLength;
    ASSERT_EQ(text.compare(position, entry.size(), entry), 0) << text;
    position += entry.size();
  }
  // Nothing may follow the second entry.
  EXPECT_EQ(position, text.size());
}

TEST_F(RPCLogTest, MessageTextOfAnyLengthIsWrittenWhole) {
  Enable();
  WString text;
  // Grows to at least 1048576 UTF-16 units. The counter gains digits on the way, which shifts the
  // positions of the multi-byte characters, so they do not meet internal boundaries at one fixed
  // offset.
  for (int i = 0; text.size() < (1u << 20); ++i) {
    text += u"{\"line\":";
    text += quillcore::NumberToString(static_cast<std::uint32_t>(i));
    text += u",\"t\":\"\u00e9\U0001d11e\"}\r\n";
  }
  LogOneRequest(text);
  EXPECT_EQ(ReadWithoutPrefixes("tarnel.rpc.Host.Render.log"),
            "request: 1234abcd sessid=42 msgid=7\n" + quillcore::UTF16to8(text) + "\n\n");
}

TEST_F(RPCLogTest, HeadLineLongerThanItsBufferIsCutAndEndsTheLine) {
  // "server-start: 1 spec=\"" is 22 bytes and "\"\n" 2, so a spec of 2023 bytes fills 2047.
  for (const std::size_t specLength : {2023u, 2024u, 5000u}) {
    SCOPED_TRACE(specLength);
    RPCLog::ResetForTesting();
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directory(mDir);
    Enable();
    RPCLog::LogServerStart(u"Render", 1, std::string(specLength, 's'));
    const std::string full = "server-start: 1 spec=\"" + std::string(specLength, 's') + "\"\n";
    // With 2023 the line has 22 + 2023 + 2 = 2047 bytes and stays whole. With 2024 it would have
    // 2048, so the first 2046 bytes are kept and a newline is added: the closing quote is lost,
    // but the line still ends.
    const std::string expected = full.size() <= 2047 ? full : full.substr(0, 2046) + "\n";
    // The added newline is the blank line that closes an entry, expected after a cut head line as
    // well.
    EXPECT_EQ(ReadWithoutPrefixes("tarnel.rpc.Host.Render.log"), expected + "\n");
  }
}

TEST_F(RPCLogTest, FileIsPrivateToItsUser) {
  // With an empty mask the file shows the mode that was really requested, not one narrowed by the
  // user's settings. The old mask returns before the assertions, which may leave the test early.
  const mode_t oldMask = ::umask(0);
  Enable();
  LogOneRequest();
  ::umask(oldMask);
  struct stat status;
  ASSERT_EQ(::stat(Path("tarnel.rpc.Host.Render.log").c_str(), &status), 0);
  // Drops the file type bits and leaves the permissions, which must be read and write for the
  // owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(RPCLogTest, ExistingFileIsAppendedToAndMadePrivate) {
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // logging starts.
  std::ofstream(Path("tarnel.rpc.Host.Render.log")) << "earlier\n";
  ::chmod(Path("tarnel.rpc.Host.Render.log").c_str(), 0644);
  Enable();
  LogOneRequest();
  // The older line has no prefix and is therefore returned unchanged.
  EXPECT_EQ(ReadWithoutPrefixes("tarnel.rpc.Host.Render.log"),
            "earlier\nrequest: 1234abcd sessid=42 msgid=7\n{\"id\":7}\n\n");
  struct stat status;
  ASSERT_EQ(::stat(Path("tarnel.rpc.Host.Render.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(RPCLogTest, MissingTemporaryDirectoryDropsEntriesUntilItExists) {
  // Has to come before TMPDIR is changed, since Enable sets it back to mDir.
  Enable();
  ::setenv("TMPDIR", (mDir + "/later").c_str(), 1);
  LogOneRequest(u"{\"dropped\":1}");
  LogOneRequest(u"{\"dropped\":2}");
  // No reset happens here, so a failed attempt must not stop later ones. The first two entries are
  // lost rather than queued: only the third may appear.
  std::filesystem::create_directory(mDir + "/later");
  LogOneRequest(u"{\"kept\":3}");
  ::setenv("TMPDIR", mDir.c_str(), 1);
  EXPECT_EQ(ReadWithoutPrefixes("later/tarnel.rpc.Host.Render.log"),
            "request: 1234abcd sessid=42 msgid=7\n{\"kept\":3}\n\n");
}

TEST_F(RPCLogTest, PlantedNameIsNeverWrittenThroughAndRetriedAfterRemoval) {
  const std::string logPath = Path("tarnel.rpc.Host.Render.log");
  // Each case occupies the log path in a different way. The plants are plain function pointers, so
  // the lambdas cannot capture and receive both paths as arguments.
  const struct {
    const char* mName;
    void (*mPlant)(const std::string& dir, const std::string& logPath);
  } kPlants[] = {
      {"SymbolicLink",
       [](const std::string& dir, const std::string& logPath) {
         // Creates an empty target, so that text written through the link would show up in it.
         std::ofstream(dir + "/victim").flush();
         std::filesystem::create_symlink(dir + "/victim", logPath);
       }},
      {"DanglingSymbolicLink",
       [](const std::string& dir, const std::string& logPath) {
         // The target does not exist here: opening the path with creation allowed would follow the
         // link and create it.
         std::filesystem::create_symlink(dir + "/victim", logPath);
       }},
      {"HardLink",
       [](const std::string& dir, const std::string& logPath) {
         // A hard link is a second name for the same file and looks like a regular file, so
         // refusing symbolic links alone would not catch it.
         std::ofstream(dir + "/victim").flush();
         std::filesystem::create_hard_link(dir + "/victim", logPath);
       }},
      {"Directory", [](const std::string&,
                       const std::string& logPath) { std::filesystem::create_directory(logPath); }},
  };
  for (const auto& plant : kPlants) {
    SCOPED_TRACE(plant.mName);
    RPCLog::ResetForTesting();
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directory(mDir);
    plant.mPlant(mDir, logPath);
    Enable();
    LogOneRequest(u"{\"dropped\":1}");
    if (std::filesystem::exists(mDir + "/victim")) {
      EXPECT_EQ(ReadFile("victim"), "");
    } else {
      // Reached when there is no victim, which is normal for the dangling link and the directory.
      // For SymbolicLink it would mean that the planted target is gone.
      EXPECT_STRNE(plant.mName, "SymbolicLink");  // a dangling link must stay dangling
    }
    // Removes the link itself and not its target, and copes with the directory too. Logging is not
    // reset, so the next entry must create a regular file.
    std::filesystem::remove_all(logPath);
    LogOneRequest(u"{\"kept\":2}");
    EXPECT_EQ(ReadWithoutPrefixes("tarnel.rpc.Host.Render.log"),
              "request: 1234abcd sessid=42 msgid=7\n{\"kept\":2}\n\n");
  }
}

TEST_F(RPCLogTest, PlantedFIFOWithoutReaderDoesNotBlock) {
  const std::string logPath = Path("tarnel.rpc.Host.Render.log");
  ASSERT_EQ(::mkfifo(logPath.c_str(), 0600), 0);
  Enable();
  // Opening a FIFO for writing normally waits for a reader. Logging on another thread lets the
  // test notice that instead of hanging.
  auto logged = std::async(std::launch::async, [this] { LogOneRequest(); });
  if (logged.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "opening the FIFO blocked";
    // A non-blocking open for reading returns at once. The reader stays open until the writer is
    // done, because writing to a FIFO without readers raises SIGPIPE.
    const int reader = ::open(logPath.c_str(), O_RDONLY | O_NONBLOCK);  // releases the writer
    logged.wait();
    ::close(reader);
  }
}

TEST_F(RPCLogTest, FileOfAnotherUserIsNotWritten) {
  // Giving a file to another user takes root rights, so the test is skipped without them.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to plant a file of another user";
  }
  const std::string logPath = Path("tarnel.rpc.Host.Render.log");
  std::ofstream(logPath).flush();
  ASSERT_EQ(::chown(logPath.c_str(), 65534, 65534), 0);
  Enable();
  LogOneRequest();
  // Permission bits do not hold root back, so an empty file shows that the write was refused
  // because of the file's owner.
  EXPECT_EQ(ReadFile("tarnel.rpc.Host.Render.log"), "");
}

}  // namespace
}  // namespace quillmarshal
