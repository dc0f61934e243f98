#include "GoodClient.h"

#include "StreamSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quillattack {

GoodClient::GoodClient(const std::string& spec, double requestsPerSecond, std::size_t connections) {
  for (std::size_t i = 0; i < connections; ++i) {
    mSockets.push_back(quillbench::ConnectStream(spec));
    const int socket = mSockets.back();
    mReaders.emplace_back([this, socket] { Read(socket); });
  }
  mSender = std::thread([this, requestsPerSecond] { Send(requestsPerSecond); });
}

GoodClient::~GoodClient() {
  if (!mFinished) Finish(0);
}

void GoodClient::Send(double requestsPerSecond) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / requestsPerSecond));
  Clock::time_point next = Clock::now();
  for (std::uint64_t id = 1; mSending.load(); ++id) {
    const std::string frame = RequestFrame(id, "echo", "[\"ping\"]");
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      mDue.emplace(id, Clock::now());
      ++mSent;
    }
    // A server that stops reading must not hold up the schedule for long.
    const int socket = mSockets[id % mSockets.size()];
    if (!SendUntil(socket, frame, Clock::now() + interval * 10) && PeerClosed(socket)) return;
    next += interval;
    const auto now = Clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

void GoodClient::Read(int socket) {
  std::string text;
  while (mReading.load()) {
    const ReadOutcome outcome = ReadFrameText(socket, text, After(0.1));
    if (outcome == ReadOutcome::kClosed) return;
    if (outcome == ReadOutcome::kTimedOut) continue;
    const Clock::time_point now = Clock::now();
    std::uint64_t id = 0;
    const std::lock_guard<std::mutex> lock(mMutex);
    const auto due = AnswerID(text, id) ? mDue.find(id) : mDue.end();
    if (due == mDue.end()) {
      ++mUnexpected;
      continue;
    }
    RecordLatency(now - due->second);
    mDue.erase(due);
    ++mAnswered;
    if (IsErrorAnswer(text)) ++mErrors;
  }
}

void GoodClient::RecordLatency(Clock::duration latency) {
  mHistogram.Record(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count()));
  mMax = std::max(mMax, latency);
}

GoodClientReport GoodClient::Finish(double graceSeconds) {
  mFinished = true;
  mSending = false;
  mSender.join();
  const Clock::time_point until = After(graceSeconds);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      if (mDue.empty()) break;
    }
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  mReading = false;
  for (std::thread& reader : mReaders) reader.join();
  for (const int socket : mSockets) close(socket);
  GoodClientReport report;
  const Clock::time_point now = Clock::now();
  for (const auto& due : mDue) RecordLatency(now - due.second);
  const auto milliseconds = [](double nanoseconds) { return nanoseconds / 1e6; };
  report.mSent = mSent;
  report.mAnswered = mAnswered;
  report.mErrors = mErrors;
  report.mUnexpected = mUnexpected;
  report.mUnanswered = mDue.size();
  report.mP50 = milliseconds(mHistogram.Quantile(0.5));
  report.mP99 = milliseconds(mHistogram.Quantile(0.99));
  report.mMax = std::chrono::duration<double, std::milli>(mMax).count();
  return report;
}

}  // namespace quillattack
