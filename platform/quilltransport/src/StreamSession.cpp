#include "StreamSession.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include <chrono>

namespace quilltransport {

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::size_t kMostFramesPerWrite = 256;
// The longest a closed session keeps writing what it had queued before it closed.
constexpr std::chrono::seconds kLingerTime(10);

}  // namespace

StreamSession::StreamSession(const boost::shared_ptr<NetworkCore>& core,
                             const boost::shared_ptr<ServerListeners>& server, Socket&& socket,
                             const std::string& spec)
    : NetworkSession(core, server, spec),
      mSocket(std::move(socket)),
      mDecoder(core->Options().mMaxMessageBytes),
      mReadBuffer(kReadChunkBytes),
      mReadPaused(false),
      mWritingBytes(0),
      mLingering(false),
      mSocketClosed(false),
      mLingerTimer(core->IO()),
      mBacklogBytes(0),
      mWriteScheduled(false) {}

TransportError StreamSession::Send(const std::uint8_t* bytes, std::size_t count) {
  if (mClosing.load()) return kTransportErrorDisconnected;
  const NetworkOptions& options = mCore->Options();
  if (count > options.mMaxMessageBytes) return kTransportErrorSendFailed;
  std::uint8_t header[kFrameHeaderBytes];
  EncodeFrameHeader(count, header);
  auto frame = boost::make_shared<ByteVector>();
  frame->reserve(kFrameHeaderBytes + count);
  frame->insert(frame->end(), header, header + kFrameHeaderBytes);
  frame->insert(frame->end(), bytes, bytes + count);
  {
    boost::lock_guard<boost::mutex> lock(mSendMutex);
    if (mClosing.load()) return kTransportErrorDisconnected;
    if (count > options.mMaxBacklogBytes - mBacklogBytes) return kTransportErrorBacklogFull;
    mBacklogBytes += count;
    mOutgoing.push_back(std::move(frame));
    if (mWriteScheduled) return kTransportErrorNone;
    mWriteScheduled = true;
  }
  // Inline when called on the strand (a listener answering), else queued to it.
  const boost::weak_ptr<StreamSession> weak = Self();
  boost::asio::dispatch(mStrand, [weak] {
    if (const boost::shared_ptr<StreamSession> self = weak.lock()) self->Write();
  });
  return kTransportErrorNone;
}

void StreamSession::StartReceiving() { Read(); }

void StreamSession::ResumeReceiving() {
  if (mReadPaused) Read();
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
  mLingerTimer.async_wait(
      boost::asio::bind_executor(mStrand, [self](const boost::system::error_code& error) {
        if (!error) self->EndLinger();
      }));
  return true;
}

void StreamSession::AbortTransport() {
  if (mLingering) EndLinger();
}

void StreamSession::CloseSocket() {
  mSocketClosed = true;
  boost::system::error_code ignored;
  mLingerTimer.cancel();
  mSocket.close(ignored);
  std::deque<ByteVectorPtr> dropped;  // released after the lock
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
  mSocket.async_read_some(boost::asio::buffer(mReadBuffer),
                          boost::asio::bind_executor(
                              mStrand, [self](const boost::system::error_code& error,
                                              std::size_t count) { self->OnRead(error, count); }));
}

void StreamSession::OnRead(const boost::system::error_code& error, std::size_t count) {
  if (IsClosed()) return;
  if (error == boost::asio::error::eof) {
    CloseNow(std::string(), true);  // the peer has finished; what it may still read is sent
    return;
  }
  if (error) {
    CloseNow("cannot read: " + error.message(), false);
    return;
  }
  std::vector<ByteVectorPtr> messages;
  const bool intact = mDecoder.Feed(mReadBuffer.data(), count, messages);
  for (const ByteVectorPtr& message : messages) {
    Receive(message, boost::shared_ptr<void>());
    if (IsClosed()) return;
  }
  if (!intact) {
    CloseNow(mDecoder.Error(), false);
    return;
  }
  if (HoldingIsFull()) {
    mReadPaused = true;
    return;
  }
  Read();
}

void StreamSession::Write() {
  if (mSocketClosed) return;
  {
    boost::unique_lock<boost::mutex> lock(mSendMutex);
    if (mOutgoing.empty()) {
      mWriteScheduled = false;
      lock.unlock();
      if (mLingering) EndLinger();
      return;
    }
    while (!mOutgoing.empty() && mWriting.size() < kMostFramesPerWrite) {
      mWriting.push_back(std::move(mOutgoing.front()));
      mOutgoing.pop_front();
    }
  }
  mWritingBytes = 0;
  for (const ByteVectorPtr& frame : mWriting) {
    mWriteBuffers.push_back(boost::asio::buffer(*frame));
    mWritingBytes += frame->size() - kFrameHeaderBytes;
  }
  const boost::shared_ptr<StreamSession> self = Self();
  boost::asio::async_write(
      mSocket, mWriteBuffers,
      boost::asio::bind_executor(mStrand, [self](const boost::system::error_code& error,
                                                 std::size_t) { self->OnWritten(error); }));
}

void StreamSession::OnWritten(const boost::system::error_code& error) {
  mWriting.clear();
  mWriteBuffers.clear();
  if (mSocketClosed) return;
  if (error) {
    if (mLingering) {
      EndLinger();
    } else {
      CloseNow("cannot write: " + error.message(), false);
    }
    return;
  }
  {
    boost::lock_guard<boost::mutex> lock(mSendMutex);
    mBacklogBytes -= mWritingBytes;
  }
  Write();
}

}  // namespace quilltransport
