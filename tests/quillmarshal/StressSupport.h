#pragma once

// Helpers of the stress tests over real sessions: the time budget, the endpoints, a ledger
// that checks every request ends exactly once, resident memory, and raw sockets that play a
// hostile peer.

#include "RPCTestSupport.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Network.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace stresstest {

using quillmarshal::Variant;
using quillmarshal::WString;
using Clock = std::chrono::steady_clock;

// Whether the build is instrumented; memory figures mean little then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The seconds a stress loop runs: the environment variable `variable` when it holds a
// positive number, else `fallback`. The loops stop by themselves once it has passed.
inline double BudgetSeconds(double fallback, const char* variable = "QUILL_STRESS_SECONDS") {
  const char* value = std::getenv(variable);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  return end != value && seconds > 0 ? seconds : fallback;
}

inline Clock::time_point After(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Resident memory of this process in bytes: now (/proc/self/statm), and at its peak (VmHWM).
inline std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

inline std::size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Starts a new peak: the kernel resets VmHWM to the current resident size.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double Megabytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); }

// The two socket endpoints of the Network.
enum class Wire { kUnix, kTcp };

inline std::string WireName(const ::testing::TestParamInfo<Wire>& info) {
  return info.param == Wire::kUnix ? "Unix" : "Tcp";
}

// A fresh endpoint to listen on; a tcp port is chosen by the system.
inline std::string ListenSpec(Wire wire, const std::string& label) {
  static std::atomic<int> sCount(0);
  if (wire == Wire::kTcp) return "tcp:127.0.0.1:0";
  return "unix:/tmp/qm-" + std::to_string(::getpid()) + "-" + label + "-" +
         std::to_string(sCount.fetch_add(1)) + ".sock";
}

// An object {"method": method, "params": params}.
inline Variant Message(const char* method, quillmarshal::Array params) {
  const Variant message = boost::make_shared<boost::any>(quillmarshal::Object());
  quillcore::AddToObject(*message, "method", boost::any(quillcore::AsciiToUTF16(method)));
  quillcore::AddToObject(*message, "params", boost::any(std::move(params)));
  return message;
}

inline Variant Integer(std::int64_t value) { return boost::make_shared<boost::any>(value); }

// True when `node` holds the integer `expected`, read as the library reads integers.
inline bool HoldsInteger(const Variant& node, std::int64_t expected) {
  if (!node) return false;
  if (const auto* value = boost::any_cast<std::uint64_t>(node.get())) {
    return static_cast<std::int64_t>(*value) == expected;
  }
  const auto* value = boost::any_cast<std::int64_t>(node.get());
  return value != nullptr && *value == expected;
}

// Every request a test sends, with the client that sent it, and every callback that ends
// one. A request must end exactly once, and no callback may run once its client's
// destructor has returned. Violations are counted and the first few described.
//
// Threads: any. Locks: one mutex around the tables; callbacks record and return.
class Ledger {
 public:
  // A client generation: the ledger's name for one RPCClient.
  std::uint64_t NewClient() {
    std::lock_guard<std::mutex> lock(mMutex);
    mClientGone.push_back(false);
    return mClientGone.size() - 1;
  }
  // Call once the client's destructor has returned.
  void ClientGone(std::uint64_t client) {
    std::lock_guard<std::mutex> lock(mMutex);
    mClientGone.at(client) = true;
  }

  // Callbacks for a new request of `client`; a result must be the integer `expected`.
  std::pair<quillmarshal::RPCClient::ResultCallback, quillmarshal::RPCClient::ErrorCallback>
  Request(std::uint64_t client, std::int64_t expected) {
    std::uint64_t token;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      token = mRequests.size();
      mRequests.push_back(Entry{client, 0});
    }
    auto onResult = [this, token, expected](const Variant& result) {
      End(token, kResult, HoldsInteger(result, expected));
    };
    auto onError = [this, token](std::int32_t code, const WString&) {
      End(token, code == quillmarshal::kErrorConnectionTerminated ? kTerminated : kError, true);
    };
    return {onResult, onError};
  }

  // Callbacks for a new exchange of `client`, any number of answers.
  std::pair<quillmarshal::RPCClient::ExchangeResultCallback,
            quillmarshal::RPCClient::ExchangeErrorCallback>
  Exchange(std::uint64_t client) {
    auto onResult = [this, client](std::int64_t, const Variant&) { Answer(client); };
    auto onError = [this, client](std::int64_t, std::int32_t, const WString&) { Answer(client); };
    return {onResult, onError};
  }

  // Requests sent and not yet ended.
  std::size_t Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests.size() - mEnded;
  }

  // Requests ended by an answer of the server (a result or an error).
  std::size_t Answered() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTotals.mResults + mTotals.mErrors;
  }

  struct Totals {
    std::size_t mSent = 0, mEnded = 0, mResults = 0, mErrors = 0, mTerminated = 0;
    std::size_t mExchangeAnswers = 0, mUnended = 0, mEndedTwice = 0, mLate = 0, mWrong = 0;
  };
  Totals Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    Totals totals = mTotals;
    totals.mSent = mRequests.size();
    totals.mEnded = mEnded;
    for (const Entry& entry : mRequests) totals.mUnended += entry.mEnds == 0 ? 1 : 0;
    return totals;
  }
  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mProblems;
  }

  // Fails the test unless every request ended exactly once, with the right result, and
  // no callback came late. Prints the figures under `label`.
  void ExpectExactlyOnce(const std::string& label) {
    const Totals totals = Count();
    std::printf(
        "[ stress   ] %s: requests sent %zu, ended %zu (results %zu, errors %zu, "
        "terminated %zu), exchange answers %zu\n",
        label.c_str(), totals.mSent, totals.mEnded, totals.mResults, totals.mErrors,
        totals.mTerminated, totals.mExchangeAnswers);
    EXPECT_EQ(totals.mUnended, 0u) << "requests that never ended";
    EXPECT_EQ(totals.mEndedTwice, 0u) << "requests that ended more than once";
    EXPECT_EQ(totals.mLate, 0u) << "callbacks after their client was destroyed";
    EXPECT_EQ(totals.mWrong, 0u) << "results delivered to the wrong request";
    EXPECT_EQ(totals.mSent, totals.mEnded);
    for (const std::string& problem : Problems()) ADD_FAILURE() << problem;
  }

 private:
  enum Kind { kResult, kError, kTerminated };
  struct Entry {
    std::uint64_t mClient;
    int mEnds;
  };

  void End(std::uint64_t token, Kind kind, bool rightResult) {
    std::lock_guard<std::mutex> lock(mMutex);
    Entry& entry = mRequests.at(token);
    if (++entry.mEnds == 1) {
      ++mEnded;
    } else {
      ++mTotals.mEndedTwice;
      Describe("request " + std::to_string(token) + " ended again");
    }
    if (mClientGone.at(entry.mClient)) {
      ++mTotals.mLate;
      Describe("request " + std::to_string(token) + " ended after its client was destroyed");
    }
    if (!rightResult) {
      ++mTotals.mWrong;
      Describe("request " + std::to_string(token) + " got another request's result");
    }
    (kind == kResult ? mTotals.mResults : kind == kError ? mTotals.mErrors : mTotals.mTerminated)++;
  }

  void Answer(std::uint64_t client) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mTotals.mExchangeAnswers;
    if (mClientGone.at(client)) {
      ++mTotals.mLate;
      Describe("an exchange answer arrived after its client was destroyed");
    }
  }

  void Describe(const std::string& problem) {
    if (mProblems.size() < 10) mProblems.push_back(problem);
  }

  std::mutex mMutex;
  std::vector<Entry> mRequests;        // guarded by mMutex, indexed by token
  std::vector<bool> mClientGone;       // guarded by mMutex, indexed by client generation
  std::size_t mEnded = 0;              // guarded by mMutex
  Totals mTotals;                      // guarded by mMutex
  std::vector<std::string> mProblems;  // guarded by mMutex
};

// A client handle whose destruction the ledger learns of: the deleter tells it once the
// destructor has returned. Any thread may drop the last reference.
inline boost::shared_ptr<quillmarshal::RPCClient> LedgeredClient(
    Ledger& ledger, boost::shared_ptr<quilltransport::Session> session, std::uint64_t& client) {
  const std::uint64_t generation = ledger.NewClient();
  client = generation;
  Ledger* const book = &ledger;
  return boost::shared_ptr<quillmarshal::RPCClient>(
      new quillmarshal::RPCClient(std::move(session), rpctest::Wide("stress-client")),
      [book, generation](quillmarshal::RPCClient* gone) {
        delete gone;
        book->ClientGone(generation);
      });
}

// A plain socket connected to "unix:PATH" or "tcp:127.0.0.1:PORT", for writing whatever a
// hostile peer writes. Sends never raise SIGPIPE; a peer that has closed makes them fail.
class RawPeer {
 public:
  explicit RawPeer(const std::string& spec) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (spec.rfind("unix:", 0) == 0) {
      auto* address = reinterpret_cast<sockaddr_un*>(&storage);
      address->sun_family = AF_UNIX;
      const std::string path = spec.substr(5);
      std::memcpy(address->sun_path, path.data(),
                  std::min(path.size(), sizeof address->sun_path - 1));
      length = sizeof(sockaddr_un);
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address->sin_port =
          htons(static_cast<std::uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))));
      length = sizeof(sockaddr_in);
    }
    mFD = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFD >= 0 && ::connect(mFD, reinterpret_cast<sockaddr*>(&storage), length) != 0) Close();
  }
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool IsOpen() const { return mFD >= 0; }
  void Close() {
    if (mFD >= 0) ::close(mFD);
    mFD = -1;
  }

  // False once the peer has closed or reset the connection.
  bool Write(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const ssize_t written = ::send(mFD, bytes, count, MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes += written;
      count -= static_cast<std::size_t>(written);
    }
    return true;
  }
  bool Write(const std::vector<std::uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }

 private:
  int mFD = -1;
};

// The frame header of the socket transports: the length, 4 bytes little-endian.
inline std::vector<std::uint8_t> FrameHeader(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// One frame holding `body`.
inline std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& body) {
  // Sized at once: inserting behind the header trips a false overflow warning of g++ 12 at -O3.
  const std::vector<std::uint8_t> header = FrameHeader(static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> frame(header.size() + body.size());
  std::copy(header.begin(), header.end(), frame.begin());
  std::copy(body.begin(), body.end(), frame.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return frame;
}

// The message bytes of ASCII `text`: UTF-16LE units, then a zero unit when `terminated`.
inline std::vector<std::uint8_t> Units(const std::string& text, bool terminated = true) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(2 * text.size() + 2);
  for (const char c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

}  // namespace stresstest
