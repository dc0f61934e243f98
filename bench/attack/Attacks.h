#pragma once

#include "ServerProcess.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quillattack {

// What an attack gets: the server under attack, how long to attack, and how long after that
// to wait for answers that are due.
struct AttackSetup {
  ServerProcess* mServer = nullptr;
  std::string mSpec;          // as the server printed it
  std::string mQuillrpc;      // the tool, for attacks that run `quillrpc call`
  std::string mLogDirectory;  // where attacks may leave the output of what they run
  double mSeconds = 10;
  double mGraceSeconds = 10;
  std::size_t mDescriptorLimit = 0;  // the server's RLIMIT_NOFILE when mLowDescriptors
};

// What it saw. For attacks that send whole requests, mRequests counts those sent and
// mAnswered those answered (result or error) on their connection.
struct AttackOutcome {
  bool mSendsRequests = false;
  std::size_t mRequests = 0;
  std::size_t mAnswered = 0;
  std::string mNote;  // a few words: what happened to the attackers' connections
};

// One attack. Run attacks the server for about mSeconds (plus the grace for answers), then
// closes every socket it opened and ends every child it started before it returns.
// mLowDescriptors: the server runs under the harness's lowered RLIMIT_NOFILE.
struct Attack {
  const char* mName;
  const char* mSummary;
  bool mLowDescriptors;
  AttackOutcome (*mRun)(const AttackSetup& setup);
};

const std::vector<Attack>& AllAttacks();

// The attacks, by the file that holds them.
AttackOutcome DeepFrame(const AttackSetup& setup);
AttackOutcome DeepFrames(const AttackSetup& setup);
AttackOutcome SlowFrames(const AttackSetup& setup);
AttackOutcome UnreadAnswers(const AttackSetup& setup);
AttackOutcome StoppedPeers(const AttackSetup& setup);
AttackOutcome AbandonedSleeps(const AttackSetup& setup);
AttackOutcome Descriptors(const AttackSetup& setup);
AttackOutcome ListenQueue(const AttackSetup& setup);

}  // namespace quillattack
