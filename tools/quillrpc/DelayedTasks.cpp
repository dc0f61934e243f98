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

DelayedTasks::TaskID DelayedTasks::Schedule(Clock::time_point deadline,
                                            std::function<void()> task) {
  TaskID id;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    id = ++mLastID;
    mTasks.emplace(Key(deadline, id), std::move(task));
    mDeadlines.emplace(id, deadline);
  }
  mChanged.notify_all();
  return id;
}

bool DelayedTasks::Cancel(TaskID id) {
  std::function<void()> dropped;  // released after the lock
  const std::lock_guard<std::mutex> lock(mMutex);
  const auto deadline = mDeadlines.find(id);
  if (deadline == mDeadlines.end()) return false;
  const auto entry = mTasks.find(Key(deadline->second, id));
  dropped = std::move(entry->second);
  mTasks.erase(entry);
  mDeadlines.erase(deadline);
  return true;
}

std::size_t DelayedTasks::Count() {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mTasks.size();
}

void DelayedTasks::Run() {
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mStopping) {
    if (mTasks.empty()) {
      mChanged.wait(lock);
      continue;
    }
    const auto first = mTasks.begin();
    // A copy: Cancel may erase the task, and its key with it, while the wait lets the lock go.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      mChanged.wait_until(lock, due);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    mDeadlines.erase(first->first.second);
    mTasks.erase(first);
    lock.unlock();
    task();
    task = nullptr;  // drops what the task holds (a Responder, its session) before relocking
    lock.lock();
  }
  std::map<Key, std::function<void()>> dropped;
  dropped.swap(mTasks);
  mDeadlines.clear();
  lock.unlock();  // the dropped tasks release their Responders with no lock held
}

}  // namespace quillrpc
