/*
 * Turns callbacks from several threads into one outcome for a single waiting thread. An answer
 * passes BeginAnswer, is printed without the lock and leaves through EndAnswer, while the other
 * events go straight to Decide. mDecided closes the gate to later answers, and mPrinting holds
 * Wait back for those already through it.
 */
#include "AnswerCollector.h"

#include "JSONText.h"
#include "ToolOutput.h"

#include <quillmarshal/ErrorCodes.h>

#include <string>

namespace quillrpc {

AnswerCollector::AnswerCollector(std::size_t wanted, bool print)
    : mWanted(wanted), mPrint(print), mLastAnswer(Clock::now()) {}

void AnswerCollector::OnResult(const quillmarshal::Variant& result) {
  if (!BeginAnswer(nullptr)) return;
  if (mPrint) PrintLine(ToJSONText(result));
  EndAnswer();
}

void AnswerCollector::OnError(std::int32_t code, const quillmarshal::WString& message) {
  if (code == quillmarshal::kErrorConnectionTerminated) {
    OnClosed();
    return;
  }
  const Outcome outcome = Outcome::kErrorAnswer;
  if (!BeginAnswer(&outcome)) return;
  if (mPrint) PrintErrorAnswer(code, quillcore::UTF16to8(message));
  EndAnswer();
}

void AnswerCollector::OnClosed() { DecideNow(Outcome::kConnectionLost); }

void AnswerCollector::OnEnd() { DecideNow(Outcome::kEnded); }

void AnswerCollector::OnInterrupted(int signal) {
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    // Must come before Decide, which sets mDecided; a signal that arrives after another outcome
    // leaves mSignal at 0.
    if (!mDecided) mSignal = signal;
    Decide(Outcome::kInterrupted);
  }
  mChanged.notify_all();
}

AnswerCollector::Outcome AnswerCollector::Wait(std::chrono::milliseconds idle) {
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mDecided) {
    // Worked out again after each wake, so every answer restarts the allowance: with an idle of 5
    // s, an answer at 3 s moves the deadline from 5 s to 8 s.
    const Clock::time_point deadline = mLastAnswer + idle;
    if (Clock::now() >= deadline) {
      Decide(mWanted == 0 ? Outcome::kQuiet : Outcome::kTimedOut);
      break;
    }
    mChanged.wait_until(lock, deadline);
  }
  // mDecided is set by now, so mPrinting can only fall.
  mChanged.wait(lock, [this] { return mPrinting == 0; });
  return mOutcome;
}

std::size_t AnswerCollector::Answers() {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mAnswers;
}

int AnswerCollector::Signal() {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mSignal;
}

bool AnswerCollector::BeginAnswer(const Outcome* outcome) {
  const std::lock_guard<std::mutex> lock(mMutex);
  if (mDecided) return false;
  ++mPrinting;
  ++mAnswers;
  mLastAnswer = Clock::now();
  if (outcome != nullptr) {
    Decide(*outcome);
  } else if (mWanted != 0 && mAnswers == mWanted) {
    // With 3 wanted, the third answer decides here and is still printed, since this call returns
    // true; a fourth is turned away above.
    Decide(Outcome::kComplete);
  }
  return true;
}

void AnswerCollector::EndAnswer() {
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    --mPrinting;
  }
  mChanged.notify_all();
}

void AnswerCollector::Decide(Outcome outcome) {
  if (mDecided) return;
  mDecided = true;
  mOutcome = outcome;
}

void AnswerCollector::DecideNow(Outcome outcome) {
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    Decide(outcome);
  }
  mChanged.notify_all();
}

}  // namespace quillrpc
