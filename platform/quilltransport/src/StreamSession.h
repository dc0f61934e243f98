#pragma once

#include "Framing.h"
#include "NetworkSession.h"

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilltransport {

// A session over a connected stream socket (unix:, tcp: or tls:), carrying framed messages.
//
// TLS: a tls: session runs its handshake when it is opened, before the start listeners (which
//   then see the peer's certificate in GetPeer), within mTLS.mHandshakeTimeout; a failure
//   closes it without any listener call, with a warning (kTLSHandshake) on a server, and
//   Connect's exception on a client. Its frames then go
//   through the TLS stream; writes are always asynchronous there. On closing it does not wait
//   for the peer's closing alert: the framing shows a cut message as such.
// Reading: one read at a time on the own thread, into a buffer that starts small and grows
//   while reads fill it, or for the rest of a large body that goes to a kept vector straight
//   into that vector; the FrameDecoder splits what arrives, every complete frame of one
//   read is delivered in turn, and a frame over the limit closes the session. Reading pauses
//   while the held messages fill the backlog limit.
// Large messages: a session keeps the buffers of large messages (its output buffers, the
//   decoder's vector of a long body, kKeptBufferBytes each at most) for the next ones, and
//   lets them go once kKeepTime passes without one, or when it closes. They are not charged
//   against the budget while kept; instead a session keeps them only while it holds room of
//   the network's kept buffers (NetworkCore::TakeKeptRoom), a quarter of the budget for all.
// Memory: the frame being received (its capacity), the messages handed to Receive (through
//   a MemoryCredit) and the send backlog are charged against the network's memory budget.
//   Before each read the session looks at what it holds: past its backlog share (send
//   backlog and received messages not yet delivered, whose answers are still to come) it
//   pauses until its writes or deliveries bring it under the share; with the budget reached and
//   kReadAllowance or more held (or messages held for a listener) it pauses, warns once,
//   and asks the core to resume it when memory frees.
// Writing: Send appends the frame (header and bytes) to one output buffer under mSendMutex
//   and, when no write is under way, has the own thread write it: at once when Send runs
//   there, together with the answers to other messages of the same read when a request
//   listener of this session sends (kMessagesPerWrite at most), else through a posted
//   handler. The writer swaps the whole buffer out and writes it with one non-blocking call;
//   only what the socket does not take at once waits for an asynchronous write.
// Closing: after Disconnect, a refusal or the peer's end of stream, the socket lingers (at
//   most kLingerTime, and not past the network's shutdown) until what Send accepted has been
//   written, then shuts down its sending side and closes. Errors close it at once, as do the
//   time limits; a tcp: error ETIMEDOUT (keepalive, TCP_USER_TIMEOUT) is reported.
// Time limits (mFrameTimeout, mIdleTimeout): reads and writes only note the time; one timer,
//   set for the earliest limit that applies and set again only to come earlier, checks the
//   notes when it expires and is set anew for what is then due, so that a busy session
//   touches its timer about once per limit, not once per read. The look at the large
//   buffers kept (every kKeepTime while there are some) is one more such limit.
// Owns: the socket and its buffers. Threads: Session members from any thread; the rest on
//   the own thread. Locks: mSendMutex (a leaf) around the output buffer.
class StreamSession final : public NetworkSession {
 public:
  typedef std::chrono::steady_clock Clock;
  typedef boost::asio::basic_stream_socket<boost::asio::generic::stream_protocol, Executor> Socket;

  // How a tls: session speaks TLS: with `mContext`, as the server of the handshake or as its
  // client, which expects `mServerName` in the server's certificate (TLSContext.h).
  struct TLSSetup {
    boost::shared_ptr<boost::asio::ssl::context> mContext;
    bool mServer = false;
    std::string mServerName;
  };

  // Makes `socket` non-blocking, as a session needs it: its writes are tried at once and must
  // never stall the I/O thread. False when the system refuses: the failure is then traced,
  // naming `spec`, and `error` says why; the caller closes the socket instead of making a
  // session of it.
  static bool MakeNonBlocking(Socket& socket, const std::string& spec,
                              boost::system::error_code& error);

  // `socket` is connected and non-blocking (MakeNonBlocking), on one of the core's
  // io_contexts, which the session then keeps to. Call Open to start it. `slot` (may be
  // empty) is held until the socket closes: an accepting endpoint counts its sessions so.
  // With `tls`, the session speaks TLS over the socket. Throws std::runtime_error when
  // OpenSSL cannot set the session up (out of memory, a server name it refuses).
  StreamSession(const boost::shared_ptr<NetworkCore>& core,
                const boost::shared_ptr<ServerListeners>& server, Socket&& socket,
                const std::string& spec, const boost::shared_ptr<void>& slot = nullptr,
                const std::optional<TLSSetup>& tls = std::nullopt);

  ~StreamSession() override;

  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  TransportError Send(const std::uint8_t* bytes, std::size_t count) override;

  // Any thread, before Open: ready with an empty text once the session's handshake has
  // finished (at once for a session without TLS), or with why it failed or the session closed
  // before it finished. Called once.
  std::future<std::string> HandshakeOutcome();

  PeerIdentity GetPeer() override;
  // mMaxMessageBytes, at most what a frame header can announce.
  std::size_t GetMaxMessageBytes() override;

 private:
  void BeginTransport() override;
  void StartReceiving() override;
  void ResumeReceiving() override;
  bool CloseTransport(bool flush) override;
  void AbortTransport() override;

  boost::shared_ptr<StreamSession> Self();
  void CloseSocket();  // own thread
  void EndLinger();    // own thread
  // own thread: the handshake ended (failed with `failure`, or timed out).
  void OnHandshake(const boost::system::error_code& failure, bool timedOut);
  // own thread: tells HandshakeOutcome's future, once: `failure`, or empty when it succeeded.
  void ReportHandshake(const std::string& failure);
  // own thread: the peer identity that the socket tells (its address or credentials).
  void ReadSocketPeer();
  void Read();                                                             // own thread
  void OnRead(const boost::system::error_code& error, std::size_t count);  // own thread
  // own thread: writes the output buffer until it is empty or the socket is full. Called by
  // whoever set mWriteScheduled.
  void Write();
  void WriteAnswers();                                     // own thread
  void OnWritten(const boost::system::error_code& error);  // own thread
  void FinishWrite();                                      // own thread
  // own thread: closes on a failed read or write; `what` is "read" or "write".
  void CloseOnError(const char* what, const boost::system::error_code& error);
  // own thread: the time limits. Watch sets the timer for the earliest limit now due, unless
  // it is set for earlier already; OnWatch checks the limits when it expires.
  void Watch();
  void OnWatch(const boost::system::error_code& error);
  // own thread: when the frame limit runs out; empty when no frame is under way or the
  // session does not read.
  std::optional<Clock::time_point> FrameDue() const;
  // own thread: when the idle limit runs out; empty without a limit.
  std::optional<Clock::time_point> IdleDue() const;
  // own thread: notes that large buffers are kept, so that Watch looks at them within
  // kKeepTime.
  void NoteKeeping();
  // own thread, when mKeepCheck has come: lets go of the large buffers that no message used
  // since the last look.
  void KeepLarge(Clock::time_point now);
  bool HoldsLargeBuffers();  // own thread: output buffers or the decoder
  // own thread: takes the room to keep large buffers, unless held already; false when there
  // is none, and then the session keeps none.
  bool StartKeeping();
  void StopKeeping();  // own thread: lets the decoder's vector go and gives the room back
  bool HasQueue();     // own thread: something waits to be written
  // own thread: false, with the read paused and the resume arranged, while memory forbids
  // reading.
  bool MayRead();
  // own thread: reads again after a pause for memory, unless another pause applies.
  void ResumeAfterMemory();
  // own thread: charges or releases the change in what the decoder holds.
  void ChargeFrame();
  std::size_t BacklogBytes();  // the send backlog, taken under mSendMutex

  class ReceivedCredit;
  // The bytes of the session's received messages not yet delivered or dropped, shared with
  // their credits (which may be released on a worker thread, or after the session is gone).
  struct ReceivedBytes {
    std::atomic<std::size_t> mBytes{0};
    std::atomic<bool> mWaiting{false};  // paused for the share: a release resumes the session
  };

  Socket mSocket;  // own thread, after construction
  // tls: only, over mSocket; own thread.
  std::unique_ptr<boost::asio::ssl::stream<Socket&>> mTLS;
  const bool mTLSServer;
  bool mHandshaking;  // own thread: the handshake is under way
  // Made by HandshakeOutcome, set once on the own thread (ReportHandshake).
  std::unique_ptr<std::promise<std::string>> mHandshakeDone;
  // Who the peer is (GetPeer), written before the session is seen: "unix", "tcp" or "tls";
  // the peer's process (unix:); what the handshake verified of its certificate (tls:).
  const char* mPeerTransport;
  std::optional<PeerIdentity::Process> mPeerProcess;
  std::unique_ptr<PeerIdentity> mPeerCertificate;
  FrameDecoder mDecoder;                        // own thread
  std::unique_ptr<std::uint8_t[]> mReadBuffer;  // own thread
  std::size_t mReadBufferBytes;                 // own thread: size of mReadBuffer
  std::vector<FramedMessage> mReceived;         // own thread: the messages of one read
  // Why no read is outstanding, by choice, own thread: the held messages fill the backlog
  // (kHolding), the send backlog passed its share (kBacklogShare), the budget (kBudget).
  enum class Pause { kReading, kHolding, kBacklogShare, kBudget };
  Pause mPause;
  bool mAwaitingMemory;       // own thread: a resume is registered with the core
  std::size_t mChargedFrame;  // own thread: decoder capacity charged against the budget
  const boost::shared_ptr<ReceivedBytes> mReceivedBytes;
  bool mDelivering;           // own thread: delivering the messages of a read
  bool mAnswersWaiting;       // own thread: WriteAnswers is to call Write
  ByteVector mWriting;        // own thread: the frames being written
  std::size_t mWritingBytes;  // own thread: payload bytes of mWriting
  bool mLingering;            // own thread: closed, still writing the queue
  bool mSocketClosed;         // own thread
  bool mLargeWriteUsed;       // own thread: a large output buffer was written since KeepLarge
  bool mReadingBody;          // own thread: the read under way goes to mDecoder's BodyRoom
  bool mKeeping;              // own thread: holds kept room (StartKeeping)
  // own thread: bounds the handshake, then the time limits (Watch), then the lingering.
  boost::asio::steady_timer mTimer;

  // The time limits, own thread: the expiry of mTimer's wait (max() while it waits for none),
  // the arrival of the first byte of the frame under way, and the last bytes read or written.
  Clock::time_point mWatchDue;
  std::optional<Clock::time_point> mFrameStart;
  Clock::time_point mLastTraffic;
  // own thread: when KeepLarge looks at the large buffers kept next; max() while none is kept.
  Clock::time_point mKeepCheck;
  boost::shared_ptr<void> mSlot;  // own thread: released with the socket

  boost::mutex mSendMutex;
  ByteVector mOutgoing;       // guarded by mSendMutex: frames not yet taken by the writer
  std::size_t mBacklogBytes;  // guarded by mSendMutex: payload of mOutgoing and mWriting
  bool mWriteScheduled;       // guarded by mSendMutex: a write is due, queued or running
};

}  // namespace quilltransport
