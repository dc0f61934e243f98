#pragma once

// The value stack of one parse and the memory behind it. Part of the reader's grammar
// (JSONGrammar.h).

#include <quillmarshal/ValueTree.h>

#include <cstddef>
#include <deque>
#include <new>
#include <type_traits>

namespace quillmarshal {
namespace json {

// Memory of one parse's value stack. A deque frees a block whenever its end falls back
// across a block boundary and allocates one when it moves forward again; here the blocks
// stay for reuse until the parse ends, and the first block and the first map are inline, so
// that a small message's stack allocates nothing.
//
// Owns: the blocks it holds. Threads: the parsing one.
class StackStorage {
 public:
  StackStorage() { mFreeBlocks = new (mInlineBlock) FreeBlock{nullptr}; }
  ~StackStorage() {
    while (mFreeBlocks != nullptr) {
      FreeBlock* block = mFreeBlocks;
      mFreeBlocks = block->mNext;
      if (static_cast<void*>(block) != mInlineBlock) ::operator delete(block);
    }
  }
  StackStorage(const StackStorage&) = delete;
  StackStorage& operator=(const StackStorage&) = delete;

  // The deque's element blocks, which all have one size.
  void* AllocateBlock(std::size_t bytes) {
    if (bytes != kBlockBytes || mFreeBlocks == nullptr) return ::operator new(bytes);
    FreeBlock* block = mFreeBlocks;
    mFreeBlocks = block->mNext;
    return block;
  }
  void DeallocateBlock(void* block, std::size_t bytes) {
    if (bytes != kBlockBytes) {
      ::operator delete(block);
      return;
    }
    mFreeBlocks = new (block) FreeBlock{mFreeBlocks};
  }

  // The deque's map of blocks.
  void* AllocateMap(std::size_t bytes) {
    if (bytes > sizeof mInlineMap || mInlineMapUsed) return ::operator new(bytes);
    mInlineMapUsed = true;
    return mInlineMap;
  }
  void DeallocateMap(void* map) {
    if (map == static_cast<void*>(mInlineMap)) {
      mInlineMapUsed = false;
    } else {
      ::operator delete(map);
    }
  }

  // The size of the blocks of a libstdc++ deque of Variant.
  static constexpr std::size_t kBlockBytes = 512;

 private:
  struct FreeBlock {
    FreeBlock* mNext;
  };

  alignas(std::max_align_t) unsigned char mInlineBlock[kBlockBytes];
  alignas(std::max_align_t) unsigned char mInlineMap[8 * sizeof(void*)];
  bool mInlineMapUsed = false;
  FreeBlock* mFreeBlocks = nullptr;
};

// The allocator of the value stack: element blocks and maps from a StackStorage.
template <typename T>
class StackAllocator {
 public:
  typedef T value_type;

  explicit StackAllocator(StackStorage& storage) noexcept : mStorage(&storage) {}
  template <typename U>
  StackAllocator(const StackAllocator<U>& other) noexcept : mStorage(other.Storage()) {}

  T* allocate(std::size_t count) {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): for the map T is a pointer, which it counts
    const std::size_t bytes = count * sizeof(T);
    if constexpr (std::is_same<T, Variant>::value) {
      return static_cast<T*>(mStorage->AllocateBlock(bytes));
    } else {
      return static_cast<T*>(mStorage->AllocateMap(bytes));
    }
  }
  void deallocate(T* memory, std::size_t count) noexcept {
    if constexpr (std::is_same<T, Variant>::value) {
      mStorage->DeallocateBlock(memory, count * sizeof(T));
    } else {
      mStorage->DeallocateMap(memory);
    }
  }

  StackStorage* Storage() const noexcept { return mStorage; }

  template <typename U>
  bool operator==(const StackAllocator<U>& other) const noexcept {
    return mStorage == other.Storage();
  }
  template <typename U>
  bool operator!=(const StackAllocator<U>& other) const noexcept {
    return mStorage != other.Storage();
  }

 private:
  StackStorage* mStorage;  // owned by the ParseState
};

// The entries of one parse: finished values, the container markers and the members.
typedef std::deque<Variant, StackAllocator<Variant>> ValueStack;

}  // namespace json
}  // namespace quillmarshal
