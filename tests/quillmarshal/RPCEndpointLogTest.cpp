/*
 * Drives real servers and clients through test transports, then reads the log files they leave
 * behind and checks the lines as text. The suite points TMPDIR at a fresh directory and sets the
 * logging switch before anything is logged. Tests share that directory, so each one uses an owner
 * name of its own and LogOf picks out the matching file. Stop lines depend on destruction, so the
 * tests drop the server or client before looking for them. The owner number taken from a start
 * line is then expected in the related lines.
 */
#include "ValueReading.h"
#include "support/Gate.h"
#include "support/JSON.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include <quillcore/DebugDatabase.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using quillmarshal::Array;
using quillmarshal::Responder;
using quillmarshal::RPCClient;
using quillmarshal::RPCServer;
using quilltest::JSON;
using quilltest::TestServer;
using quilltest::TestSession;
using quilltest::Wide;

// Matches how owner numbers look in the log: lowercase hexadecimal without prefix or padding. The
// unsigned cast turns -1 into ffffffffffffffff, and those 16 digits plus the terminator fit the
// buffer.
std::string Hex(std::int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// The lines that servers and clients write to the RPC log: logging is switched on for this
// process, into a directory of its own, before the first server or client exists.
class RPCEndpointLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to be a writable array, because mkdtemp replaces the X characters in place; afterwards
    // it holds the real path.
    char pattern[] = "/tmp/quillmarshal-endpoint-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    sDirectory = pattern;
    const char* previous = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no threads yet
    // Set and empty differ from unset, so a flag is kept beside the value. The value is copied
    // before setenv, which may invalidate the pointer from getenv.
    sHadTempDir = previous != nullptr;
    if (previous) sPreviousTempDir = previous;
    setenv("TMPDIR", pattern, 1);  // NOLINT(concurrency-mt-unsafe): no threads yet
    quillcore::DebugDatabase::Instance().SetEntry("QuillMarshalRPCLogging", "true");
  }
  // The log stays switched on for the rest of the process: the switch is read only once.
  static void TearDownTestSuite() {
    quillcore::DebugDatabase::Instance().ClearEntry("QuillMarshalRPCLogging");
    if (sHadTempDir) {
      setenv("TMPDIR", sPreviousTempDir.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    }
    // rmdir removes only an empty directory, so the files go first; the entries "." and ".." must
    // be skipped.
    if (DIR* directory = opendir(sDirectory.c_str())) {
      while (const dirent* entry = readdir(directory)) {
        const std::string file = entry->d_name;
        if (file != "." && file != "..") unlink((sDirectory + "/" + file).c_str());
      }
      closedir(directory);
    }
    rmdir(sDirectory.c_str());
  }

  // The whole log of the owner named `name`.
  static std::string LogOf(const std::string& name) {
    // The leading dot makes the owner name match as a whole: "Server" would not pick up a file
    // ending in "LogServer.log". The part before the owner name is left open, since this suite
    // does not set the client name.
    const std::string suffix = "." + name + ".log";
    std::string content;
    DIR* directory = opendir(sDirectory.c_str());
    // An unreadable directory yields the same empty text as a log that was never written.
    if (!directory) return content;
    while (const dirent* entry = readdir(directory)) {
      const std::string file = entry->d_name;
      if (file.size() > suffix.size() &&
          file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::ifstream in(sDirectory + "/" + file);
        std::stringstream text;
        text << in.rdbuf();
        content += text.str();
      }
    }
    closedir(directory);
    return content;
  }

  // The owner number of the first line with `event`.
  static std::string OwnerOf(const std::string& log, const std::string& event) {
    std::smatch match;
    // The search is not anchored, so it skips the line prefix in front of the event. The space
    // after the group forces the whole number to be captured: "server-start: 7f spec" gives "7f".
    // Without a match the result is empty, which is why callers assert on it before comparing
    // owners.
    if (!std::regex_search(log, match, std::regex(event + ": ([0-9a-f]+) "))) return "";
    return match[1];
  }

  // Static because the suite-level setup and teardown have no fixture object to keep them in.
  static std::string sDirectory;
  static bool sHadTempDir;
  static std::string sPreviousTempDir;
};

std::string RPCEndpointLogTest::sDirectory;
bool RPCEndpointLogTest::sHadTempDir = false;
std::string RPCEndpointLogTest::sPreviousTempDir;

TEST_F(RPCEndpointLogTest, ServerStartAndStopNameItsSpecAndEverySessionStarted) {
  const auto transport = boost::make_shared<TestServer>();
  transport->SetSpec("memory:log-server");
  const auto session = boost::make_shared<TestSession>(5);
  auto server = std::make_unique<RPCServer>(transport, Wide("LogServer"));
  const std::int64_t handleID = server->GetID();
  int starts = 0;
  // Refuses only the second start: the counter reaches 1, 2 and 3, and the listener returns true,
  // false, true. The refused delivery returns 3, yet it still counts, so the stop line must say
  // sesscount=3 and not 2.
  server->SetSessionStartListener(
      [&](boost::shared_ptr<quilltransport::Session>) { return ++starts != 2; });
  EXPECT_EQ(transport->DeliverSessionStart(session), 0);
  EXPECT_EQ(transport->DeliverSessionStart(session), 3);
  EXPECT_EQ(transport->DeliverSessionClose(session), 0);
  EXPECT_EQ(transport->DeliverSessionStart(session), 0);
  server.reset();

  const std::string log = LogOf("LogServer");
  const std::string owner = OwnerOf(log, "server-start");
  ASSERT_FALSE(owner.empty()) << log;
  EXPECT_NE(log.find("server-start: " + owner + " spec=\"memory:log-server\""), std::string::npos);
  EXPECT_NE(log.find("server-stop: " + owner + " sesscount=3\n"), std::string::npos) << log;
  EXPECT_EQ(OwnerOf(log, "server-sess-start"), owner);
  EXPECT_EQ(OwnerOf(log, "server-sess-stop"), owner);
  EXPECT_NE(owner, Hex(handleID)) << "the owner is the inner object, not the handle";
}

TEST_F(RPCEndpointLogTest, ServerStopIsWrittenWhenTheLastRunningHandlerReturns) {
  // Two gates fix the order: entered shows that the handler is running, and release holds it there
  // until the server handle is gone. They are declared before the handler because its lambda
  // refers to them.
  quilltest::Gate entered, release;
  const auto handler = boost::make_shared<quilltest::ScriptedHandler>(false, 0);
  handler->mOnRequest = [&](Responder& responder, Array&) {
    entered.Open();
    ASSERT_TRUE(release.Wait());
    responder.SendSimpleOK();
  };
  quilltest::ScopedHandler registration("slow", handler);
  const auto transport = boost::make_shared<TestServer>();
  const auto session = boost::make_shared<TestSession>(5);
  auto server = std::make_unique<RPCServer>(transport, Wide("LogSlowServer"));
  // Delivery needs a thread of its own, as the handler waits for a gate that the test thread opens
  // only after destroying the server.
  std::thread delivery(
      [&] { transport->DeliverMessageUTF8(session, R"({"id":3,"method":"slow","params":[]})"); });
  ASSERT_TRUE(entered.Wait());
  server.reset();
  // The handle is gone but the handler has not returned, so no stop line may be there yet.
  EXPECT_EQ(LogOf("LogSlowServer").find("server-stop"), std::string::npos);
  release.Open();
  delivery.join();
  const std::string log = LogOf("LogSlowServer");
  // Entries are appended, so a smaller offset means an earlier write. The join above ensures that
  // the delivery has finished before the log is read.
  EXPECT_LT(log.find("response:"), log.find("server-stop:")) << log;
}

TEST_F(RPCEndpointLogTest, ClientLinesCarryTheInnerObjectAsOwner) {
  const auto session = boost::make_shared<TestSession>(7);
  auto client = std::make_unique<RPCClient>(session, Wide("LogClient"));
  const std::int64_t handleID = client->GetID();
  const quillmarshal::Variant request = JSON(R"({"method":"m","params":[]})");
  client->SendRequest(request, {}, {});
  client->SendNotification(JSON(R"({"method":"n","params":[]})"));
  // The message has neither a method nor an id. It is expected to return 4 and still be logged, as
  // a response with msgid=-1.
  EXPECT_EQ(session->DeliverMessageUTF8(R"({"other":1})"), 4);
  client.reset();

  const std::string log = LogOf("LogClient");
  const std::string owner = OwnerOf(log, "client-sess-start");
  ASSERT_FALSE(owner.empty()) << log;
  // The JSON text above carries no id. It is read from request after sending, so this relies on
  // SendRequest storing the id in the object that request refers to.
  const std::string id = std::to_string(quillmarshal::GetIntegerMember(request, "id"));
  EXPECT_NE(log.find("request: " + owner + " sessid=7 msgid=" + id + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("notification: " + owner + " sessid=7 msgid=0\n{\"method\":\"n\""),
            std::string::npos);
  EXPECT_NE(log.find("response: " + owner + " sessid=7 msgid=-1\n{\"other\":1}"),
            std::string::npos);
  EXPECT_EQ(OwnerOf(log, "client-sess-stop"), owner);
  EXPECT_NE(owner, Hex(handleID));
}

}  // namespace
