// The JSON writer's scratch storage: buffers that each thread keeps from one text to the
// next. Owned by the thread (thread_local) and used only by the writer running on it.
#pragma once

#include "JSONWriterEntry.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace quillcore::json_writer {

// The calling thread's scratch buffers: the writer stores every piece of text there with
// plain pointer writes and copies the finished text once into an exactly sized result; the
// table of the first pass lives beside it. Each buffer is kept for the thread's next text
// while it is at most kRetainFactor times the size that the last text used (or
// kRetainedBytes), so a thread keeps no large buffer after one large text among small ones.
constexpr std::size_t kInitialUnits = 4096;
constexpr std::size_t kInitialEntries = 256;
constexpr std::size_t kRetainedBytes = std::size_t{128} * 1024;
constexpr std::size_t kRetainFactor = 4;

template <typename T>
struct ScratchArray {
  std::unique_ptr<T[]> mItems;
  std::size_t mCapacity = 0;

  void Ensure(std::size_t initial) {
    if (!mItems) {
      mItems.reset(new T[initial]);
      mCapacity = initial;
    }
  }

  // Makes room for `needed` items, keeping the first `used`.
  void Grow(std::size_t used, std::size_t needed) {
    std::size_t capacity = mCapacity * 2;
    if (capacity < needed) capacity = needed;
    std::unique_ptr<T[]> items(new T[capacity]);
    std::memcpy(static_cast<void*>(items.get()), mItems.get(), used * sizeof(T));
    mItems = std::move(items);
    mCapacity = capacity;
  }

  void Trim(std::size_t used) {
    if (mCapacity * sizeof(T) > kRetainedBytes && mCapacity > kRetainFactor * used) {
      mItems.reset();
      mCapacity = 0;
    }
  }
};

struct ScratchBuffer {
  ScratchArray<char16_t> mUnits;
  ScratchArray<Entry> mEntries;
  ScratchArray<char16_t> mTexts;
};

inline ScratchBuffer& ThreadScratch() {
  thread_local ScratchBuffer sScratch;
  return sScratch;
}

}  // namespace quillcore::json_writer
