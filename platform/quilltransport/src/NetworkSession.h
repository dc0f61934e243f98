#pragma once

#include "Framing.h"
#include "ListenerList.h"
#include "NetworkCore.h"
#include "ServerListeners.h"

#include <quilltransport/Listeners.h>
#include <quilltransport/Session.h>
#include <quilltransport/Warnings.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace quilltransport {

// What the memory: and socket sessions have in common: identity, listener lists, the order of
// listener calls, holding messages while no request listener exists, and closing once.
//
// The session is bound to one io_context of the core, which one thread runs: every listener
// call, delivery and the close run there, so they are serialised and in order; members
// marked "own thread" are touched only there (OnOwnThread is true there). The one exception:
// a message of at least mWorkerMessageBytes goes to the request listeners on a worker thread
// (WorkerPool), and until that call has returned and the own thread has taken the session
// back (AfterWorker), the session delivers nothing else and runs no close listener; what it
// receives meanwhile is held, and counts towards HoldingIsFull with the message on the
// worker. A subclass moves the bytes: it hands each received message to Receive, sends in
// Send, and stops its transport in CloseTransport.
//
// Owns: a strong reference to the core (the io_context outlives the session's socket). The
//   core's registry holds the session while it is open; handlers in flight hold it too.
// Threads: the Session members from any thread. Locks: those of its listener lists.
class NetworkSession : public Session, public boost::enable_shared_from_this<NetworkSession> {
 public:
  NetworkSession(const NetworkSession&) = delete;
  NetworkSession& operator=(const NetworkSession&) = delete;

  quillcore::Guid AddSessionCloseListener(const SessionListener& listener) override;
  quillcore::Guid AddRequestListener(const MessageListener& listener) override;
  void RemoveListener(const quillcore::Guid& listenerID) override;
  std::uint64_t GetSessionID() override { return mID; }
  void Disconnect() override;
  bool IsDisconnected() override { return mClosing.load(); }
  boost::shared_ptr<Transporter> GetTransporter() override;
  std::string GetSpec() override { return mSpec; }
  std::size_t GetMaxMessageBytes() override;  // mMaxMessageBytes

  // Registers the session with the core and schedules its start: the server's start
  // listeners (for an accepted session), then StartReceiving. False, with nothing scheduled,
  // when the core is closed.
  bool Open();

  // Like Disconnect, but drops what is still queued at once; for the network's shutdown.
  void Abort();

 protected:
  // `context` is one of the core's; `server` is empty for a session opened by Connect.
  NetworkSession(const boost::shared_ptr<NetworkCore>& core, boost::asio::io_context& context,
                 const boost::shared_ptr<ServerListeners>& server, const std::string& spec);
  ~NetworkSession() override = default;

  // own thread: delivers `message` to the request listeners, or holds it while there are
  // none (or the session has not started yet); it is joined (FramedMessage::Join) on the
  // thread that delivers it. `credit` is released once the message is delivered or dropped.
  void Receive(FramedMessage&& message, const boost::shared_ptr<void>& credit);
  // own thread: closes the session, traces `reason` unless it is empty, and runs the close
  // listeners. With `flush`, the transport may first send what is queued. Later calls do
  // nothing.
  void CloseNow(const std::string& reason, bool flush);
  // Reports a warning (Warnings.h) about this session, "SPEC session ID: reason" (for an
  // accepted tcp: session "SERVER session ID peer PEER: reason"), and counts it in the
  // network's counters.
  void WarnAbout(WarningKind kind, const std::string& reason) const;
  // Lets the core forget the session; called by CloseNow, or by a transport that lingered.
  void ReleaseRegistration() { mCore->UnregisterSession(mID); }
  // own thread
  bool IsClosed() const { return mClosed; }
  // own thread: true while the held messages reach mMaxBacklogBytes; the subclass then stops
  // reading until ResumeReceiving.
  bool HoldingIsFull() const;
  // own thread: true while received messages wait for a request listener (or the start).
  bool IsHolding() const { return !mHeld.empty(); }

  // True on the thread that runs the session's io_context.
  bool OnOwnThread() const { return mExecutor.running_in_this_thread(); }

  // own thread, once, when the session is opened: prepares the transport (e.g. a handshake)
  // and then calls RunStart, or closes the session. The default calls RunStart at once.
  virtual void BeginTransport() { RunStart(); }
  // own thread: runs the start listeners, then StartReceiving; nothing once the session
  // closed.
  void RunStart();
  // own thread, once, after the start listeners accepted the session.
  virtual void StartReceiving() = 0;
  // own thread: the held messages were delivered and holding is no longer full.
  virtual void ResumeReceiving() = 0;
  // own thread, once, from CloseNow, before the close listeners run. True when the transport
  // stays open for a while to send what is queued (only with `flush`); it then calls
  // ReleaseRegistration itself once it is done.
  virtual bool CloseTransport(bool flush) = 0;
  // own thread, after CloseNow: ends any lingering at once.
  virtual void AbortTransport() = 0;

  const boost::shared_ptr<NetworkCore> mCore;
  const Executor mExecutor;    // of the session's io_context; the session's handlers run there
  std::atomic<bool> mClosing;  // set by Disconnect and CloseNow; what IsDisconnected answers

 private:
  struct HeldMessage {
    FramedMessage mMessage;
    boost::shared_ptr<void> mCredit;
  };

  void DeliverHeld();  // own thread
  // own thread: hands `message` to the request listeners on a worker thread; the session
  // delivers nothing else until AfterWorker.
  void DeliverOnWorker(HeldMessage&& message);
  // Any thread: calls the server's request listeners, then the session's, with `message`.
  static void CallRequestListeners(const boost::shared_ptr<NetworkSession>& self,
                                   const ByteVectorPtr& message);
  // own thread: the worker has delivered a message of `bytes`; delivering and reading go on,
  // or the close listeners run when the session closed meanwhile.
  void AfterWorker(std::size_t bytes);
  void RunCloseListeners();  // own thread: once, from CloseNow or AfterWorker

  const boost::shared_ptr<ServerListeners> mServer;  // empty for a connected session
  const std::uint64_t mID;
  const std::string mSpec;
  ListenerList<SessionListener> mCloseListeners;  // sealed by CloseNow
  ListenerList<MessageListener> mRequestListeners;

  bool mStarted;                  // own thread: the start listeners ran
  bool mClosed;                   // own thread
  bool mOnWorker;                 // own thread: a worker delivers a message of this session
  bool mCloseDeferred;            // own thread: closed, the close listeners wait for the worker
  std::deque<HeldMessage> mHeld;  // own thread
  std::size_t mHeldBytes;         // own thread
};

}  // namespace quilltransport
