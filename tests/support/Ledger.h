#pragma once

// The ledger of the stress tests: every request a test sends must end exactly once, and no
// callback may run once its client is gone.

#include "support/JSON.h"
#include "support/ValueTrees.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Session.h>

#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quilltest {

using quillmarshal::Variant;
using quillmarshal::WString;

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
      new quillmarshal::RPCClient(std::move(session), Wide("stress-client")),
      [book, generation](quillmarshal::RPCClient* gone) {
        delete gone;
        book->ClientGone(generation);
      });
}

}  // namespace quilltest
