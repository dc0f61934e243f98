#pragma once

#include "FrameDecoder.h"
#include "NetworkSession.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace quilltransport {

// A session over a connected stream socket (unix: or tcp:), carrying framed messages.
//
// Reading: one read at a time on the strand; the FrameDecoder splits what arrives, and a
//   frame over the limit closes the session. Reading pauses while the held messages fill the
//   backlog limit. Writing: Send queues a copy of the frame under mSendMutex and, when no
//   write is under way, schedules one on the strand, which writes everything queued at once.
// Closing: after Disconnect, a refusal or the peer's end of stream, the socket lingers (at
//   most kLingerTime, and not past the network's shutdown) until what Send accepted has been
//   written, then shuts down its sending side and closes. Errors close it at once.
// Owns: the socket. Threads: Session members from any thread; the rest on the strand.
// Locks: mSendMutex (a leaf) around the send queue.
class StreamSession final : public NetworkSession {
 public:
  typedef boost::asio::generic::stream_protocol::socket Socket;

  // `socket` is connected. Call Open to start it.
  StreamSession(const boost::shared_ptr<NetworkCore>& core,
                const boost::shared_ptr<ServerListeners>& server, Socket&& socket,
                const std::string& spec);

  TransportError Send(const std::uint8_t* bytes, std::size_t count) override;

 private:
  void StartReceiving() override;
  void ResumeReceiving() override;
  bool CloseTransport(bool flush) override;
  void AbortTransport() override;

  boost::shared_ptr<StreamSession> Self();
  void CloseSocket();                                                      // strand
  void EndLinger();                                                        // strand
  void Read();                                                             // strand
  void OnRead(const boost::system::error_code& error, std::size_t count);  // strand
  void Write();                                                            // strand
  void OnWritten(const boost::system::error_code& error);                  // strand

  Socket mSocket;                                        // strand, after construction
  FrameDecoder mDecoder;                                 // strand
  std::vector<std::uint8_t> mReadBuffer;                 // strand
  bool mReadPaused;                                      // strand: no read outstanding, by choice
  std::vector<ByteVectorPtr> mWriting;                   // strand: the frames being written
  std::vector<boost::asio::const_buffer> mWriteBuffers;  // strand
  std::size_t mWritingBytes;                             // strand: payload bytes of mWriting
  bool mLingering;                                       // strand: closed, still writing the queue
  bool mSocketClosed;                                    // strand
  boost::asio::steady_timer mLingerTimer;                // strand: ends the lingering

  boost::mutex mSendMutex;
  std::deque<ByteVectorPtr> mOutgoing;  // guarded by mSendMutex: frames not yet written
  std::size_t mBacklogBytes;            // guarded by mSendMutex: payload of mOutgoing, mWriting
  bool mWriteScheduled;                 // guarded by mSendMutex: a write is queued or running
};

}  // namespace quilltransport
