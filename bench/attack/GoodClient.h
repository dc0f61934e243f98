#pragma once

#include "LatencyHistogram.h"
#include "Wire.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillattack {

// What the well-behaved client saw. Latencies in milliseconds; a request still unanswered at
// the end counts with its age then, so a stalled server shows in the figures.
struct GoodClientReport {
  std::uint64_t mSent = 0;
  std::uint64_t mAnswered = 0;
  std::uint64_t mErrors = 0;      // answered with an error
  std::uint64_t mUnanswered = 0;  // no answer by the end (or the connection ended)
  std::uint64_t mUnexpected = 0;  // answers to no request due: twice, or a wrong id
  double mP50 = 0;
  double mP99 = 0;
  double mMax = 0;
};

// A client that sends `echo ["ping"]` requests at a steady rate on its own fresh connections,
// taking them in turn, whatever the answers do (the sending does not wait for them), and
// times each answer. Several connections land on different I/O threads of the server, so one
// of them shares the thread of whatever the attack holds up.
// Owns: its sockets, a sender thread and a reader thread for each socket, from the
// constructor to Finish.
// Threads: construct and Finish from one thread.
// Failures: the constructor throws std::runtime_error when it cannot connect.
class GoodClient {
 public:
  GoodClient(const std::string& spec, double requestsPerSecond, std::size_t connections);
  ~GoodClient();

  GoodClient(const GoodClient&) = delete;
  GoodClient& operator=(const GoodClient&) = delete;

  // Stops sending, waits up to `graceSeconds` for the answers still due, and reports.
  GoodClientReport Finish(double graceSeconds);

 private:
  void Send(double requestsPerSecond);
  void Read(int socket);
  void RecordLatency(Clock::duration latency);

  std::vector<int> mSockets;
  std::atomic<bool> mSending{true};
  std::atomic<bool> mReading{true};
  std::mutex mMutex;  // guards mDue and the counts below
  std::unordered_map<std::uint64_t, Clock::time_point> mDue;
  std::uint64_t mSent = 0;
  std::uint64_t mAnswered = 0;
  std::uint64_t mErrors = 0;
  std::uint64_t mUnexpected = 0;
  Clock::duration mMax{0};
  quillmeasure::LatencyHistogram mHistogram;
  std::thread mSender;
  std::vector<std::thread> mReaders;
  bool mFinished = false;
};

}  // namespace quillattack
