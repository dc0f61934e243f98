// The attacks through what the server holds for a peer: answers it cannot deliver, and work
// for a peer that has gone.

#include "Attacks.h"
#include "StreamSocket.h"
#include "Wire.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillattack {

namespace {

// ["xxx..."]: an echo whose answer carries `characters` units of text.
std::string TextParams(std::size_t characters) {
  return "[\"" + std::string(characters, 'x') + "\"]";
}

std::string Count(std::size_t part, std::size_t whole) {
  return std::to_string(part) + "/" + std::to_string(whole);
}

}  // namespace

AttackOutcome UnreadAnswers(const AttackSetup& setup) {
  constexpr std::size_t kClients = 32;
  constexpr std::size_t kRequests = 120;  // 120 answers of 512 KiB: 60 MiB for each client
  const std::string params = TextParams(256 * 1024);
  const Clock::time_point holdUntil = After(setup.mSeconds);
  const Clock::time_point readUntil = After(setup.mSeconds + setup.mGraceSeconds);
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> closed{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      const int socket = quillbench::ConnectStream(setup.mSpec);
      std::size_t mine = 0;
      while (mine < kRequests &&
             SendUntil(socket, RequestFrame(mine + 1, "echo", params), holdUntil)) {
        ++mine;
      }
      sent += mine;
      std::this_thread::sleep_until(holdUntil);
      // Now read what the server kept: every request it took should be answered.
      std::string text;
      std::size_t got = 0;
      ReadOutcome outcome = ReadOutcome::kFrame;
      while (got < mine &&
             (outcome = ReadFrameText(socket, text, readUntil)) == ReadOutcome::kFrame) {
        ++got;
      }
      answered += got;
      if (outcome == ReadOutcome::kClosed) ++closed;
      close(socket);
    });
  }
  for (std::thread& thread : threads) thread.join();
  AttackOutcome outcome;
  outcome.mSendsRequests = true;
  outcome.mRequests = sent;
  outcome.mAnswered = answered;
  outcome.mNote = Count(closed, kClients) + " closed by the server";
  return outcome;
}

AttackOutcome StoppedPeers(const AttackSetup& setup) {
  constexpr std::size_t kPeers = 16;
  constexpr std::size_t kRequests = 200;  // 200 answers of 128 KiB: 25 MiB for each peer
  std::string requests;
  for (std::size_t id = 1; id <= kRequests; ++id) {
    requests += RequestFrame(id, "echo", TextParams(64 * 1024));
  }
  const std::size_t before = setup.mServer->Descriptors();
  const Clock::time_point until = After(setup.mSeconds);
  std::vector<pid_t> peers;
  for (std::size_t i = 0; i < kPeers; ++i) {
    const int socket = quillbench::ConnectStream(setup.mSpec);
    const pid_t peer = fork();
    if (peer == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The peer writes its requests, then stops for good: it never reads, never closes.
      quillbench::WriteAll(socket, reinterpret_cast<const std::uint8_t*>(requests.data()),
                           requests.size());
      raise(SIGSTOP);
      _exit(0);
    }
    close(socket);
    if (peer > 0) peers.push_back(peer);
  }
  std::size_t stopped = 0;
  for (const pid_t peer : peers) {
    int status = 0;
    while (Clock::now() < until && waitpid(peer, &status, WUNTRACED | WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFSTOPPED(status)) ++stopped;
  }
  std::this_thread::sleep_until(until);
  const std::size_t during = setup.mServer->Descriptors();
  for (const pid_t peer : peers) {
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
  }
  AttackOutcome outcome;
  const std::size_t held = during > before ? during - before : 0;
  outcome.mNote = Count(stopped, kPeers) + " peers stopped; " + Count(held, kPeers) +
                  " of their sessions still open at the end";
  return outcome;
}

AttackOutcome AbandonedSleeps(const AttackSetup& setup) {
  constexpr std::size_t kRequests = 60;
  // Each request carries 1 M characters beside its params (2 MB of text), which the server
  // reads and ignores; the sleep outlasts the attack.
  const std::string pad(1 << 20, 'x');
  const int socket = quillbench::ConnectStream(setup.mSpec);
  const Clock::time_point until = After(setup.mSeconds);
  std::size_t sent = 0;
  for (std::size_t id = 1; id <= kRequests; ++id) {
    const std::string json = "{\"id\":" + std::to_string(id) +
                             ",\"method\":\"sleep\",\"params\":[600000],\"pad\":\"" + pad + "\"}";
    if (!SendUntil(socket, JSONFrame(json), until)) break;
    ++sent;
  }
  // Gone once the server has had a quarter of the time to read them.
  std::this_thread::sleep_until(After(setup.mSeconds / 4));
  close(socket);
  std::this_thread::sleep_until(until);
  AttackOutcome outcome;
  outcome.mNote = Count(sent, kRequests) + " sent, then the client closed";
  return outcome;
}

}  // namespace quillattack
