#pragma once

// Memory for the nodes that the reader creates. Part of the reader's grammar (JSONGrammar.h).

#include <quillmarshal/ValueTree.h>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

namespace quillmarshal {
namespace json {

// A block of memory that one thread carves into cells of kCellBytes, one after the other,
// and that is freed when its last cell is, on whatever thread frees it, once the carving
// thread has given it up. Each cell begins with a pointer to its slab; the rest, kRoomBytes,
// is the caller's.
//
// Owns: nothing beyond itself. Threads: Carve and Retire on the carving thread only; Free on
// any.
class NodeSlab {
 public:
  // Bytes of one slab, its header included: four pages, less malloc's own header. Larger
  // slabs are fewer requests to malloc, each of which also tidies the small blocks that
  // the trees freed before; smaller ones are less memory kept by a node that is kept long.
  static constexpr std::size_t kBytes = 16384 - 16;
  static constexpr std::size_t kRoomBytes = 48;

  // Raises: std::bad_alloc.
  static NodeSlab* Create() { return new (::operator new(kBytes)) NodeSlab(); }

  // The next cell's room, or nullptr when the slab is full.
  void* Carve() {
    if (mCarved == kCapacity) return nullptr;
    unsigned char* cell = reinterpret_cast<unsigned char*>(this + 1) + mCarved * kCellBytes;
    ++mCarved;
    *reinterpret_cast<NodeSlab**>(cell) = this;
    return cell + kHeaderBytes;
  }

  // Gives up carving: the slab goes with its last cell.
  void Retire() { Release(kCapacity - mCarved + 1); }

  // Frees the cell whose room is at `room`.
  static void Free(void* room) noexcept {
    unsigned char* cell = static_cast<unsigned char*>(room) - kHeaderBytes;
    (*reinterpret_cast<NodeSlab**>(cell))->Release(1);
  }

 private:
  static constexpr std::size_t kHeaderBytes = sizeof(void*);  // the slab's address
  static constexpr std::size_t kCellBytes = kHeaderBytes + kRoomBytes;

  NodeSlab() = default;

  // Drops `count` references: one for each cell freed or never carved, one for the carving
  // thread.
  void Release(std::size_t count) noexcept {
    if (mReferences.fetch_sub(count, std::memory_order_acq_rel) != count) return;
    this->~NodeSlab();
    ::operator delete(this);
  }

  std::atomic<std::size_t> mReferences{kCapacity + 1};
  std::size_t mCarved = 0;  // written by the carving thread only

 public:
  static constexpr std::size_t kCapacity =
      (kBytes - sizeof(std::atomic<std::size_t>) - sizeof(std::size_t)) / kCellBytes;
};

// The calling thread's cells: the slab it carves from, a new one when that is full, and the
// cell of the node being made. The thread gives its last slab up when it ends.
class ThreadCells {
 public:
  static ThreadCells& Current() {
    thread_local ThreadCells sCells;
    return sCells;
  }

  // Raises: std::bad_alloc.
  void* Carve() {
    if (mSlab != nullptr) {
      if (void* room = mSlab->Carve()) return room;
    }
    NodeSlab* fresh = NodeSlab::Create();
    if (mSlab != nullptr) mSlab->Retire();
    mSlab = fresh;
    return fresh->Carve();
  }

  void* mPending = nullptr;  // the room of the node being made, from MakeNode to its count

 private:
  ThreadCells() = default;
  ~ThreadCells() {
    if (mSlab != nullptr) mSlab->Retire();
  }
  ThreadCells(const ThreadCells&) = delete;
  ThreadCells& operator=(const ThreadCells&) = delete;

  NodeSlab* mSlab = nullptr;  // the slab being carved, if any
};

// A node's room in its cell: the boost::any, then the reference count that owns it.
constexpr std::size_t kCountOffset =
    (sizeof(boost::any) + alignof(void*) - 1) / alignof(void*) * alignof(void*);

// The allocator of a node's reference count: it goes into the cell that MakeNode carved for
// the node, after the boost::any. Stateless; any instance frees what another allocated, on
// any thread.
template <typename T>
class NodeAllocator {
 public:
  typedef T value_type;

  NodeAllocator() noexcept = default;
  template <typename U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= alignof(void*), "cells are aligned for pointers");
    static_assert(kCountOffset + sizeof(T) <= NodeSlab::kRoomBytes, "a count fits its cell");
    if (count != 1) return static_cast<T*>(::operator new(count * sizeof(T)));
    ThreadCells& cells = ThreadCells::Current();
    void* room = cells.mPending != nullptr ? cells.mPending : cells.Carve();
    cells.mPending = nullptr;
    return reinterpret_cast<T*>(static_cast<unsigned char*>(room) + kCountOffset);
  }
  void deallocate(T* block, std::size_t count) noexcept {
    if (count != 1) {
      ::operator delete(block);
      return;
    }
    NodeSlab::Free(reinterpret_cast<unsigned char*>(block) - kCountOffset);
  }

  template <typename U>
  bool operator==(const NodeAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const NodeAllocator<U>&) const noexcept {
    return false;
  }
};

// Ends a node's boost::any; its memory goes with the reference count's cell.
struct NodeDeleter {
  void operator()(boost::any* node) const noexcept { node->~any(); }
};

// A new node holding the value made from `arguments`: the boost::any and its reference
// count in one cell of the thread's slab. Unlike boost::make_shared, which hands the node
// over through a copy of its handle, it costs no atomic operation. Raises: std::bad_alloc.
template <typename... Arguments>
Variant MakeNode(Arguments&&... arguments) {
  ThreadCells& cells = ThreadCells::Current();
  void* room = cells.Carve();
  boost::any* node;
  try {
    node = new (room) boost::any(std::forward<Arguments>(arguments)...);
  } catch (...) {
    NodeSlab::Free(room);
    throw;
  }
  cells.mPending = room;
  return Variant(node, NodeDeleter(), NodeAllocator<boost::any>());
}

}  // namespace json
}  // namespace quillmarshal
