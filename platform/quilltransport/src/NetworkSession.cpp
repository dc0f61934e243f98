/*
 * Carries a session from registration to its close listeners and delivers the messages its
 * transport receives. Public calls may come from other threads, so they post their work to
 * mExecutor, whose thread owns the plain state. Open posts BeginTransport, which leads to
 * RunStart; Receive queues into mHeld, and DeliverHeld empties that queue inline or by way of
 * DeliverOnWorker and AfterWorker. mClosing stops delivery as soon as a close is asked for, while
 * mClosed records that CloseNow has really run.
 */
#include "NetworkSession.h"

#include "TransportTrace.h"

#include <quilltransport/Network.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace quilltransport {

namespace {

// An exception is traced and then counts as kTransportErrorNone, so a start listener that throws
// does not refuse the session. A listener that has to refuse on failure must catch its own
// exceptions and return an error.
TransportError CallSessionListener(const SessionListener& listener,
                                   const boost::shared_ptr<Session>& session, const char* kind) {
  try {
    return listener(session);
  } catch (...) {
    TraceTransport(std::string("a ") + kind + " listener of " + session->GetSpec() + " (session " +
                   std::to_string(session->GetSessionID()) + ") threw " + CurrentExceptionText());
  }
  return kTransportErrorNone;
}

void CallMessageListeners(const ListenerList<MessageListener>::Entries& listeners,
                          const boost::shared_ptr<Session>& session, const ByteVectorPtr& message) {
  for (const auto& entry : listeners) {
    try {
      entry.second(session, message);
    } catch (...) {
      TraceTransport("a request listener of " + session->GetSpec() + " (session " +
                     std::to_string(session->GetSessionID()) + ") threw " + CurrentExceptionText());
    }
  }
}

}  // namespace

// shared_from_this cannot be used during construction, so registering the session and posting its
// start are left to Open.
NetworkSession::NetworkSession(const boost::shared_ptr<NetworkCore>& core,
                               boost::asio::io_context& context,
                               const boost::shared_ptr<ServerListeners>& server,
                               const std::string& spec)
    : mCore(core),
      mExecutor(context.get_executor()),
      mClosing(false),
      mServer(server),
      mID(core->NextSessionID()),
      mSpec(spec),
      mStarted(false),
      mClosed(false),
      mOnWorker(false),
      mCloseDeferred(false),
      mHeldBytes(0) {}

quillcore::Guid NetworkSession::AddSessionCloseListener(const SessionListener& listener) {
  bool closed = false;
  const quillcore::Guid id = mCloseListeners.Add(listener, closed);
  // RunCloseListeners seals the list. A listener added after that is in no snapshot, so its one
  // call is scheduled here.
  if (closed) {
    const boost::shared_ptr<NetworkSession> self = shared_from_this();
    mCore->PostTask(mExecutor, [self, listener] { CallSessionListener(listener, self, "close"); });
  }
  return id;
}

quillcore::Guid NetworkSession::AddRequestListener(const MessageListener& listener) {
  bool sealed = false;
  const quillcore::Guid id = mRequestListeners.Add(listener, sealed);
  const boost::weak_ptr<NetworkSession> weak = shared_from_this();
  // The task holds only a weak pointer, so it does not prolong the session's life. It runs on the
  // own thread because DeliverHeld touches mHeld, and it restarts reading that a full backlog had
  // stopped.
  boost::asio::post(mExecutor, [weak] {
    const boost::shared_ptr<NetworkSession> self = weak.lock();
    if (!self) return;
    self->DeliverHeld();
    if (!self->mClosed && !self->HoldingIsFull()) self->ResumeReceiving();
  });
  return id;
}

void NetworkSession::RemoveListener(const quillcore::Guid& listenerID) {
  if (mCloseListeners.Remove(listenerID)) return;
  mRequestListeners.Remove(listenerID);
}

void NetworkSession::Disconnect() {
  if (mClosing.exchange(true)) return;
  const boost::weak_ptr<NetworkSession> weak = shared_from_this();
  boost::asio::post(mExecutor, [weak] {
    if (const boost::shared_ptr<NetworkSession> self = weak.lock()) {
      self->CloseNow(std::string(), true);
    }
  });
}

void NetworkSession::Abort() {
  // Unlike Disconnect, this goes on when mClosing is already set: an earlier close may have left
  // the transport lingering. CloseNow then does nothing and AbortTransport ends the lingering.
  mClosing.store(true);
  const boost::weak_ptr<NetworkSession> weak = shared_from_this();
  boost::asio::post(mExecutor, [weak] {
    if (const boost::shared_ptr<NetworkSession> self = weak.lock()) {
      self->CloseNow(std::string(), false);
      self->AbortTransport();
    }
  });
}

boost::shared_ptr<Transporter> NetworkSession::GetTransporter() { return mCore->GetNetwork(); }

std::size_t NetworkSession::GetMaxMessageBytes() { return mCore->Options().mMaxMessageBytes; }

bool NetworkSession::Open() {
  const boost::shared_ptr<NetworkSession> self = shared_from_this();
  if (!mCore->RegisterSession(self, mID)) return false;
  const boost::weak_ptr<NetworkSession> weak = self;
  boost::asio::post(mExecutor, [weak] {
    if (const boost::shared_ptr<NetworkSession> session = weak.lock()) session->BeginTransport();
  });
  return true;
}

void NetworkSession::RunStart() {
  if (mClosing.load()) return;  // closed before it started: neither start nor close runs
  // Set before the listeners run, so a session that one of them refuses still gets the server's
  // close listeners in RunCloseListeners.
  mStarted = true;
  if (mServer) {
    const auto listeners = mServer->mStartListeners.Get();
    const boost::shared_ptr<Session> self = shared_from_this();
    for (const auto& entry : *listeners) {
      if (CallSessionListener(entry.second, self, "start") != kTransportErrorNone) {
        CloseNow(std::string(), true);
        return;
      }
    }
  }
  StartReceiving();
  DeliverHeld();  // what arrived before the start
}

void NetworkSession::Receive(FramedMessage&& message, const boost::shared_ptr<void>& credit) {
  if (mClosing.load()) return;
  mHeldBytes += message.Size();
  // Even a message that can be delivered at once goes through the queue, which keeps it behind
  // those already waiting.
  mHeld.push_back(HeldMessage{std::move(message), credit});
  DeliverHeld();
}

void NetworkSession::DeliverHeld() {
  // Nothing is delivered before the start listeners ran, once Disconnect was called, or while
  // a worker delivers a message of this session.
  while (mStarted && !mClosing.load() && !mHeld.empty() && !mOnWorker) {
    const auto own = mRequestListeners.Get();
    ListenerList<MessageListener>::Snapshot server;
    if (mServer) server = mServer->mRequestListeners.Get();
    if (own->empty() && (!server || server->empty())) return;
    // Taken off the queue before any listener runs, because CloseNow clears mHeld.
    HeldMessage next = std::move(mHeld.front());
    mHeld.pop_front();
    // With a limit of 1000, a message of 1000 bytes goes to a worker and one of 999 is delivered
    // here. Its bytes stay in mHeldBytes until AfterWorker, which also resumes this loop.
    if (next.mMessage.Size() >= mCore->Options().mWorkerMessageBytes) {
      DeliverOnWorker(std::move(next));
      return;
    }
    mHeldBytes -= next.mMessage.Size();
    const boost::shared_ptr<Session> self = shared_from_this();
    const ByteVectorPtr bytes = next.mMessage.Join();
    if (server) CallMessageListeners(*server, self, bytes);
    CallMessageListeners(*own, self, bytes);
  }
}

void NetworkSession::DeliverOnWorker(HeldMessage&& message) {
  mOnWorker = true;
  const boost::shared_ptr<NetworkSession> self = shared_from_this();
  // Keeps the own thread's io_context running until the worker has handed the session back.
  const auto work = boost::asio::make_work_guard(mExecutor);
  boost::asio::post(mCore->Workers().GetExecutor(), [self, message, work]() mutable {
    const std::size_t bytes = message.mMessage.Size();
    CallRequestListeners(self, message.mMessage.Join());
    message = HeldMessage();  // releases the credit once delivered
    boost::asio::post(self->mExecutor, [self, bytes, work] { self->AfterWorker(bytes); });
  });
}

void NetworkSession::CallRequestListeners(const boost::shared_ptr<NetworkSession>& self,
                                          const ByteVectorPtr& message) {
  // The lists are read afresh on the worker, so listeners added or removed since DeliverHeld
  // looked are taken into account.
  if (self->mServer) CallMessageListeners(*self->mServer->mRequestListeners.Get(), self, message);
  CallMessageListeners(*self->mRequestListeners.Get(), self, message);
}

void NetworkSession::AfterWorker(std::size_t bytes) {
  mOnWorker = false;
  // CloseNow has already set mHeldBytes to 0, so subtracting below would wrap the unsigned count.
  if (mClosed) {
    if (mCloseDeferred) RunCloseListeners();
    return;
  }
  mHeldBytes -= bytes;
  DeliverHeld();
  if (!mClosed && !HoldingIsFull()) ResumeReceiving();
}

bool NetworkSession::HoldingIsFull() const {
  // With a limit of 1000, 800 bytes on the worker and 300 held make 1100, which is full; once the
  // worker is done, 300 remain. The first condition matters for a limit of 0, where an idle
  // session would otherwise count as full and never resume.
  return (!mHeld.empty() || mOnWorker) && mHeldBytes >= mCore->Options().mMaxBacklogBytes;
}

void NetworkSession::CloseNow(const std::string& reason, bool flush) {
  // The guard is mClosed because Disconnect and Abort set mClosing before their posted call gets
  // here.
  if (mClosed) return;
  mClosed = true;
  mClosing.store(true);
  if (!reason.empty()) {
    TraceTransport("closing " + mSpec + " (session " + std::to_string(mID) + "): " + reason);
  }
  const boost::shared_ptr<Session> self = shared_from_this();  // the registry lets go below
  const bool lingering = CloseTransport(flush);
  mHeld.clear();
  mHeldBytes = 0;
  if (!lingering) ReleaseRegistration();
  if (mOnWorker) {
    mCloseDeferred = true;  // the close listeners follow the message listeners' call
    return;
  }
  RunCloseListeners();
}

void NetworkSession::RunCloseListeners() {
  mCloseDeferred = false;
  const boost::shared_ptr<Session> self = shared_from_this();
  const auto own = mCloseListeners.Seal();
  // The server's close listeners pair with its start listeners, so they are skipped for a session
  // that closed before starting. The session's own listeners run either way.
  if (mServer && mStarted) {
    const auto server = mServer->mCloseListeners.Get();
    for (const auto& entry : *server) CallSessionListener(entry.second, self, "close");
  }
  for (const auto& entry : *own) CallSessionListener(entry.second, self, "close");
}

void NetworkSession::WarnAbout(WarningKind kind, const std::string& reason) const {
  // An accepted tcp: session is named after its peer: the server's spec says where it came in.
  const std::string session = " session " + std::to_string(mID);
  mCore->Warn(kind,
              mServer && mServer->mSpec != mSpec ? mServer->mSpec + session + " peer " + mSpec
                                                 : mSpec + session,
              reason);
}

}  // namespace quilltransport
