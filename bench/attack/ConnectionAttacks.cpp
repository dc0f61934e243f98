// The attacks through connections: a server out of descriptors, and a full listen queue.

#include "Attacks.h"
#include "StreamSocket.h"
#include "Wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillattack {

namespace {

// Connections that hold every descriptor the server may open, and more.
class HeldConnections {
 public:
  ~HeldConnections() {
    for (const int socket : mSockets) close(socket);
  }
  // Opens `count` plain connections; the kernel completes them whether or not the server
  // accepts them.
  void Open(const std::string& spec, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) mSockets.push_back(quillbench::ConnectStream(spec));
  }
  // Opens connections without waiting until `count` of them in a row do not complete
  // within 200 ms (the listen queue is full), or `most` are open. Returns how many.
  std::size_t FillQueue(const std::string& spec, std::size_t most);

 private:
  std::vector<int> mSockets;
};

// Starts connecting to `spec` without blocking; -1 when the queue refuses at once (unix).
int StartConnect(const std::string& spec);

std::size_t HeldConnections::FillQueue(const std::string& spec, std::size_t most) {
  std::size_t opened = 0;
  std::size_t stuck = 0;
  while (opened < most && stuck < 8) {
    const int socket = StartConnect(spec);
    if (socket < 0) {
      ++stuck;
      continue;
    }
    mSockets.push_back(socket);
    ++opened;
    pollfd entry{socket, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    const bool done = poll(&entry, 1, 200) > 0 &&
                      getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    stuck = done ? 0 : stuck + 1;
  }
  return opened;
}

int StartConnect(const std::string& spec) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (spec.compare(0, 5, "unix:") == 0) {
    auto* local = reinterpret_cast<sockaddr_un*>(&address);
    local->sun_family = AF_UNIX;
    spec.copy(local->sun_path, sizeof local->sun_path - 1, 5);
    length = sizeof(sockaddr_un);
  } else {
    const std::string rest = spec.substr(4);
    std::string host = rest.substr(0, rest.rfind(':'));
    const auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(rest.rfind(':') + 1)));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    auto* six = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1) {
      four->sin_family = AF_INET;
      four->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) == 1) {
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    } else {
      throw std::runtime_error("listen-queue takes a numeric host: " + spec);
    }
  }
  const int socket = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
      errno == EINPROGRESS) {
    return socket;
  }
  close(socket);  // a full unix queue refuses at once (EAGAIN)
  return -1;
}

// A new connection sends one echo: what became of it within `seconds`.
std::string Probe(const std::string& spec, double seconds) {
  const int socket = quillbench::ConnectStream(spec);
  std::string text;
  const Clock::time_point until = After(seconds);
  std::string result;
  if (!SendUntil(socket, RequestFrame(1, "echo", "[1]"), until)) {
    result = "could not send";
  } else {
    switch (ReadFrameText(socket, text, until)) {
      case ReadOutcome::kFrame:
        result = "answered";
        break;
      case ReadOutcome::kClosed:
        result = "closed";
        break;
      case ReadOutcome::kTimedOut:
        result = "no answer";
        break;
    }
  }
  close(socket);
  return result;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// Runs `quillrpc call --connect SPEC --timeout 2000 echo [1]` and times it; killed after
// `seconds`.
std::string TimedCall(const AttackSetup& setup, double seconds) {
  const Clock::time_point start = Clock::now();
  const std::string logPath = setup.mLogDirectory + "/listen-queue-call.log";
  const pid_t call = fork();
  if (call == 0) {
    const int null = open("/dev/null", O_RDONLY);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execl(setup.mQuillrpc.c_str(), setup.mQuillrpc.c_str(), "call", "--connect",
          setup.mSpec.c_str(), "--timeout", "2000", "echo", "[1]", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (call < 0) return "cannot fork";
  const Clock::time_point until = After(seconds);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(call, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (done == 0) {
    kill(call, SIGKILL);
    waitpid(call, &status, 0);
    return "call still waiting after " + Seconds(took) + ", killed";
  }
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream log(logPath);
  std::string said;
  std::getline(log, said);
  return "call ended in " + Seconds(took) + " with status " + std::to_string(exitStatus) +
         (said.empty() ? std::string() : ": " + said);
}

}  // namespace

AttackOutcome Descriptors(const AttackSetup& setup) {
  const Clock::time_point until = After(setup.mSeconds);
  HeldConnections held;
  held.Open(setup.mSpec, setup.mDescriptorLimit + 32);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t peak = setup.mServer->Descriptors();
  const std::string probe = Probe(setup.mSpec, 2);
  std::this_thread::sleep_until(until);
  AttackOutcome outcome;
  outcome.mNote = "server fds " + std::to_string(peak) + " of " +
                  std::to_string(setup.mDescriptorLimit) + "; a new connection: " + probe;
  return outcome;
}

AttackOutcome ListenQueue(const AttackSetup& setup) {
  const Clock::time_point until = After(setup.mSeconds);
  HeldConnections held;
  held.Open(setup.mSpec, setup.mDescriptorLimit + 32);
  const std::size_t queued = held.FillQueue(setup.mSpec, 8192);
  const std::string call = TimedCall(setup, 15);
  std::this_thread::sleep_until(until);
  AttackOutcome outcome;
  outcome.mNote = std::to_string(setup.mDescriptorLimit + 32 + queued) + " connections; " + call;
  return outcome;
}

}  // namespace quillattack
