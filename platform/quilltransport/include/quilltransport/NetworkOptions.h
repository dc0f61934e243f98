#pragma once

#include <cstddef>

namespace quilltransport {

// Settings of one Network, fixed when it is created.
struct NetworkOptions {
  // Threads that run the network's I/O, listeners and tasks; 0 counts as 1. Sessions and
  // endpoints are spread over them in turn, and each keeps to its thread.
  std::size_t mIOThreads = 2;
  // Largest message a session accepts, in bytes. A socket peer announcing a longer frame is
  // disconnected before anything is allocated for it; Send refuses longer messages with
  // kTransportErrorSendFailed. Values past 4 GiB - 1 (the largest length the 4-byte frame
  // header holds) count as that.
  std::size_t mMaxMessageBytes = std::size_t{64} * 1024 * 1024;
  // Largest backlog of a session, in bytes of message payload: what Send has queued and the
  // socket has not yet taken (for memory: what the peer has not yet delivered). A Send that
  // would pass it fails with kTransportErrorBacklogFull. The same figure bounds the messages
  // a session holds back while it has no request listener.
  std::size_t mMaxBacklogBytes = std::size_t{64} * 1024 * 1024;
};

}  // namespace quilltransport
