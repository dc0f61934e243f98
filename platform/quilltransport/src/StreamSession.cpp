#include "StreamSession.h"

#include "TransportTrace.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include <algorithm>
#include <chrono>

namespace quilltransport {

namespace {

// The read buffer starts at kFirstReadBytes and doubles, up to kMostReadBytes, each time a
// read fills it: an idle session holds little, a busy one reads much at once.
constexpr std::size_t kFirstReadBytes = std::size_t{4} * 1024;
constexpr std::size_t kMostReadBytes = std::size_t{64} * 1024;
// While the messages of one read are delivered, what their listeners send is written after
// every kMessagesPerWrite of them and after the last: the answers leave in few writes, and
// the peer can start on the first ones while the rest are being worked on.
constexpr std::size_t kMessagesPerWrite = 8;
// An output buffer that grew past this is released once written, so that a burst does not
// stay on an idle session.
constexpr std::size_t kKeptWriteBytes = std::size_t{16} * 1024;
// The longest a closed session keeps writing what it had queued before it closed.
constexpr std::chrono::seconds kLingerTime(10);

}  // namespace

StreamSession::StreamSession(const boost::shared_ptr<NetworkCore>& core,
                             const boost::shared_ptr<ServerListeners>& server, Socket&& socket,
                             const std::string& spec, const boost::shared_ptr<void>& slot)
    : NetworkSession(core, socket.get_executor().context(), server, spec),
      mSocket(std::move(socket)),
      mDecoder(core->Options().mMaxMessageBytes),
      mReadBuffer(new std::uint8_t[kFirstReadBytes]),
      mReadBufferBytes(kFirstReadBytes),
      mReadPaused(false),
      mDelivering(false),
      mAnswersWaiting(false),
      mWritingBytes(0),
      mLingering(false),
      mSocketClosed(false),
      mLingerTimer(mSocket.get_executor().context()),
      mWatchTimer(mSocket.get_executor().context()),
      mLastTraffic(Clock::now()),
      mSlot(slot),
      mBacklogBytes(0),
      mWriteScheduled(false) {}

bool StreamSession::MakeNonBlocking(Socket& socket, const std::string& spec,
                                    boost::system::error_code& error) {
  socket.non_blocking(true, error);
  if (!error) return true;
  TraceTransport("closing a socket of " + spec +
                 " before it became a session: cannot make it non-blocking: " + error.message());
  return false;
}

TransportError StreamSession::Send(const std::uint8_t* bytes, std::size_t count) {
  if (mClosing.load()) return kTransportErrorDisconnected;
  const NetworkOptions& options = mCore->Options();
  if (count > options.mMaxMessageBytes) {
    WarnAbout(WarningKind::kFrameTooLarge, "a message of " + std::to_string(count) +
                                               " bytes not sent: over the limit of " +
                                               std::to_string(options.mMaxMessageBytes));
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

void StreamSession::StartReceiving() {
  mLastTraffic = Clock::now();
  Read();
  Watch();
}

void StreamSession::ResumeReceiving() {
  if (!mReadPaused) return;
  if (mFrameStart) mFrameStart = Clock::now();  // the time without reading does not count
  Read();
  Watch();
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
  mLingerTimer.expires_after(kLingerTime);
  mLingerTimer.async_wait([self](const boost::system::error_code& error) {
    if (!error) self->EndLinger();
  });
  return true;
}

void StreamSession::AbortTransport() {
  if (mLingering) EndLinger();
}

void StreamSession::CloseSocket() {
  mSocketClosed = true;
  boost::system::error_code ignored;
  mLingerTimer.cancel();
  mWatchTimer.cancel();
  mWatchDue.reset();
  mSocket.close(ignored);
  mSlot.reset();
  ByteVector dropped;  // released after the lock
  boost::lock_guard<boost::mutex> lock(mSendMutex);
  dropped.swap(mOutgoing);
  mBacklogBytes = 0;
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
  mReadPaused = false;
  const boost::shared_ptr<StreamSession> self = Self();
  mSocket.async_read_some(boost::asio::buffer(mReadBuffer.get(), mReadBufferBytes),
                          [self](const boost::system::error_code& error, std::size_t count) {
                            self->OnRead(error, count);
                          });
}

void StreamSession::OnRead(const boost::system::error_code& error, std::size_t count) {
  if (IsClosed()) return;
  if (error == boost::asio::error::eof) {
    CloseNow(std::string(), true);  // the peer has finished; what it may still read is sent
    return;
  }
  if (error) {
    CloseOnError("read", error);
    return;
  }
  const bool wasInFrame = mDecoder.InFrame();
  const bool intact = mDecoder.Feed(mReadBuffer.get(), count, mReceived);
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
  for (const ByteVectorPtr& message : mReceived) {
    Receive(message, boost::shared_ptr<void>());
    if (IsClosed()) break;
    if (++delivered % kMessagesPerWrite == 0) WriteAnswers();
  }
  mDelivering = false;
  mReceived.clear();
  WriteAnswers();
  if (IsClosed()) return;
  if (!intact) {
    WarnAbout(WarningKind::kFrameTooLarge, "closed: " + mDecoder.Error());
    CloseNow(mDecoder.Error(), false);
    return;
  }
  if (count == mReadBufferBytes && mReadBufferBytes < kMostReadBytes) {
    mReadBufferBytes *= 2;
    mReadBuffer.reset(new std::uint8_t[mReadBufferBytes]);
  }
  if (HoldingIsFull()) {
    mReadPaused = true;
    return;
  }
  Read();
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
  if (mWriting.capacity() > kKeptWriteBytes) {
    ByteVector().swap(mWriting);
  } else {
    mWriting.clear();
  }
  boost::lock_guard<boost::mutex> lock(mSendMutex);
  mBacklogBytes -= mWritingBytes;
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
  if (!mFrameStart || mReadPaused || limit.count() <= 0) return std::nullopt;
  return *mFrameStart + limit;
}

std::optional<StreamSession::Clock::time_point> StreamSession::IdleDue() const {
  const auto limit = mCore->Options().mIdleTimeout;
  if (limit.count() <= 0) return std::nullopt;
  return mLastTraffic + limit;
}

void StreamSession::Watch() {
  if (IsClosed()) return;
  std::optional<Clock::time_point> due = FrameDue();
  const std::optional<Clock::time_point> idle = IdleDue();
  if (idle && (!due || *idle < *due)) due = idle;
  if (!due || (mWatchDue && *mWatchDue <= *due)) return;
  mWatchDue = due;
  const boost::weak_ptr<StreamSession> weak = Self();
  mWatchTimer.expires_at(*due);  // aborts the wait set before, if any
  mWatchTimer.async_wait([weak](const boost::system::error_code& error) {
    if (const boost::shared_ptr<StreamSession> self = weak.lock()) self->OnWatch(error);
  });
}

void StreamSession::OnWatch(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;  // set anew, or closed
  mWatchDue.reset();
  if (IsClosed()) return;
  const Clock::time_point now = Clock::now();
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
