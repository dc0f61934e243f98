// quillrpc demo [--listen SPEC] [--log]: a server and a client in one process, and a guided
// tour of the messages between them.

#include "BuiltinMethods.h"
#include "CallbackHandlers.h"
#include "Command.h"
#include "JSONText.h"
#include "MessageTap.h"
#include "RPCLogSwitch.h"
#include "Registrations.h"
#include "ToolOutput.h"
#include "ToolSpec.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include <quilltransport/Network.h>

#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>

#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quillrpc {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::RPCClient;
using quillmarshal::Variant;
using quillmarshal::WString;

namespace {

// The same two names go to the constructors of the server and the client and, with --log, to
// RPCLogPath, so change them here and not at one of the uses.
constexpr char kServerName[] = "demo-server";
constexpr char kClientName[] = "demo-client";

// Events that callbacks and handlers report from transport threads; the steps wait for them
// in turn. Threads: any. Locks: mMutex, around the count only.
class Events {
 public:
  // The count changes under the mutex, so a waiter cannot check the old count and then sleep
  // through the notification. The lock is released before notify_all, so that the woken thread
  // need not wait for it again.
  void Add() {
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      ++mCount;
    }
    mChanged.notify_all();
  }

  // Waits for `count` more events than the previous waits took; false after 5 seconds.
  bool Expect(int count) {
    // A running total, so an event that arrives before its wait still counts. In a full tour the
    // waits for the session start, the request and the exchange raise it to 1, 2 and 6. Events are
    // not told apart: a surplus one would satisfy the next wait too early.
    mExpected += count;
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate makes a spurious wakeup harmless and returns at once when the count has
    // already been reached.
    return mChanged.wait_for(lock, std::chrono::seconds(5), [this] { return mCount >= mExpected; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount = 0;     // guarded by mMutex
  int mExpected = 0;  // the waiting thread's own
};

// Builds a new message for each call, since the client adds its id to the one it is given.
// `params` must be the text of a JSON array, as ParseArrayText reads it.
Variant Message(const char* method, const std::string& params) {
  return BuildMessage(quillcore::AsciiToUTF16(method), ParseArrayText(params));
}

void Say(const std::string& line) { PrintLine(line); }

// The callbacks of a request, printing what they get.
RPCClient::ResultCallback PrintResult(Events& events) {
  // Holds `events` by reference, so the Events must outlive the client that keeps the callback.
  // The line is printed before the event is added, so the waiting step cannot print its next text
  // ahead of it.
  return [&events](const Variant& result) {
    PrintLine("   result callback: " + ToJSONText(result));
    events.Add();
  };
}

RPCClient::ErrorCallback PrintError(Events& events) {
  return [&events](std::int32_t code, const WString& message) {
    PrintLine("   error callback: " + std::to_string(code) + " " + quillcore::UTF16to8(message));
    events.Add();
  };
}

// The tour itself, on a running server and client. False when a step got no answer.
class Tour {
 public:
  Tour(Events& events, RPCClient& client, quillmarshal::RPCServer& server,
       const boost::shared_ptr<quilltransport::Session>& serverSession)
      : mEvents(events), mClient(client), mServer(server), mServerSession(serverSession) {}

  // The first step that fails ends the tour, as && skips the rest. The order matters for the
  // numbering and because each step takes its own events before the next one sends.
  bool Run() { return Request() && Exchange() && Notification() && Push() && ErrorAnswers(); }

 private:
  void Step(const std::string& title, const std::string& explanation) {
    Say("");
    Say(std::to_string(++mStep) + ". " + title);
    Say("   " + explanation);
  }

  // Takes the events of the current step, naming that step by mStep when they do not come in time.
  bool Wait(int events) {
    if (mEvents.Expect(events)) return true;
    PrintErrorLine("quillrpc demo: step " + std::to_string(mStep) + " got no answer within 5 s");
    return false;
  }

  bool Request() {
    Step("A request: the client calls \"add\" with [2,3].",
         "The client adds a fresh \"id\"; the server answers once, under the same \"id\".");
    // Either callback adds one event, so Wait(1) ends on an error answer as well as on a result:
    // it shows that an answer came, not which kind.
    mClient.SendRequest(Message("add", "[2,3]"), PrintResult(mEvents), PrintError(mEvents));
    return Wait(1);
  }

  bool Exchange() {
    Step("An exchange: the client calls \"count\" with [3].",
         "An exchange carries an \"xid\" and may be answered any number of times.");
    // A local reference lets the callbacks capture the Events itself rather than `this`: the Tour
    // is a temporary, while the Events outlives the client.
    Events& events = mEvents;
    const std::int64_t xid = mClient.SendRequestEx(
        Message("count", "[3]"),
        [&events](std::int64_t, const Variant& result) {
          PrintLine("   exchange callback: " + ToJSONText(result));
          events.Add();
        },
        [&events](std::int64_t, std::int32_t code, const WString& message) {
          PrintLine("   exchange error callback: " + std::to_string(code) + " " +
                    quillcore::UTF16to8(message));
          events.Add();
        },
        [&events](std::int64_t xid) {
          PrintLine("   end callback: exchange " + std::to_string(xid) + " ended");
          events.Add();
        });
    // An xid of 0 means that nothing was sent, so waiting would be pointless. Otherwise four
    // events are due for [3]: three results and the end callback.
    if (xid == 0 || !Wait(4)) return false;
    Say("   The server ended the exchange (-10007 marks the end): the client completed it,\n"
        "   and drops any later answer to it.");
    return true;
  }

  bool Notification() {
    Step("A notification: the client sends \"note\" with [\"hello\"].",
         "It carries no id: the server's handler runs, and nothing is sent back.");
    // With no callback to wait for, the event comes from the note handler that Run gave to
    // BuiltinMethods; this works because the server is in the same process.
    mClient.SendNotification(Message("note", "[\"hello\"]"));
    return Wait(1);
  }

  bool Push() {
    Step("A push: the server sends \"tick\" with [1] to the client.",
         "It goes out through the session's Pusher, marked \"push\"; the client hands it\n"
         "   to the \"tick\" handler of its own process.");
    // The event comes from the "tick" handler that Run registered, not from a callback passed
    // here.
    mServer.GetPusher(mServerSession)->SendPushNotification(Message("tick", "[1]"));
    return Wait(1);
  }

  bool ErrorAnswers() {
    Step("The library's own error answers.",
         "Errors from -10004 to -10000 carry the failed request, which the client appends.");
    Say("   a) A method that nobody registered:");
    // Each of the three cases waits for its answer before the next heading is printed, so an
    // answer always appears under its own case.
    mClient.SendRequest(Message("nosuch", "[]"), PrintResult(mEvents), PrintError(mEvents));
    if (!Wait(1)) return false;
    Say("   b) The wrong number of params (\"add\" takes two):");
    mClient.SendRequest(Message("add", "[1]"), PrintResult(mEvents), PrintError(mEvents));
    if (!Wait(1)) return false;
    Say("   c) A handler that throws (\"fail\" throws its text):");
    mClient.SendRequest(Message("fail", "[\"disk full\"]"), PrintResult(mEvents),
                        PrintError(mEvents));
    return Wait(1);
  }

  Events& mEvents;
  RPCClient& mClient;
  quillmarshal::RPCServer& mServer;
  // A shared pointer of its own, unlike the references above, which rely on Run's objects
  // outliving the Tour.
  const boost::shared_ptr<quilltransport::Session> mServerSession;
  int mStep = 0;
};

class DemoCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command =
        app.add_subcommand("demo",
                           "A guided tour: a server and a client in one process, and every message "
                           "between them.");
    // CLI11 keeps a reference to mSpec and writes to it while parsing, so this command must
    // outlive the parse. The default shown in --help is the value mSpec holds at this point.
    command->add_option("--listen", mSpec, "the endpoint: memory:NAME, unix:PATH or tcp:PORT")
        ->type_name("SPEC")
        ->capture_default_str();
    command->add_flag("--log", mLog, "switch the RPC log on and print the paths of its files");
    command->footer(
        "Shows a request, an exchange, a notification, a push and the library's own error\n"
        "answers, printing each message as it travels.\n"
        "Exit status: 0 done, 2 usage, cannot listen, or a step without an answer.");
    return command;
  }

  int Run() override;

 private:
  std::string mSpec = "memory:quillrpc-demo";
  bool mLog = false;
};

int DemoCommand::Run() {
  const std::string spec = CompleteSpec(mSpec);
  if (mLog) SwitchOnRPCLog();  // before the first server or client

  // Declared ahead of everything whose callbacks refer to it, and so destroyed after them.
  Events events;
  BuiltinMethods methods([&events](const Array& params) {
    PrintLine("   the server's note handler got " + ToJSONText(params));
    events.Add();
  });
  // Registered before the client connects and kept outside the block below, so the handler is
  // there for as long as a push can arrive.
  Registrations pushHandlers;
  pushHandlers.Add("tick",
                   boost::make_shared<NotificationMethod>(
                       "tick", 1, [&events](const std::string&, const Array& params) {
                         PrintLine("   the client's tick handler got " + ToJSONText(params));
                         events.Add();
                       }));

  bool toured = false;
  {
    // This block bounds the lifetime of the connection: leaving it destroys the client, its
    // session, the server and the network in that order, before the closing lines are printed.
    const boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create();
    const boost::shared_ptr<quilltransport::Server> transportServer = network->Listen(spec);
    // Added before anything connects, so that the first message is printed too.
    transportServer->AddRequestListener(PrintingListener("client -> server"));
    // The server's end of the one session, for the push.
    std::mutex sessionMutex;
    // This pointer and its mutex are declared before the server, so they outlive the listener that
    // refers to them.
    boost::shared_ptr<quilltransport::Session> serverSession;  // guarded by sessionMutex
    quillmarshal::RPCServer server(transportServer, quillcore::AsciiToUTF16(kServerName));
    // Set before Connect, or the start of the session could be missed. The session is stored
    // before the event is added, so once the wait for that event succeeds the pointer is there to
    // read.
    server.SetSessionStartListener(
        [&sessionMutex, &serverSession, &events](boost::shared_ptr<quilltransport::Session> s) {
          {
            const std::lock_guard<std::mutex> lock(sessionMutex);
            serverSession = s;
          }
          events.Add();
          return true;
        });

    const boost::shared_ptr<quilltransport::Session> session = network->Connect(spec);
    session->AddRequestListener(PrintingListener("server -> client"));
    RPCClient client(session, quillcore::AsciiToUTF16(kClientName));

    Say("quillrpc demo: a server and a client in one process, talking over " + spec + ".");
    Say("Each message is printed as it arrives, with its direction and its JSON text.");
    // Takes the event of the session start; left uncounted, it would pass for the answer to the
    // first request.
    const bool started = events.Expect(1);
    boost::shared_ptr<quilltransport::Session> accepted;
    {
      // The listener runs on a transport thread, so the pointer is copied under the lock; the tour
      // then uses the copy without locking.
      const std::lock_guard<std::mutex> lock(sessionMutex);
      accepted = serverSession;
    }
    if (!started || !accepted) {
      PrintErrorLine("quillrpc demo: the server did not see the client's session within 5 s");
    } else {
      toured = Tour(events, client, server, accepted).Run();
    }
  }

  if (!toured) return kExitError;
  Say("");
  Say("Done: the client and the server are closed.");
  if (mLog) {
    Say("RPC log of the server: " + RPCLogPath(kServerName));
    Say("RPC log of the client: " + RPCLogPath(kClientName));
  }
  return kExitSuccess;
}

}  // namespace

std::unique_ptr<Command> MakeDemoCommand() { return std::make_unique<DemoCommand>(); }

}  // namespace quillrpc
