#include "LoadRuns.h"

#include "CountedLoad.h"
#include "SignalPipe.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ReconnectingClient.h>

#include <quilltransport/Network.h>

#include <quillcore/WString.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace quillhosts {

namespace {

typedef CountedLoad::Clock Clock;

constexpr std::chrono::milliseconds kProgressInterval(500);

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs `calls` until they have all ended, `end` passes or a signal comes; then stops the
// sending and waits up to `drain` for the calls in flight. True when they all ended.
// `session` (0: none) tags the progress lines. Sets `interrupted` when a signal came.
bool Drive(CountedLoad& calls, int inFlight, Clock::time_point end, Clock::duration drain,
           SignalPipe& signals, int session, bool& interrupted, Clock::duration& elapsed) {
  const Clock::time_point start = Clock::now();
  const std::string tag = session > 0 ? "session=" + std::to_string(session) + " " : "";
  calls.Start(inFlight);
  bool idle = false;
  while (!(idle = calls.WaitIdle(std::min(Clock::now() + kProgressInterval, end)))) {
    if (signals.Wait(std::chrono::milliseconds(0)) != 0) interrupted = true;
    if (interrupted || Clock::now() >= end) break;
    PrintLine("progress " + tag + "answered=" + std::to_string(calls.Answered()));
  }
  calls.Stop();
  elapsed = Clock::now() - start;
  return idle || calls.WaitIdle(Clock::now() + drain);
}

// The state changes of a ReconnectingClient, for a thread to wait on.
// Threads: Hear on the client's thread, the rest on one other. Locks: mMutex around all.
class StateLog {
 public:
  void Hear(const quillmarshal::ConnectionEvent& event) {
    const std::lock_guard<std::mutex> lock(mMutex);
    mState = event.mState;
    switch (event.mState) {
      case quillmarshal::ConnectionState::kConnecting:
        break;
      case quillmarshal::ConnectionState::kReady:
        PrintLine("state ready");
        break;
      case quillmarshal::ConnectionState::kLost:
        PrintLine("state lost " + event.mReason);
        break;
      case quillmarshal::ConnectionState::kGivenUp:
        PrintLine("state given-up");
        break;
    }
    mChanged.notify_all();
  }

  // The client once one is ready; empty when `until` passes, the client gives up or a signal
  // comes (which sets `interrupted`).
  boost::shared_ptr<quillmarshal::RPCClient> WaitReady(quillmarshal::ReconnectingClient& client,
                                                       Clock::time_point until, SignalPipe& signals,
                                                       bool& interrupted) {
    while (Clock::now() < until) {
      if (const boost::shared_ptr<quillmarshal::RPCClient> ready = client.GetClient()) return ready;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mState == quillmarshal::ConnectionState::kGivenUp) break;
        mChanged.wait_until(lock, std::min(Clock::now() + kProgressInterval, until));
      }
      if (signals.Wait(std::chrono::milliseconds(0)) != 0) {
        interrupted = true;
        break;
      }
    }
    return nullptr;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  quillmarshal::ConnectionState mState = quillmarshal::ConnectionState::kConnecting;
};

}  // namespace

int RunLoad(const LoadOptions& load, const PeerOptions& peer) {
  SignalPipe signals({SIGINT, SIGTERM});
  bool clean = false;
  try {
    const boost::shared_ptr<quilltransport::Network> network =
        quilltransport::Network::Create(ToNetworkOptions(peer));
    const boost::shared_ptr<quilltransport::Session> session = network->Connect(load.mSpec);
    auto client =
        std::make_unique<quillmarshal::RPCClient>(session, quillcore::AsciiToUTF16("hosts"));
    CountedLoad calls(*client, load.mCalls, load.mPayloadBytes);
    bool interrupted = false;
    Clock::duration elapsed{};
    const bool drained = Drive(calls, load.mInFlight, Clock::now() + Seconds(load.mSeconds),
                               Seconds(load.mDrainSeconds), signals, 0, interrupted, elapsed);
    const CountedLoad::Summary summary = calls.Summarise(elapsed);
    // Printed before the teardown, which may take its time.
    PrintLine(summary.mLine + " drained=" + (drained ? "1" : "0"));
    clean = drained && summary.mExactlyOnce && summary.mErrors == 0;
    // The client goes first: it ends whatever is still pending, which calls into `calls`.
    client.reset();
    session->Disconnect();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quill_hosts_peer load: %s\n", failure.what());
    return 2;
  }
  return clean ? 0 : 1;
}

int RunReconnectingLoad(const LoadOptions& load, const PeerOptions& peer) {
  SignalPipe signals({SIGINT, SIGTERM});
  const Clock::time_point end = Clock::now() + Seconds(load.mSeconds);
  bool clean = true;
  bool lastClean = false;
  const boost::shared_ptr<quilltransport::Network> network =
      quilltransport::Network::Create(ToNetworkOptions(peer));
  StateLog states;
  quillmarshal::ReconnectOptions reconnect;
  reconnect.mMaxDelay = std::chrono::milliseconds(load.mReconnectMaxDelayMilliseconds);
  quillmarshal::ReconnectingClient client(
      network, load.mSpec, quillcore::AsciiToUTF16("hosts"), reconnect,
      [&states](const quillmarshal::ConnectionEvent& event) { states.Hear(event); });
  bool interrupted = false;
  for (int session = 1; !interrupted && Clock::now() < end; ++session) {
    const boost::shared_ptr<quillmarshal::RPCClient> rpc =
        states.WaitReady(client, end, signals, interrupted);
    if (!rpc) break;
    CountedLoad calls(*rpc, load.mCalls, load.mPayloadBytes);
    Clock::duration elapsed{};
    const bool drained = Drive(calls, load.mInFlight, end, Seconds(load.mDrainSeconds), signals,
                               session, interrupted, elapsed);
    const CountedLoad::Summary summary = calls.Summarise(elapsed);
    PrintLine("result session=" + std::to_string(session) + " " + summary.mLine.substr(7) +
              " drained=" + (drained ? "1" : "0"));
    clean = clean && drained && summary.mExactlyOnce && summary.mErrors == summary.mLostErrors;
    lastClean = drained && summary.mExactlyOnce && summary.mErrors == 0;
    if (!drained || summary.mErrors == 0) break;  // stopped, or the calls ran out
  }
  client.Stop();
  return clean && lastClean ? 0 : 1;
}

}  // namespace quillhosts
