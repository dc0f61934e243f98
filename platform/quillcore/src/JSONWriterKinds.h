// The kinds of value that the JSON writer tells apart in a tree, and the table that finds the
// kind of a node from its type. Shared by the writer's walks; the table is the process's own.
#pragma once

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <typeinfo>

namespace quillcore::json_writer {

// The kinds of the tree first; the other arithmetic and text types that a caller may put into
// a tree follow, and are written on a slower path.
enum class Kind : std::uint8_t {
  kUnknown,
  kNull,
  kObject,
  kArray,
  kString,
  kStdString,
  kUnsigned64,
  kSigned64,
  kDouble,
  kBool,
  kSigned32,
  kUnsigned32,
  kChar,
  kSignedChar,
  kUnsignedChar,
  kShort,
  kUnsignedShort,
  kLongLong,
  kUnsignedLongLong,
  kWideChar,
  kChar16,
  kChar32,
  kFloat,
  kLongDouble,
  kUTF8String,
  kConstCString,
  kCString,
};

// The kind of a value of `type` by the full type_info comparison; kUnknown for a type that has
// no JSON form. Threads: any.
Kind KindOf(const std::type_info& type);

// Maps the address of a type's name to its Kind. One type can have several type_info
// objects (one per shared object that instantiates it), so the table learns each address
// once through the full type_info comparison and answers later lookups with one load.
//
// Owns: nothing but its slots; the names it keeps are the type_info's own, which live as long
//   as the program.
// Threads: any. Lookups take no lock; learning takes mMutex and publishes each slot's name
//   after its kind.
class KindTable {
 public:
  // In line in every walk: it is called once a node.
  __attribute__((always_inline)) Kind Lookup(const std::type_info& type) {
    const char* name = type.name();
    const std::size_t home = Home(name);
    for (std::size_t probe = 0; probe < kMaxProbes; ++probe) {
      const Slot& slot = mSlots[(home + probe) & (kSlots - 1)];
      const char* seen = slot.mName.load(std::memory_order_acquire);
      if (seen == name) return slot.mKind.load(std::memory_order_relaxed);
      if (seen == nullptr) break;
    }
    return Learn(type, name, home);
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMaxProbes = 8;

  struct Slot {
    std::atomic<const char*> mName{nullptr};
    std::atomic<Kind> mKind{Kind::kUnknown};
  };

  static std::size_t Home(const char* name) {
    const auto bits = reinterpret_cast<std::uintptr_t>(name);
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 58);
  }

  Kind Learn(const std::type_info& type, const char* name, std::size_t home) {
    const Kind kind = KindOf(type);
    boost::lock_guard<boost::mutex> lock(mMutex);
    for (std::size_t probe = 0; probe < kMaxProbes; ++probe) {
      Slot& slot = mSlots[(home + probe) & (kSlots - 1)];
      const char* seen = slot.mName.load(std::memory_order_relaxed);
      if (seen == name) break;
      if (seen == nullptr) {
        slot.mKind.store(kind, std::memory_order_relaxed);
        slot.mName.store(name, std::memory_order_release);
        break;
      }
    }
    return kind;
  }

  Slot mSlots[kSlots];
  boost::mutex mMutex;
};

// The process's one table, made on first use and never destroyed.
__attribute__((always_inline)) inline KindTable& Kinds() {
  static KindTable* const sKinds = new KindTable();
  return *sKinds;
}

}  // namespace quillcore::json_writer
