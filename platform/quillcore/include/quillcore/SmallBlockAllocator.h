#pragma once

#include <cstddef>
#include <new>

namespace quillcore {

/// Allocator of the core's strings. A distinct type from std::allocator, so that a string
/// held with it and one held with the standard allocator are different types in a value tree.
///
/// Stateless: every instance compares equal and any instance frees what another allocated.
/// Threads: any.
template <typename T>
class SmallBlockAllocator {
 public:
  typedef T value_type;

  SmallBlockAllocator() noexcept = default;
  template <typename U>
  SmallBlockAllocator(const SmallBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
  void deallocate(T* block, std::size_t) noexcept { ::operator delete(block); }

  template <typename U>
  bool operator==(const SmallBlockAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const SmallBlockAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace quillcore
