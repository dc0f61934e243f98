#pragma once

#include <cstdint>

namespace quillmarshal {

/// What an RPCServer has counted since it was made (RPCServer::GetCounters): a plain snapshot,
/// each member read on its own, so that members taken together may be a moment apart.
struct RPCServerCounters {
  std::uint64_t mSessionsOpen = 0;       ///< sessions started and not closed yet (refused included
                                         ///< until the transport closes them)
  std::uint64_t mSessionsStarted = 0;    ///< sessions the transport offered
  std::uint64_t mSessionsRefused = 0;    ///< refused by the session start listener (or the server
                                         ///< being destroyed)
  std::uint64_t mRequestsReceived = 0;   ///< messages with "id"
  std::uint64_t mExchangesReceived = 0;  ///< messages with "xid" and no "id"
  std::uint64_t mCancellationsReceived = 0;  ///< "rpc.cancel" notifications, known calls or not
  std::uint64_t mCallsInProgress = 0;        ///< RPCServer::CountCallsInProgress
  std::uint64_t mBusyAnswers = 0;            ///< calls answered -10008 "Server busy"
                                             ///< (SetMaxCallsPerSession)
  std::uint64_t mUnparsedTexts = 0;  ///< received texts that are no JSON object the reader takes
                                     ///< (malformed, too deep, past the node budget)
  std::uint64_t mOutOfMemory = 0;    ///< std::bad_alloc while a message was read or handled
};

}  // namespace quillmarshal
