#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>
#include <quilltransport/Transporter.h>

#include <quillcore/Guid.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace quillmarshal {

class RPCClientGremlin;

// Client end of the protocol on one transport Session: sends requests, exchanges and
// notifications, and routes each answer to the callbacks it was sent with.
//
// Owns: its RPCClientGremlin through a shared pointer; listener calls and posted tasks hold
//   their own strong references while they run, so the inner object may outlive its handle.
// Threads: construct and destroy on one thread; every other member from any thread.
//   Callbacks run on the transport thread that delivered the answer, with no library lock
//   held, and may call any member of this client.
// Destruction: every request still pending gets its error callback with -10001
//   "RPC connection terminated" on the destroying thread before the destructor returns;
//   pending exchanges are dropped without a callback. Callbacks that other threads are
//   running for this client finish before the destructor returns, and none starts after, so
//   do not destroy a client while holding a lock that its callbacks take. A callback may
//   destroy its own client.
class QUILLMARSHAL_EXPORT RPCClient {
 public:
  // Result callback of a request: the answer's "result".
  typedef boost::function<void(const Variant&)> ResultCallback;
  // Error callback of a request: the code and the message text.
  typedef boost::function<void(std::int32_t, const WString&)> ErrorCallback;
  // The same for an exchange, with the exchange id first.
  typedef boost::function<void(std::int64_t, const Variant&)> ExchangeResultCallback;
  typedef boost::function<void(std::int64_t, std::int32_t, const WString&)> ExchangeErrorCallback;

  // An empty session is accepted: nothing can be sent then. `name` selects the RPC log file.
  RPCClient(boost::shared_ptr<quilltransport::Session> session, WString name);
  ~RPCClient();

  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  const WString& GetName() const;
  // The address of this handle (not the owner id of the log lines).
  std::int64_t GetID() const;
  boost::shared_ptr<quilltransport::Session> GetSession() const;
  boost::shared_ptr<quilltransport::Transporter> GetTransporter() const;

  // Adds a fresh "id" to `message` (an Object; the caller's tree gains the member) and sends
  // it. Exactly one of the callbacks ends the request: an answer, or -10001 when the
  // connection ends, the client is destroyed or the requests are cleared. Either may be empty.
  // A tree that quillcore::GetJSONString cannot write raises its error (quillcore::Error for
  // a node of another type or text that is not UTF-8) to the caller: nothing is sent or
  // logged, no entry stays pending and no callback is called; the tree keeps its "id".
  void SendRequest(Variant message, ResultCallback onResult, ErrorCallback onError);

  // Adds a fresh "xid" and sends; every answer calls one of the callbacks until
  // CompleteRequestEx. Returns the exchange id, or 0 when the message was not sent (the
  // exchange then stays pending until completed). A tree that cannot be written raises as
  // for SendRequest, and no exchange is pending.
  std::int64_t SendRequestEx(Variant message, ExchangeResultCallback onResult,
                             ExchangeErrorCallback onError);

  // Sends `message` unchanged; nothing is answered. A tree that cannot be written raises as
  // for SendRequest, and nothing is sent.
  void SendNotification(Variant message);

  // Stops routing answers of exchange `xid`; true if it was pending. Calls no callback.
  bool CompleteRequestEx(std::int64_t xid);
  // Completes every pending exchange; true if there was at least one.
  bool CompleteAllRequestEx();

  // Fails every pending request with -10001 on the client's task runner, later; does
  // nothing without a task runner.
  void ClearRequest();
  // ClearRequest for every client of the process that has a task runner.
  static void ClearRequestsFromAllClients();

 private:
  boost::shared_ptr<RPCClientGremlin> mGremlin;
  boost::shared_ptr<quilltransport::Session> mSession;
  boost::shared_ptr<quilltransport::Transporter> mTransporter;
  WString mName;
  quillcore::Guid mMessageListenerID;
  quillcore::Guid mSessionCloseListenerID;
  boost::shared_ptr<quilltransport::TaskRunner> mTaskRunner;
};

}  // namespace quillmarshal
