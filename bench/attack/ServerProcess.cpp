#include "ServerProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quillattack {

namespace {

constexpr char kListening[] = "quillrpc serve: listening on ";
constexpr char kOwnLine[] = "quillrpc serve: ";

void SetLimit(int resource, std::size_t value) {
  if (value == 0) return;
  rlimit limit{};
  getrlimit(resource, &limit);
  limit.rlim_cur = value;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < value) limit.rlim_cur = limit.rlim_max;
  setrlimit(resource, &limit);
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "gone";
}

}  // namespace

ServerProcess::ServerProcess(std::string quillrpc, std::string logPath)
    : mQuillrpc(std::move(quillrpc)), mLogPath(std::move(logPath)) {}

ServerProcess::~ServerProcess() { Stop(); }

void ServerProcess::Start(const std::string& spec, const ServerLimits& limits) {
  const int log = open(mLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("cannot write " + mLogPath);
  mPid = fork();
  if (mPid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a harness that dies takes its server along
    SetLimit(RLIMIT_AS, limits.mAddressSpaceBytes);
    SetLimit(RLIMIT_NOFILE, limits.mDescriptors);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    execl(mQuillrpc.c_str(), mQuillrpc.c_str(), "serve", "--listen", spec.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(log);
  if (mPid < 0) throw std::runtime_error("cannot fork");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(mLogPath);
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, sizeof kListening - 1, kListening) == 0) {
        mSpec = line.substr(sizeof kListening - 1);
        return;
      }
    }
    std::string status;
    if (!Alive(&status)) throw std::runtime_error("quillrpc serve " + status + ", see " + mLogPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("quillrpc serve did not start listening, see " + mLogPath);
}

bool ServerProcess::Alive(std::string* status) {
  if (mPid > 0) {
    int raw = 0;
    if (waitpid(mPid, &raw, WNOHANG) == mPid) {
      mExit = Describe(raw);
      mPid = -1;
    }
  }
  if (status != nullptr) *status = mExit;
  return mPid > 0;
}

std::size_t ServerProcess::StatusField(const char* name) const {
  if (mPid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(mPid) + "/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::strtoull(&line[key.size()], nullptr, 10);
  }
  return 0;
}

std::size_t ServerProcess::ResidentKiB() const { return StatusField("VmRSS"); }

std::size_t ServerProcess::PeakResidentKiB() const { return StatusField("VmHWM"); }

std::size_t ServerProcess::Descriptors() const {
  if (mPid <= 0) return 0;
  DIR* directory = opendir(("/proc/" + std::to_string(mPid) + "/fd").c_str());
  if (directory == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count;
}

std::size_t ServerProcess::LogLines() const {
  std::ifstream in(mLogPath);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, sizeof kOwnLine - 1, kOwnLine) != 0) ++count;
  }
  return count;
}

void ServerProcess::Stop() {
  if (!Alive()) return;
  kill(mPid, SIGCONT);  // an attack may have stopped it
  kill(mPid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Alive() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (Alive()) {
    kill(mPid, SIGKILL);
    int raw = 0;
    waitpid(mPid, &raw, 0);
    mPid = -1;
    mExit = "killed after SIGTERM did not stop it";
  }
}

}  // namespace quillattack
