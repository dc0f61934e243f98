#pragma once

// The methods the stress tests call, registered for the life of the object:
//   "add"     request of two integers, answered with their sum (as an exchange too);
//   "later"   request without params, kept until AnswerLater or DropLater;
//   "stream"  exchange without params; the test scripts mStream->mOnExchange;
//   "note"    notification without params;  "tick"  notification of one param.
//
// Threads: the handlers run on whichever thread the library calls them; AnswerLater and
// DropLater from any thread. Locks: mMutex around the kept responders, not held while
// answering.

#include "ValueReading.h"
#include "support/JSON.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/ValueTrees.h"

#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/ValueTree.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <mutex>
#include <vector>

namespace quilltest {

// A request handler of two integer params that answers their sum, as a request and as an
// exchange.
inline boost::shared_ptr<ScriptedHandler> MakeAddHandler() {
  auto add = boost::make_shared<ScriptedHandler>(false, 2);
  add->mOnRequest = [](quillmarshal::Responder& responder, quillmarshal::Array& params) {
    responder.SendGeneralResult(
        Int(quillmarshal::ReadInteger(params[0]) + quillmarshal::ReadInteger(params[1])));
  };
  add->mOnExchange = [](boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                        quillmarshal::Array& params) {
    pusher->SendResponseExGeneral(
        xid, Int(quillmarshal::ReadInteger(params[0]) + quillmarshal::ReadInteger(params[1])));
  };
  return add;
}

class StandardMethods {
 public:
  StandardMethods() {
    mLater->mOnRequest = [this](quillmarshal::Responder& responder, quillmarshal::Array&) {
      std::lock_guard<std::mutex> lock(mMutex);
      mLaterResponders.push_back(responder);
    };
  }
  StandardMethods(const StandardMethods&) = delete;
  StandardMethods& operator=(const StandardMethods&) = delete;

  // Answers every request that "later" kept with error 5 "answered later".
  void AnswerLater() {
    std::vector<quillmarshal::Responder> later;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      later.swap(mLaterResponders);
    }
    for (quillmarshal::Responder& responder : later) {
      responder.SendError(5, Wide("answered later"));
    }
  }

  // Lets go of the kept requests unanswered.
  void DropLater() {
    std::vector<quillmarshal::Responder> later;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      later.swap(mLaterResponders);
    }
  }

  const boost::shared_ptr<ScriptedHandler> mAdd = MakeAddHandler();
  const boost::shared_ptr<ScriptedHandler> mLater = boost::make_shared<ScriptedHandler>(false, 0);
  const boost::shared_ptr<ScriptedHandler> mStream = boost::make_shared<ScriptedHandler>(false, 0);
  const boost::shared_ptr<ScriptedHandler> mNote = boost::make_shared<ScriptedHandler>(true, 0);
  const boost::shared_ptr<ScriptedHandler> mTick = boost::make_shared<ScriptedHandler>(true, 1);

 private:
  std::mutex mMutex;
  std::vector<quillmarshal::Responder> mLaterResponders;  // guarded by mMutex

  const ScopedHandler mAddRegistration{"add", mAdd};
  const ScopedHandler mLaterRegistration{"later", mLater};
  const ScopedHandler mStreamRegistration{"stream", mStream};
  const ScopedHandler mNoteRegistration{"note", mNote};
  const ScopedHandler mTickRegistration{"tick", mTick};
};

}  // namespace quilltest
