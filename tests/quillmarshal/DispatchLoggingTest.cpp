/*
 * Turns the RPC log on for the whole test program, dispatches and sends messages, then reads the
 * log file back and searches it for expected entries. A global environment prepares the directory,
 * the client name and the logging switch before the tests run, and the fixture derives a log file
 * from the current test's name. The tests look for whole entries as substrings, so line prefixes
 * and time stamps do not matter. They pin down which event name and ID each path logs, and that an
 * entry is written even when the transport refuses the send.
 */
#include "DispatchMessage.h"
#include "RPCLog.h"
#include "support/DispatchFixture.h"
#include "support/ValueTrees.h"

#include <quillcore/ClientName.h>
#include <quillcore/DebugDatabase.h>

#include <boost/any.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace quillmarshal {
namespace {

using quilltest::Int;
using quilltest::Obj;
using quilltest::Params;
using quilltest::Text;

// Switches the RPC log on for this program (the switches are read once per process) and
// sends it to a directory of its own.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quillmarshal-dispatch-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    sDirectory = pattern;
    ASSERT_EQ(::setenv("TMPDIR", pattern, 1), 0);  // NOLINT(concurrency-mt-unsafe): no threads yet
    quillcore::SetClientName(u"dispatchtest");
    quillcore::DebugDatabase::Instance().SetEntry("QuillMarshalRPCLogging", "true");
    // The first logging call comes after the directory, client name and switch are in place; since
    // the switches are read once, a call before SetEntry could leave logging off for the whole
    // run.
    RPCLog::LogServerStart(u"start", 1, "test-server");
  }
  void TearDown() override {
    quillcore::DebugDatabase::Instance().ClearEntry("QuillMarshalRPCLogging");
    // Passing an error_code selects the overload that reports failure through it instead of
    // throwing, so a failed clean-up does not disturb the test result.
    std::error_code ignored;
    std::filesystem::remove_all(sDirectory, ignored);
  }

  static std::string sDirectory;
};
std::string LogEnvironment::sDirectory;

// Runs during static initialisation, before main starts the tests. GoogleTest takes ownership of
// the environment and deletes it.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Each test logs under an owner name of its own, so it reads a file of its own.
class DispatchLoggingTest : public quilltest::DispatchFixture {
 protected:
  void SetUp() override {
    quilltest::DispatchFixture::SetUp();
    mOwner =
        quillcore::AsciiToUTF16(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // For the test EachPathLogsItsID the file is tarnel.rpc.dispatchtest.EachPathLogsItsID.log. If
  // the file cannot be opened the result is an empty string, which is why the tests print the log
  // on failure and do not rely on absent text alone.
  std::string Log() const {
    std::ifstream file(LogEnvironment::sDirectory + "/tarnel.rpc.dispatchtest." +
                       quillcore::UTF16to8(mOwner) + ".log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The part of an entry after its line prefix and time stamp.
  static std::string Entry(const char* event, long long msgid, const std::string& text) {
    // Entry("request", 5, "x") gives "request: 1234 sessid=7 msgid=5", a line break, "x" and two
    // more line breaks. The closing breaks make sure that the logged text ends where expected.
    return std::string(event) + ": 1234 sessid=7 msgid=" + std::to_string(msgid) + "\n" + text +
           "\n\n";
  }

  WString mOwner;
};

TEST_F(DispatchLoggingTest, RequestIsLoggedBeforeItsErrorAnswer) {
  const std::string text = R"({"id":5,"method":"nope","params":[]})";
  DispatchRequest(mSession, mOwner, mOwnerID, quillcore::AsciiToUTF16(text),
                  Obj({{"id", Int(5)}, {"method", Text(u"nope")}, {"params", Params(0)}}));

  const std::string log = Log();
  const auto request = log.find(Entry("request", 5, text));
  const auto response = log.find(Entry("response", 5, mSession->SentText(0)));
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // response would otherwise count as coming after the request.
  ASSERT_NE(request, std::string::npos) << log;
  ASSERT_NE(response, std::string::npos) << log;
  EXPECT_LT(request, response);
}

TEST_F(DispatchLoggingTest, EachPathLogsItsID) {
  Register("n", true, 0);
  Register("r", false, 0)->mOnRequest = [](Responder& responder, Array&) {
    responder.SendSimpleOK();
  };
  auto pusher = boost::make_shared<Pusher>(mSession, mOwner, mOwnerID);
  // A request whose ID is 0 is logged under the event name "notification", though its answer is
  // still sent and logged as a response with ID 0.
  DispatchRequest(mSession, mOwner, mOwnerID, u"zero",
                  Obj({{"id", Int(0)}, {"method", Text(u"r")}, {"params", Params(0)}}));
  // No handler named "x" is registered, yet the exchange is logged, as a "request" carrying its
  // xid.
  DispatchExchange(mSession, pusher, mOwner, mOwnerID, u"exchange",
                   Obj({{"xid", Int(9)}, {"method", Text(u"x")}, {"params", Params(0)}}));
  DispatchNotification(mSession, mOwner, mOwnerID, u"note",
                       Obj({{"method", Text(u"n")}, {"params", Params(0)}}));

  const std::string log = Log();
  EXPECT_NE(log.find(Entry("notification", 0, "zero")), std::string::npos) << log;
  EXPECT_NE(log.find(Entry("response", 0, R"({"id":0,"result":{}})")), std::string::npos) << log;
  EXPECT_NE(log.find(Entry("request", 9, "exchange")), std::string::npos) << log;
  EXPECT_NE(log.find(Entry("notification", 0, "note")), std::string::npos) << log;
}

TEST_F(DispatchLoggingTest, UnreadableMessageIsNotLogged) {
  EXPECT_THROW(DispatchRequest(mSession, mOwner, mOwnerID, u"bad",
                               Obj({{"id", Text(u"5")}, {"method", Text(u"m")}})),
               boost::bad_any_cast);
  // A readable message follows the bad one so that the log has content; without it, the absence of
  // "bad" could just mean that nothing was logged at all.
  Register("n", true, 0);
  DispatchNotification(mSession, mOwner, mOwnerID, u"good",
                       Obj({{"method", Text(u"n")}, {"params", Params(0)}}));

  const std::string log = Log();
  EXPECT_NE(log.find(Entry("notification", 0, "good")), std::string::npos) << log;
  EXPECT_EQ(log.find("bad"), std::string::npos) << log;
}

TEST_F(DispatchLoggingTest, SendsAreLoggedEvenWhenRefused) {
  // From here the session refuses sends, so both Pusher calls return false, while the entries
  // checked below must still hold the full text of each message.
  mSession->SetSendResult(quilltransport::kTransportErrorSendFailed);
  Pusher pusher(mSession, mOwner, mOwnerID);
  Responder responder(mSession, 8, mOwner, mOwnerID, WString());

  EXPECT_FALSE(pusher.SendPushNotification(Obj({{"method", Text(u"p")}})));
  EXPECT_FALSE(pusher.SendResponseEx(3, 1, u"m"));
  responder.SendGeneralResult(Int(1));

  const std::string log = Log();
  EXPECT_NE(log.find(Entry("push", 0, R"({"method":"p","push":true})")), std::string::npos) << log;
  EXPECT_NE(log.find(Entry("response", 3, R"({"error":{"code":1,"message":"m"},"xid":3})")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(Entry("response", 8, R"({"id":8,"result":1})")), std::string::npos) << log;
}

}  // namespace
}  // namespace quillmarshal
