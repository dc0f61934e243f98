#include "DelayedTasks.h"

#include <utility>

namespace quillrpc {

DelayedTasks::DelayedTasks() : mThread([this] { Run(); }) {}

DelayedTasks::~DelayedTasks() {
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
  }
  mChanged.notify_all();
  mThread.join();
}

void DelayedTasks::Schedule(Clock::time_point deadline, std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    mTasks.emplace(deadline, std::move(task));
  }
  mChanged.notify_all();
}

void DelayedTasks::Run() {
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mStopping) {
    if (mTasks.empty()) {
      mChanged.wait(lock);
      continue;
    }
    const auto first = mTasks.begin();
    if (Clock::now() < first->first) {
      mChanged.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    mTasks.erase(first);
    lock.unlock();
    task();
    task = nullptr;  // drops what the task holds (a Responder, its session) before relocking
    lock.lock();
  }
  std::multimap<Clock::time_point, std::function<void()>> dropped;
  dropped.swap(mTasks);
  lock.unlock();  // the dropped tasks release their Responders with no lock held
}

}  // namespace quillrpc
