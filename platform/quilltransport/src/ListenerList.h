#pragma once

#include <quillcore/Guid.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <utility>
#include <vector>

namespace quilltransport {

// The listeners of one kind registered with a session or server.
//
// Readers take a snapshot (a shared, immutable copy) and call it with no lock held, so a
// listener may add or remove listeners while it runs; a removed listener may thus be called
// once more by a snapshot taken before its removal. A sealed list keeps no new listeners.
//
// Threads: every member from any thread. Locks: its own mutex, a leaf, around the pointer.
template <typename Listener>
class ListenerList {
 public:
  typedef std::vector<std::pair<quillcore::Guid, Listener>> Entries;
  typedef boost::shared_ptr<const Entries> Snapshot;

  ListenerList() : mEntries(boost::make_shared<Entries>()), mSealed(false) {}

  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;

  // Returns a fresh id for `listener`. When the list is sealed, the listener is not kept and
  // `sealed` is set to true so that the caller deals with it; otherwise it is set to false.
  quillcore::Guid Add(const Listener& listener, bool& sealed) {
    const quillcore::Guid id = quillcore::Guid::Create();
    sealed = !Replace([&](const Entries& entries) {
      auto grown = boost::make_shared<Entries>(entries);
      grown->emplace_back(id, listener);
      return grown;
    });
    return id;
  }

  // False when `id` is not in the list.
  bool Remove(const quillcore::Guid& id) {
    bool found = false;
    Replace([&](const Entries& entries) {
      found = false;
      auto shrunk = boost::make_shared<Entries>();
      for (const auto& entry : entries) {
        if (entry.first == id) {
          found = true;
        } else {
          shrunk->push_back(entry);
        }
      }
      return shrunk;
    });
    return found;
  }

  Snapshot Get() const {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mEntries;
  }

  bool Empty() const {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mEntries->empty();
  }

  // Returns the listeners and keeps no new ones from now on.
  Snapshot Seal() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mSealed = true;
    return mEntries;
  }

 private:
  // Swaps in `change(current entries)` unless the list is sealed (then false). The listeners
  // are copied, and the replaced ones released, with no lock held.
  template <typename Change>
  bool Replace(const Change& change) {
    for (;;) {
      const Snapshot before = Get();
      Snapshot after = change(*before);
      boost::lock_guard<boost::mutex> lock(mMutex);
      if (mSealed) return false;
      if (mEntries != before) continue;  // changed meanwhile: start again from the new list
      mEntries.swap(after);
      return true;
    }
  }

  mutable boost::mutex mMutex;
  Snapshot mEntries;  // guarded by mMutex; replaced, never changed in place
  bool mSealed;       // guarded by mMutex
};

}  // namespace quilltransport
