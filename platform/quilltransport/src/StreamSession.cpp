#include "StreamSession.h"

#include "TLSContext.h"
#include "TransportSpec.h"
#include "TransportTrace.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quilltransport {

namespace {

// The read buffer starts at kFirstReadBytes and doubles, up to kMostReadBytes, each time a
// read fills it: an idle session holds little, a busy one reads much at once.
constexpr std::size_t kFirstReadBytes = std::size_t{4} * 1024;
constexpr std::size_t kMostReadBytes = std::size_t{64} * 1024;
// While the messages of one read are delivered, what their listeners send is written after
// the first of them, after every kMessagesPerWrite and after the last: the answers leave in
// few writes, and the peer can start on the first ones while the rest are being worked on.
// Were the first held back too, the calls a peer keeps in flight would travel as one batch
// that each end works on while the other waits.
constexpr std::size_t kMessagesPerWrite = 4;
// An output buffer that grew past this is released once written, so that a burst does not
// stay on an idle session.
constexpr std::size_t kKeptWriteBytes = std::size_t{16} * 1024;
// A session that sends or receives large messages keeps their buffers (the output buffers of up
// to this many bytes, and the decoder's vector of a long body) for the next ones, so that the
// system does not fault in and free fresh pages for every message; it lets them go once
// kKeepTime has passed without a large message, and when it closes.
constexpr std::size_t kKeptBufferBytes = kKeptBodyBytes;
// The room of the network's kept buffers that a keeping session takes: its two output buffers
// and the decoder's vector.
constexpr std::size_t kKeptRoomBytes = 3 * kKeptBufferBytes;
constexpr std::chrono::seconds kKeepTime(1);
// With the memory budget reached, a session that holds less than this (of a frame being
// received and of its send backlog) still reads: a peer with a small request is served.
constexpr std::size_t kReadAllowance = std::size_t{64} * 1024;
// The longest a closed session keeps writing what it had queued before it closed.
constexpr std::chrono::seconds kLingerTime(10);

}  // namespace

// Charges a received message against the budget and the session's share until it is
// delivered or dropped; its release resumes the session when it waits for its share.
class StreamSession::ReceivedCredit {
 public:
  ReceivedCredit(const boost::shared_ptr<StreamSession>& session, std::size_t bytes)
      : mMemory(session->mCore, bytes),
        mReceived(session->mReceivedBytes),
        mSession(session),
        mExecutor(session->mExecutor),
        mBytes(bytes) {
    mReceived->mBytes.fetch_add(bytes);
  }
  ~ReceivedCredit() {
    mReceived->mBytes.fetch_sub(mBytes);
    if (!mReceived->mWaiting.exchange(false)) return;
    const boost::weak_ptr<StreamSession> weak = mSession;
    boost::asio::post(mExecutor, [weak] {
      if (const boost::shared_ptr<StreamSession> self = weak.lock()) self->ResumeAfterMemory();
    });
  }

  ReceivedCredit(const ReceivedCredit&) = delete;
  ReceivedCredit& operator=(const ReceivedCredit&) = delete;

 private:
  const MemoryCredit mMemory;
  const boost::shared_ptr<ReceivedBytes> mReceived;
  const boost::weak_ptr<StreamSession> mSession;
  const Executor mExecutor;
  const std::size_t mBytes;
};

StreamSession::StreamSession(const boost::shared_ptr<NetworkCore>& core,
                             const boost::shared_ptr<ServerListeners>& server, Socket&& socket,
                             const std::string& spec, const boost::shared_ptr<void>& slot,
                             const std::optional<TLSSetup>& tls)
    : NetworkSession(core, socket.get_executor().context(), server, spec),
      mSocket(std::move(socket)),
      mTLSServer(tls && tls->mServer),
      mHandshaking(false),
      mPeerTransport(nullptr),
      mDecoder(core->Options().mMaxMessageBytes, true),
      mReadBuffer(new std::uint8_t[kFirstReadBytes]),
      mReadBufferBytes(kFirstReadBytes),
      mPause(Pause::kReading),
      mAwaitingMemory(false),
      mChargedFrame(0),
      mReceivedBytes(boost::make_shared<ReceivedBytes>()),
      mDelivering(false),
      mAnswersWaiting(false),
      mWritingBytes(0),
      mLingering(false),
      mSocketClosed(false),
      mLargeWriteUsed(false),
      mReadingBody(false),
      mKeeping(false),
      mTimer(mSocket.get_executor().context()),
      mWatchDue(Clock::time_point::max()),
      mLastTraffic(Clock::now()),
      mKeepCheck(Clock::time_point::max()),
      mSlot(slot),
      mBacklogBytes(0),
      mWriteScheduled(false) {
  ReadSocketPeer();
  if (!tls) return;
  mPeerTransport = "tls";
  mTLS = std::make_unique<boost::asio::ssl::stream<Socket&>>(mSocket, *tls->mContext);
  if (!mTLSServer && !ExpectServerName(mTLS->native_handle(), tls->mServerName)) {
    throw std::runtime_error("OpenSSL does not take the server name '" + tls->mServerName + "'");
  }
}

void StreamSession::ReadSocketPeer() {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int socket = mSocket.native_handle();
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  if (address.ss_family == AF_UNIX) {
    mPeerTransport = "unix";
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
      mPeerProcess = PeerIdentity::Process{credentials.uid, credentials.gid, credentials.pid};
    }
  } else if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
    mPeerTransport = "tcp";
  }
}

PeerIdentity StreamSession::GetPeer() {
  PeerIdentity peer = mPeerCertificate ? *mPeerCertificate : PeerIdentity();
  if (mPeerTransport != nullptr) peer.mTransport = mPeerTransport;
  peer.mProcess = mPeerProcess;
  // A tcp: or tls: session is named after its peer: "tcp:HOST:PORT".
  const std::string spec = GetSpec();
  if (peer.mTransport == "tcp" || peer.mTransport == "tls") peer.mAddress = spec.substr(4);
  return peer;
}

StreamSession::~StreamSession() {
  // Charges that no close released: a session dropped before it was opened.
  mCore->ChangeFrameMemory(mChargedFrame, 0);
  mCore->ReleaseMemory(mBacklogBytes);
}

bool StreamSession::MakeNonBlocking(Socket& socket, const std::string& spec,
                                    boost::system::error_code& error) {
  socket.non_blocking(true, error);
  if (!error) return true;
  TraceTransport("closing a socket of " + spec +
                 " before it became a session: cannot make it non-blocking: " + error.message());
  return false;
}

std::size_t StreamSession::GetMaxMessageBytes() {
  return std::min(mCore->Options().mMaxMessageBytes, kLargestFrameBytes);
}

TransportError StreamSession::Send(const std::uint8_t* bytes, std::size_t count) {
  if (mClosing.load()) return kTransportErrorDisconnected;
  const NetworkOptions& options = mCore->Options();
  const std::size_t limit = GetMaxMessageBytes();
  if (count > limit) {
    WarnAbout(WarningKind::kFrameTooLarge, "a message of " + std::to_string(count) +
                                               " bytes not sent: over the limit of " +
                                               std::to_string(limit));
    return kTransportErrorSendFailed;
  }
  std::uint8_t header[kFrameHeaderBytes];
  EncodeFrameHeader(count, header);
  {
    boost::lock_guard<boost::mutex> lock(mSendMutex);
    if (mClosing.load()) return kTransportErrorDisconnected;
    if (count > options.mMaxBacklogBytes - mBacklogBytes) {
      WarnAbout(WarningKind::kBacklogFull, "a message of " + std::to_string(count) +
                                               " bytes not sent: " + std::to_string(mBacklogBytes) +
                                               " bytes wait for the peer already");
      return kTransportErrorBacklogFull;
    }
    // Room first, so that the frame goes in whole or not at all.
    const std::size_t needed = mOutgoing.size() + kFrameHeaderBytes + count;
    if (needed > mOutgoing.capacity()) {
      mOutgoing.reserve(std::max(needed, 2 * mOutgoing.capacity()));
    }
    mOutgoing.insert(mOutgoing.end(), header, header + kFrameHeaderBytes);
    mOutgoing.insert(mOutgoing.end(), bytes, bytes + count);
    mBacklogBytes += count;
    mCore->ChargeMemory(count);
    if (mWriteScheduled) return kTransportErrorNone;
    mWriteScheduled = true;
  }
  if (OnOwnThread()) {
    if (mDelivering) {
      mAnswersWaiting = true;  // written with other answers to this read
    } else {
      Write();
    }
    return kTransportErrorNone;
  }
  const boost::weak_ptr<StreamSession> weak = Self();
  boost::asio::post(mExecutor, [weak] {
    if (const boost::shared_ptr<StreamSession> self = weak.lock()) self->Write();
  });
  return kTransportErrorNone;
}

std::future<std::string> StreamSession::HandshakeOutcome() {
  mHandshakeDone = std::make_unique<std::promise<std::string>>();
  return mHandshakeDone->get_future();
}

void StreamSession::ReportHandshake(const std::string& failure) {
  if (!mHandshakeDone) return;
  mHandshakeDone->set_value(failure);
  mHandshakeDone.reset();
}

void StreamSession::BeginTransport() {
  if (!mTLS) {
    ReportHandshake(std::string());
    RunStart();
    return;
  }
  if (IsClosed()) return;
  mHandshaking = true;
  const boost::shared_ptr<StreamSession> self = Self();
  const auto limit = mCore->Options().mTLS.mHandshakeTimeout;
  if (limit.count() > 0) {
    mTimer.expires_after(limit);
    mTimer.async_wait([self](const boost::system::error_code& error) {
      if (!error) self->OnHandshake(boost::asio::error::timed_out, true);
    });
  }
  mTLS->async_handshake(
      mTLSServer ? boost::asio::ssl::stream_base::server : boost::asio::ssl::stream_base::client,
      [self](const boost::system::error_code& error) { self->OnHandshake(error, false); });
}

void StreamSession::OnHandshake(const boost::system::error_code& failure, bool timedOut) {
  if (!mHandshaking) return;
  mHandshaking = false;
  mTimer.cancel();
  if (IsClosed()) return;  // CloseSocket reported it
  if (!failure) {
    mPeerCertificate = std::make_unique<PeerIdentity>();
    ReadPeerCertificate(mTLS->native_handle(), *mPeerCertificate);
    if (!mPeerCertificate->mCertificateVerified) mPeerCertificate.reset();
    ReportHandshake(std::string());
    RunStart();
    return;
  }
  const std::string reason =
      timedOut ? "TLS handshake timed out after " +
                     std::to_string(mCore->Options().mTLS.mHandshakeTimeout.count()) + " ms"
               : "TLS handshake failed: " + HandshakeFailureText(mTLS->native_handle(), failure);
  // A client's failure is its Connect's exception; a server's has nobody else to tell.
  if (mTLSServer) WarnAbout(WarningKind::kTLSHandshake, "closed: " + reason);
  ReportHandshake(reason);
  CloseNow(reason, false);
}

void StreamSession::StartReceiving() {
  mLastTraffic = Clock::now();
  Read();
  Watch();
}

void StreamSession::ResumeReceiving() {
  if (mPause != Pause::kHolding) return;        // reading, or waiting for memory
  if (mFrameStart) mFrameStart = Clock::now();  // the time without reading does not count
  if (MayRead()) Read();
  Watch();
}

bool StreamSession::MayRead() {
  const std::size_t backlog = BacklogBytes();
  const std::size_t share = mCore->BacklogShareBytes();
  if (backlog + mReceivedBytes->mBytes.load() >= share) {
    mReceivedBytes->mWaiting.store(true);  // before the second look: a release then resumes
    if (backlog + mReceivedBytes->mBytes.load() >= share) {
      if (mPause != Pause::kBacklogShare) mCore->CountBacklogSharePause();
      mPause = Pause::kBacklogShare;  // FinishWrite or a ReceivedCredit resumes
      return false;
    }
    mReceivedBytes->mWaiting.store(false);
  }
  const std::size_t held = mChargedFrame + backlog + mReceivedBytes->mBytes.load();
  if (!mCore->MemoryBudgetReached() || (held < kReadAllowance && !IsHolding())) return true;
  // A frame whose bytes are all reserved grows no more; one under the overdraft may.
  if (!IsHolding() &&
      (mDecoder.BodyReserved() || (mDecoder.InFrame() && mCore->TakeOverdraft(GetSessionID())))) {
    return true;
  }
  if (mPause != Pause::kBudget) {
    WarnAbout(WarningKind::kMemoryBudget,
              "stopped reading: the network holds " +
                  std::to_string(mCore->GetCounters().mMemoryHeldBytes) +
                  " bytes for its peers, its budget is " +
                  std::to_string(mCore->Options().mMemoryBudgetBytes) + ", " +
                  std::to_string(held) + " of them for this session");
  }
  mPause = Pause::kBudget;
  if (!mAwaitingMemory) {
    mAwaitingMemory = true;
    const boost::weak_ptr<StreamSession> weak = Self();
    const Executor executor = mExecutor;
    mCore->WaitForMemory([weak, executor] {
      boost::asio::post(executor, [weak] {
        const boost::shared_ptr<StreamSession> self = weak.lock();
        if (!self) return;
        self->mAwaitingMemory = false;
        self->ResumeAfterMemory();
      });
    });
  }
  return false;
}

void StreamSession::ResumeAfterMemory() {
  if (IsClosed() || (mPause != Pause::kBacklogShare && mPause != Pause::kBudget)) return;
  if (HoldingIsFull()) {
    mPause = Pause::kHolding;  // ResumeReceiving follows
    return;
  }
  if (!MayRead()) return;
  Read();
  Watch();
}

void StreamSession::ChargeFrame() {
  const std::size_t capacity = mDecoder.HeldCapacity();
  mCore->ChangeFrameMemory(mChargedFrame, capacity);
  mChargedFrame = capacity;
  if (!mDecoder.InFrame()) mCore->ReturnOverdraft(GetSessionID());
}

std::size_t StreamSession::BacklogBytes() {
  boost::lock_guard<boost::mutex> lock(mSendMutex);
  return mBacklogBytes;
}

bool StreamSession::CloseTransport(bool flush) {
  bool queued = !mWriting.empty();
  {
    boost::lock_guard<boost::mutex> lock(mSendMutex);
    queued = queued || !mOutgoing.empty();
  }
  if (!flush || !queued) {
    CloseSocket();
    return false;
  }
  mLingering = true;
  const boost::shared_ptr<StreamSession> self = Self();
  mTimer.expires_after(kLingerTime);
  mTimer.async_wait([self](const boost::system::error_code& error) {
    if (!error) self->EndLinger();
  });
  return true;
}

void StreamSession::AbortTransport() {
  if (mLingering) EndLinger();
}

void StreamSession::CloseSocket() {
  mSocketClosed = true;
  ReportHandshake("the session closed before its TLS handshake finished");
  boost::system::error_code ignored;
  mTimer.cancel();
  mWatchDue = Clock::time_point::max();
  mSocket.close(ignored);
  mSlot.reset();
  ByteVector dropped;  // released after the lock
  mCore->ChangeFrameMemory(mChargedFrame, 0);
  mChargedFrame = 0;
  StopKeeping();
  mKeepCheck = Clock::time_point::max();
  std::size_t released = 0;
  {
    boost::lock_guard<boost::mutex> lock(mSendMutex);
    dropped.swap(mOutgoing);
    released = mBacklogBytes;
    mBacklogBytes = 0;
  }
  mCore->ReleaseMemory(released);
  mCore->ReturnOverdraft(GetSessionID());
}

void StreamSession::EndLinger() {
  if (mSocketClosed) return;
  boost::system::error_code ignored;
  mSocket.shutdown(Socket::shutdown_send, ignored);
  CloseSocket();
  ReleaseRegistration();
}

boost::shared_ptr<StreamSession> StreamSession::Self() {
  return boost::static_pointer_cast<StreamSession>(shared_from_this());
}

void StreamSession::Read() {
  mPause = Pause::kReading;
  const boost::shared_ptr<StreamSession> self = Self();
  const auto handler = [self](const boost::system::error_code& error, std::size_t count) {
    self->OnRead(error, count);
  };
  // The rest of a body that goes to a kept vector is read straight into it.
  std::size_t room = 0;
  std::uint8_t* const body = mDecoder.BodyRoom(room);
  mReadingBody = body != nullptr;
  const auto buffer = mReadingBody ? boost::asio::buffer(body, room)
                                   : boost::asio::buffer(mReadBuffer.get(), mReadBufferBytes);
  if (mTLS) {
    mTLS->async_read_some(buffer, handler);
  } else {
    mSocket.async_read_some(buffer, handler);
  }
}

void StreamSession::OnRead(const boost::system::error_code& error, std::size_t count) {
  if (IsClosed()) return;
  if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated) {
    CloseNow(std::string(), true);  // the peer has finished; what it may still read is sent
    return;
  }
  if (error) {
    CloseOnError("read", error);
    return;
  }
  const bool wasInFrame = mDecoder.InFrame();
  bool intact = true;
  if (mReadingBody) {
    mDecoder.BodyArrived(count, mReceived);
  } else {
    intact = mDecoder.Feed(mReadBuffer.get(), count, mReceived);
  }
  ChargeFrame();
  // A frame began with this read: none was under way, or this read completed one.
  const bool frameBegan = mDecoder.InFrame() && (!wasInFrame || !mReceived.empty());
  if (frameBegan || mCore->Options().mIdleTimeout.count() > 0) mLastTraffic = Clock::now();
  if (!mDecoder.InFrame()) {
    mFrameStart.reset();
  } else if (frameBegan) {
    mFrameStart = mLastTraffic;
  }
  mDelivering = true;
  std::size_t delivered = 0;
  for (FramedMessage& message : mReceived) {
    const std::size_t bytes = message.Size();
    if (bytes >= kFirstBodyReservation) StartKeeping();  // before the body can be returned
    Receive(std::move(message), boost::make_shared<ReceivedCredit>(Self(), bytes));
    if (IsClosed()) break;
    if (++delivered == 1 || delivered % kMessagesPerWrite == 0) WriteAnswers();
  }
  mDelivering = false;
  mReceived.clear();
  WriteAnswers();
  if (IsClosed()) return;
  if (mDecoder.KeepsBody()) NoteKeeping();
  if (!intact) {
    WarnAbout(WarningKind::kFrameTooLarge, "closed: " + mDecoder.Error());
    CloseNow(mDecoder.Error(), false);
    return;
  }
  if (!mReadingBody && count == mReadBufferBytes && mReadBufferBytes < kMostReadBytes) {
    mReadBufferBytes *= 2;
    mReadBuffer.reset(new std::uint8_t[mReadBufferBytes]);
  }
  if (HoldingIsFull()) {
    mPause = Pause::kHolding;
    return;
  }
  if (MayRead()) Read();
  if (frameBegan) Watch();
}

void StreamSession::WriteAnswers() {
  if (!mAnswersWaiting) return;
  mAnswersWaiting = false;
  Write();
}

void StreamSession::Write() {
  while (!mSocketClosed) {
    {
      boost::unique_lock<boost::mutex> lock(mSendMutex);
      if (mOutgoing.empty()) {
        mWriteScheduled = false;
        lock.unlock();
        if (mLingering) EndLinger();
        return;
      }
      mWriting.swap(mOutgoing);  // hands the writer's spent buffer to the senders
      mWritingBytes = mBacklogBytes;
    }
    if (mTLS) {
      // A TLS record half written cannot wait: every write goes through the stream.
      const boost::shared_ptr<StreamSession> self = Self();
      boost::asio::async_write(*mTLS, boost::asio::buffer(mWriting),
                               [self](const boost::system::error_code& failure, std::size_t) {
                                 self->OnWritten(failure);
                               });
      return;
    }
    boost::system::error_code error;
    const std::size_t written = mSocket.write_some(boost::asio::buffer(mWriting), error);
    if (error == boost::asio::error::would_block || (!error && written < mWriting.size())) {
      const boost::shared_ptr<StreamSession> self = Self();
      boost::asio::async_write(
          mSocket, boost::asio::buffer(mWriting.data() + written, mWriting.size() - written),
          [self](const boost::system::error_code& failure, std::size_t) {
            self->OnWritten(failure);
          });
      return;
    }
    if (error) {
      // Closing from here could run close listeners inside a Send: the own thread does it.
      const boost::shared_ptr<StreamSession> self = Self();
      boost::asio::post(mExecutor, [self, error] { self->OnWritten(error); });
      return;
    }
    FinishWrite();
  }
}

void StreamSession::OnWritten(const boost::system::error_code& error) {
  if (mSocketClosed) {
    mWriting.clear();
    return;
  }
  if (error) {
    mWriting.clear();
    if (mLingering) {
      EndLinger();
    } else {
      CloseOnError("write", error);
    }
    return;
  }
  FinishWrite();
  Write();
}

void StreamSession::FinishWrite() {
  if (mCore->Options().mIdleTimeout.count() > 0) mLastTraffic = Clock::now();
  const std::size_t capacity = mWriting.capacity();
  if (capacity > kKeptWriteBytes && (capacity > kKeptBufferBytes || mLingering ||
                                     mCore->MemoryBudgetReached() || !StartKeeping())) {
    ByteVector().swap(mWriting);
  } else {
    mWriting.clear();
    if (capacity > kKeptWriteBytes) {
      mLargeWriteUsed = true;
      NoteKeeping();
    }
  }
  std::size_t backlog = 0;
  {
    boost::lock_guard<boost::mutex> lock(mSendMutex);
    mBacklogBytes -= mWritingBytes;
    backlog = mBacklogBytes;
  }
  mCore->ReleaseMemory(mWritingBytes);
  mWritingBytes = 0;
  if (mPause == Pause::kBacklogShare &&
      backlog + mReceivedBytes->mBytes.load() < mCore->BacklogShareBytes()) {
    ResumeAfterMemory();
  }
}

void StreamSession::CloseOnError(const char* what, const boost::system::error_code& error) {
  if (error == boost::asio::error::timed_out) {
    WarnAbout(WarningKind::kKeepalive,
              std::string("closed: the system gave the peer up (") + error.message() + ")");
  }
  CloseNow(std::string("cannot ") + what + ": " + error.message(), false);
}

bool StreamSession::HasQueue() {
  if (!mWriting.empty()) return true;
  boost::lock_guard<boost::mutex> lock(mSendMutex);
  return !mOutgoing.empty();
}

std::optional<StreamSession::Clock::time_point> StreamSession::FrameDue() const {
  const auto limit = mCore->Options().mFrameTimeout;
  if (!mFrameStart || mPause == Pause::kHolding || limit.count() <= 0) return std::nullopt;
  return *mFrameStart + limit;
}

std::optional<StreamSession::Clock::time_point> StreamSession::IdleDue() const {
  const auto limit = mCore->Options().mIdleTimeout;
  if (limit.count() <= 0) return std::nullopt;
  return mLastTraffic + limit;
}

void StreamSession::NoteKeeping() {
  if (mKeepCheck != Clock::time_point::max()) return;
  mKeepCheck = Clock::now() + kKeepTime;
  Watch();
}

bool StreamSession::HoldsLargeBuffers() {
  if (mWriting.capacity() > kKeptWriteBytes || mDecoder.KeepsBody()) return true;
  boost::lock_guard<boost::mutex> lock(mSendMutex);
  return mOutgoing.capacity() > kKeptWriteBytes;
}

void StreamSession::KeepLarge(Clock::time_point now) {
  mDecoder.AgeKeptBody();
  if (!mLargeWriteUsed) {
    ByteVector dropped;  // released after the lock
    if (mWriting.empty() && mWriting.capacity() > kKeptWriteBytes) ByteVector().swap(mWriting);
    boost::lock_guard<boost::mutex> lock(mSendMutex);
    if (mOutgoing.empty() && mOutgoing.capacity() > kKeptWriteBytes) dropped.swap(mOutgoing);
  }
  mLargeWriteUsed = false;
  if (HoldsLargeBuffers()) {
    mKeepCheck = now + kKeepTime;
  } else {
    StopKeeping();
    mKeepCheck = Clock::time_point::max();
  }
}

bool StreamSession::StartKeeping() {
  if (!mKeeping && mCore->TakeKeptRoom(kKeptRoomBytes)) {
    mKeeping = true;
    mDecoder.SetKeeping(true);
  }
  return mKeeping;
}

void StreamSession::StopKeeping() {
  if (!mKeeping) return;
  mKeeping = false;
  mDecoder.SetKeeping(false);
  mCore->ReturnKeptRoom(kKeptRoomBytes);
}

void StreamSession::Watch() {
  if (IsClosed()) return;
  std::optional<Clock::time_point> due = FrameDue();
  const std::optional<Clock::time_point> idle = IdleDue();
  if (idle && (!due || *idle < *due)) due = idle;
  if (mKeepCheck != Clock::time_point::max() && (!due || mKeepCheck < *due)) due = mKeepCheck;
  if (!due || mWatchDue <= *due) return;
  mWatchDue = *due;
  const boost::weak_ptr<StreamSession> weak = Self();
  mTimer.expires_at(*due);  // aborts the wait set before, if any
  mTimer.async_wait([weak](const boost::system::error_code& error) {
    if (const boost::shared_ptr<StreamSession> self = weak.lock()) self->OnWatch(error);
  });
}

void StreamSession::OnWatch(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;  // set anew, or closed
  mWatchDue = Clock::time_point::max();
  if (IsClosed()) return;
  const Clock::time_point now = Clock::now();
  if (mKeepCheck <= now) KeepLarge(now);
  const std::optional<Clock::time_point> frame = FrameDue();
  if (frame && *frame <= now) {
    const std::string reason = "a frame did not arrive in full within " +
                               std::to_string(mCore->Options().mFrameTimeout.count()) + " ms";
    WarnAbout(WarningKind::kFrameTimeout, "closed: " + reason);
    CloseNow(reason, false);
    return;
  }
  const std::optional<Clock::time_point> idle = IdleDue();
  if (idle && *idle <= now) {
    if (HasQueue() || IsHolding()) {
      mLastTraffic = now;  // waiting for the peer to read, or for a request listener
    } else {
      const std::string reason =
          "no traffic for " + std::to_string(mCore->Options().mIdleTimeout.count()) + " ms";
      WarnAbout(WarningKind::kIdleTimeout, "closed: " + reason);
      CloseNow(reason, true);
      return;
    }
  }
  Watch();
}

}  // namespace quilltransport
