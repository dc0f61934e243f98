#pragma once

#include "PeerOptions.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillhosts {

// What `quill_hosts_peer load` sends, and how long it goes on.
struct LoadOptions {
  std::string mSpec;
  std::uint64_t mCalls = 100000;  // per session
  int mInFlight = 16;
  std::size_t mPayloadBytes = 100;
  double mSeconds = 3600;  // longest time to send calls, in all
  double mDrainSeconds = 30;
  bool mReconnect = false;
  int mReconnectMaxDelayMilliseconds = 1000;
};

// One connection: sends the calls of a CountedLoad on it until they run out, --seconds pass,
// SIGINT/SIGTERM or the first error; waits up to --drain for those in flight; prints
// "progress answered=N" every half second and the summary's "result ..." line. Exit status 0
// when every call ended once with its own echo, 1 otherwise, 2 when it cannot connect.
int RunLoad(const LoadOptions& load, const PeerOptions& peer);

// The same through a ReconnectingClient (at most --reconnect-max-delay between attempts):
// each session that opens gets a CountedLoad of its own, started as the session is ready and
// summarised ("result session=N ...") once its calls have all ended; a lost session's calls
// end with -10001, and the next session carries on. Prints "state ready" and "state lost
// REASON" as the client hears them and "progress session=N answered=M". Ends on --seconds or
// a signal, or when a session's calls run out. Exit status 0 when in every session each call
// ended once, with its own echo or (in a lost session) -10001, and the last session had no
// error; 1 otherwise.
int RunReconnectingLoad(const LoadOptions& load, const PeerOptions& peer);

}  // namespace quillhosts
