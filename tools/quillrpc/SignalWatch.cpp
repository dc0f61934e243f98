#include "SignalWatch.h"

#include <boost/asio/post.hpp>

#include <signal.h>

#include <utility>

namespace quillrpc {

SignalWatch::SignalWatch(Callback onSignal)
    : mOnSignal(std::move(onSignal)), mSignals(mContext, SIGINT, SIGTERM) {
  mSignals.async_wait([this](const boost::system::error_code& error, int signal) {
    if (error) return;  // the destructor cancelled the wait
    boost::system::error_code ignored;
    mSignals.clear(ignored);  // back to the default actions
    mOnSignal(signal);
  });
  mThread = std::thread([this] { mContext.run(); });
}

SignalWatch::~SignalWatch() {
  // The set belongs to the watching thread; when that has ended already (a signal came), the
  // posted cancel never runs and the set's destructor restores the default actions.
  boost::asio::post(mContext, [this] {
    boost::system::error_code ignored;
    mSignals.cancel(ignored);
  });
  mThread.join();
}

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace quillrpc
