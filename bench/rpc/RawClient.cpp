// The floor of the round-trip benchmarks, client side: opens N sockets to bench_rpc_raw_server,
// keeps K frames of P bytes in flight on each and times each frame from the moment it is
// queued for its socket until the read that completes its echo.
//
// The sockets are shared out in turn among T threads (--threads, default min(N, the machine's
// cores)). A thread that owns one socket and has nothing left to write blocks in read, as a
// ping-pong does; otherwise it waits in epoll for its sockets to become readable, or writable
// while some of their frames are still unwritten. Writes never block, so a thread always reads
// the echoes that fill the socket while its own frames are still going out (K large frames
// cannot deadlock). The frames that replace the answered ones leave in one write.
//
//   bench_rpc_raw_client --connect SPEC [--sessions N] [--inflight K] [--seconds S]
//                        [--payload P] [--threads T]

#include "BenchArguments.h"
#include "LatencyRecorder.h"
#include "StreamSocket.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillbench::LatencyRecorder;

// One socket and its calls. Threads: only the thread that owns it.
struct Connection {
  int mSocket = -1;
  quillbench::FrameReader mReader;
  std::string mOut;          // frames queued and not yet taken by the socket
  std::size_t mWritten = 0;  // bytes of mOut taken
  std::deque<LatencyRecorder::Clock::time_point> mSent;  // frames in flight, oldest first
  bool mWaitsToWrite = false;                            // EPOLLOUT is asked for
  bool mOpen = true;
};

// Runs the calls of some connections on the calling thread until all of them end.
class Driver {
 public:
  Driver(LatencyRecorder& recorder, const std::vector<std::uint8_t>& payload, int inFlight)
      : mRecorder(recorder), mPayload(payload), mInFlight(inFlight) {}

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  ~Driver() {
    if (mPoll >= 0) close(mPoll);
  }

  void Add(int socket) {
    mConnections.push_back(std::make_unique<Connection>());
    mConnections.back()->mSocket = socket;
  }

  void Run() {
    mPoll = epoll_create1(EPOLL_CLOEXEC);
    if (mPoll < 0) throw std::runtime_error("cannot create an epoll instance");
    for (const std::unique_ptr<Connection>& connection : mConnections) {
      Watch(*connection, EPOLL_CTL_ADD, false);
      for (int i = 0; i < mInFlight; ++i) Queue(*connection);
      Flush(*connection);
    }
    std::size_t open = mConnections.size();
    for (const std::unique_ptr<Connection>& connection : mConnections) {
      if (!connection->mOpen) --open;
    }
    std::vector<epoll_event> events(std::max<std::size_t>(mConnections.size(), 1));
    while (open > 0) {
      if (mConnections.size() == 1 && !mConnections.front()->mWaitsToWrite) {
        open -= Answer(*mConnections.front(), true) ? 1 : 0;
        continue;
      }
      const int ready = epoll_wait(mPoll, events.data(), static_cast<int>(events.size()), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw std::runtime_error("epoll_wait failed");
      for (int i = 0; i < ready; ++i) {
        Connection& connection = *static_cast<Connection*>(events[i].data.ptr);
        if (!connection.mOpen) continue;
        if ((events[i].events & EPOLLOUT) != 0) Flush(connection);
        if (connection.mOpen && (events[i].events & ~EPOLLOUT) != 0) Answer(connection, false);
        if (!connection.mOpen) --open;
      }
    }
  }

 private:
  void Watch(Connection& connection, int operation, bool write) {
    quillbench::WatchSocket(mPoll, operation, connection.mSocket, &connection, write);
    connection.mWaitsToWrite = write;
  }

  void Queue(Connection& connection) {
    connection.mSent.push_back(LatencyRecorder::Clock::now());
    quillbench::AppendFrame(connection.mOut, mPayload.data(), mPayload.size());
  }

  // Writes what the socket takes of the queued frames.
  void Flush(Connection& connection) {
    const std::size_t left = connection.mOut.size() - connection.mWritten;
    const long written = quillbench::WriteSome(
        connection.mSocket,
        reinterpret_cast<const std::uint8_t*>(connection.mOut.data()) + connection.mWritten, left);
    if (written < 0) {
      End(connection);
      return;
    }
    connection.mWritten += static_cast<std::size_t>(written);
    const bool rest = connection.mWritten < connection.mOut.size();
    if (!rest) {
      connection.mOut.clear();
      connection.mWritten = 0;
    }
    if (rest != connection.mWaitsToWrite) Watch(connection, EPOLL_CTL_MOD, rest);
  }

  // Reads what has arrived, records the echoes it completes and queues their successors.
  // True when this ended the connection.
  bool Answer(Connection& connection, bool wait) {
    const quillbench::FrameReader::ReadResult read =
        connection.mReader.Read(connection.mSocket, wait);
    if (read == quillbench::FrameReader::ReadResult::kNothingYet) return false;
    if (read == quillbench::FrameReader::ReadResult::kEnd) {
      End(connection);
      return true;
    }
    const LatencyRecorder::Clock::time_point answered = LatencyRecorder::Clock::now();
    const std::uint8_t* body = nullptr;
    std::size_t count = 0;
    bool again = false;
    while (!connection.mSent.empty() && connection.mReader.Next(body, count)) {
      if (count == mPayload.size()) {
        mRecorder.Record(connection.mSent.front(), answered);
      } else {
        mRecorder.RecordFailure();
      }
      connection.mSent.pop_front();
      if (mRecorder.Running()) {
        Queue(connection);
        again = true;
      }
    }
    if (again) Flush(connection);
    if (connection.mOpen && connection.mSent.empty()) End(connection);
    return !connection.mOpen;
  }

  // Closes the socket; the frames still in flight count as failures.
  void End(Connection& connection) {
    mRecorder.RecordFailure(connection.mSent.size());
    connection.mSent.clear();
    connection.mOpen = false;
    close(connection.mSocket);
  }

  LatencyRecorder& mRecorder;
  const std::vector<std::uint8_t>& mPayload;
  const int mInFlight;
  std::vector<std::unique_ptr<Connection>> mConnections;
  int mPoll = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, false);
  LatencyRecorder recorder(arguments);
  try {
    const std::size_t sessions = static_cast<std::size_t>(arguments.mSessions);
    const std::size_t cores = std::max(std::thread::hardware_concurrency(), 1u);
    const std::size_t threads =
        std::min(sessions, arguments.mThreads > 0 ? arguments.mThreads : cores);
    const std::vector<std::uint8_t> payload(arguments.mPayloadBytes, 'x');
    std::vector<std::unique_ptr<Driver>> drivers;
    for (std::size_t i = 0; i < threads; ++i) {
      drivers.push_back(std::make_unique<Driver>(recorder, payload, arguments.mInFlight));
    }
    for (std::size_t i = 0; i < sessions; ++i) {
      drivers[i % threads]->Add(quillbench::ConnectStream(arguments.mSpec));
    }

    recorder.Start();
    std::vector<std::thread> running;
    std::vector<std::exception_ptr> failures(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      running.emplace_back([&drivers, &failures, i] {
        try {
          drivers[i]->Run();
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
    for (std::thread& thread : running) thread.join();
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
    return 1;
  }
  return recorder.Report("raw");
}
