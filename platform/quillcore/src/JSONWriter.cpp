#include <quillcore/Contract.h>
#include <quillcore/Serialization.h>

#include <boost/core/demangle.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillcore {

namespace {

// Nesting deeper than this is refused (std::length_error) rather than risking the thread's
// stack; a tree that deep, or a structure that contains itself, is a caller's fault. Every
// tree the reader builds (at most 512 levels) is written.
constexpr int kMaxWriteDepth = 1024;

// The kinds of the tree first; the other arithmetic and text types that a caller may put into
// a tree follow, and are written on a slower path.
enum class Kind : std::uint8_t {
  kUnknown,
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

Kind KindOf(const std::type_info& type) {
  if (type == typeid(WString)) return Kind::kString;
  if (type == typeid(std::uint64_t)) return Kind::kUnsigned64;
  if (type == typeid(Object)) return Kind::kObject;
  if (type == typeid(double)) return Kind::kDouble;
  if (type == typeid(Array)) return Kind::kArray;
  if (type == typeid(std::int64_t)) return Kind::kSigned64;
  if (type == typeid(bool)) return Kind::kBool;
  if (type == typeid(std::u16string)) return Kind::kStdString;
  if (type == typeid(std::int32_t)) return Kind::kSigned32;
  if (type == typeid(std::uint32_t)) return Kind::kUnsigned32;
  if (type == typeid(std::string)) return Kind::kUTF8String;
  if (type == typeid(const char*)) return Kind::kConstCString;
  if (type == typeid(char*)) return Kind::kCString;
  if (type == typeid(float)) return Kind::kFloat;
  if (type == typeid(long double)) return Kind::kLongDouble;
  if (type == typeid(char)) return Kind::kChar;
  if (type == typeid(signed char)) return Kind::kSignedChar;
  if (type == typeid(unsigned char)) return Kind::kUnsignedChar;
  if (type == typeid(short)) return Kind::kShort;
  if (type == typeid(unsigned short)) return Kind::kUnsignedShort;
  if (type == typeid(long long)) return Kind::kLongLong;
  if (type == typeid(unsigned long long)) return Kind::kUnsignedLongLong;
  if (type == typeid(wchar_t)) return Kind::kWideChar;
  if (type == typeid(char16_t)) return Kind::kChar16;
  if (type == typeid(char32_t)) return Kind::kChar32;
  return Kind::kUnknown;
}

// The origin numbers of the writer's errors, kept in their trace lines only.
constexpr int kWriterErrorCode = 201;
constexpr int kUnwritableKindSubcode = 1;
constexpr int kNotUTF8Subcode = 2;
constexpr int kNullTextSubcode = 3;

[[noreturn]] void ThrowWriterError(int subcode, const char* message, const std::string& detail) {
  ThrowError(kErrorLevelError, message, kWriterErrorCode, subcode, false, ReplacementValue(detail),
             ReplacementValue(), ReplacementValue(), ReplacementValue());
}

// Maps the address of a type's name to its Kind. One type can have several type_info
// objects (one per shared object that instantiates it), so the table learns each address
// once through the full type_info comparison and answers later lookups with one load.
//
// Threads: any. Lookups take no lock; learning takes mMutex and publishes each slot's name
// after its kind.
class KindTable {
 public:
  Kind Lookup(const std::type_info& type) {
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

KindTable& Kinds() {
  static KindTable* const sKinds = new KindTable();
  return *sKinds;
}

// Units that a JSON string cannot hold as they are: the quote, the backslash and every
// unit below 0x20. Indexed by unit up to the backslash (0x5C).
constexpr std::size_t kEscapeTableSize = 0x5D;

struct EscapeTable {
  bool mNeedsEscape[kEscapeTableSize];
  constexpr EscapeTable() : mNeedsEscape() {
    for (std::size_t unit = 0; unit < 0x20; ++unit) mNeedsEscape[unit] = true;
    mNeedsEscape[0x22] = true;
    mNeedsEscape[0x5C] = true;
  }
};

constexpr EscapeTable kEscapes;

inline bool NeedsEscape(char16_t unit) {
  return unit < kEscapeTableSize && kEscapes.mNeedsEscape[unit];
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The calling thread's scratch buffer: the writer stores every piece there with plain
// pointer writes and copies the finished text once into an exactly sized result. The
// buffer is kept for the thread's next text while it is at most kRetainFactor times the
// size of the last text (or kRetainedUnits), so a thread keeps no large buffer after one
// large text among small ones.
constexpr std::size_t kInitialUnits = 4096;
constexpr std::size_t kRetainedUnits = std::size_t{64} * 1024;
constexpr std::size_t kRetainFactor = 4;

struct ScratchBuffer {
  std::unique_ptr<char16_t[]> mUnits;
  std::size_t mCapacity = 0;
};

ScratchBuffer& ThreadScratch() {
  thread_local ScratchBuffer sScratch;
  return sScratch;
}

class JSONWriter {
 public:
  explicit JSONWriter(WString& out) : mOut(out), mScratch(ThreadScratch()) {
    if (!mScratch.mUnits) {
      mScratch.mUnits.reset(new char16_t[kInitialUnits]);
      mScratch.mCapacity = kInitialUnits;
    }
    mBegin = mScratch.mUnits.get();
    mCursor = mBegin;
    mEnd = mBegin + mScratch.mCapacity;
  }

  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;

  // Copies the text into the result and decides whether the thread keeps the buffer.
  void Finish() {
    const std::size_t used = Used();
    mOut.assign(mBegin, used);
    if (mScratch.mCapacity > kRetainedUnits && mScratch.mCapacity > kRetainFactor * used) {
      mScratch.mUnits.reset();
      mScratch.mCapacity = 0;
    }
  }

  void WriteHandle(const Variant& node, int depth) {
    if (node) {
      WriteNode(*node, depth);
    } else {
      WriteNull();
    }
  }

  void WriteNode(const boost::any& node, int depth) {
    if (node.empty()) {
      WriteNull();
      return;
    }
    const Kind kind = Kinds().Lookup(node.type());
    switch (kind) {
      case Kind::kString: {
        const WString& text = *boost::unsafe_any_cast<WString>(&node);
        WriteString(text.data(), text.data() + text.size());
        return;
      }
      case Kind::kUnsigned64:
        WriteUnsigned(*boost::unsafe_any_cast<std::uint64_t>(&node));
        return;
      case Kind::kObject:
        WriteObject(*boost::unsafe_any_cast<Object>(&node), depth);
        return;
      case Kind::kDouble:
        WriteDouble(*boost::unsafe_any_cast<double>(&node));
        return;
      case Kind::kArray:
        WriteArray(*boost::unsafe_any_cast<Array>(&node), depth);
        return;
      case Kind::kSigned64:
        WriteSigned(*boost::unsafe_any_cast<std::int64_t>(&node));
        return;
      case Kind::kBool:
        WriteBool(*boost::unsafe_any_cast<bool>(&node));
        return;
      case Kind::kStdString: {
        // Up to the first zero unit, as the text reading rule takes it.
        const std::u16string& text = *boost::unsafe_any_cast<std::u16string>(&node);
        const char16_t* begin = text.c_str();
        WriteString(begin, begin + std::char_traits<char16_t>::length(begin));
        return;
      }
      case Kind::kSigned32:
        WriteSigned(*boost::unsafe_any_cast<std::int32_t>(&node));
        return;
      case Kind::kUnsigned32:
        WriteUnsigned(*boost::unsafe_any_cast<std::uint32_t>(&node));
        return;
      default:
        WriteOtherKind(kind, node);
        return;
    }
  }

 private:
  std::size_t Used() const { return static_cast<std::size_t>(mCursor - mBegin); }

  // Makes room for `count` more units after the cursor.
  void Reserve(std::size_t count) {
    if (static_cast<std::size_t>(mEnd - mCursor) < count) Grow(count);
  }

  void Grow(std::size_t count) {
    const std::size_t used = Used();
    std::size_t capacity = mScratch.mCapacity * 2;
    if (capacity < used + count) capacity = used + count;
    std::unique_ptr<char16_t[]> units(new char16_t[capacity]);
    std::memcpy(units.get(), mBegin, used * sizeof(char16_t));
    mScratch.mUnits = std::move(units);
    mScratch.mCapacity = capacity;
    mBegin = mScratch.mUnits.get();
    mCursor = mBegin + used;
    mEnd = mBegin + capacity;
  }

  void PutUnchecked(char16_t unit) { *mCursor++ = unit; }

  void Put(char16_t unit) {
    Reserve(1);
    *mCursor++ = unit;
  }

  template <std::size_t N>
  void PutLiteral(const char (&text)[N]) {
    Reserve(N - 1);
    for (std::size_t i = 0; i + 1 < N; ++i) mCursor[i] = static_cast<char16_t>(text[i]);
    mCursor += N - 1;
  }

  void PutNarrowUnchecked(const char* begin, const char* end) {
    for (; begin != end; ++begin) *mCursor++ = static_cast<char16_t>(*begin);
  }

  void WriteNull() { PutLiteral("null"); }

  void WriteBool(bool value) {
    if (value) {
      PutLiteral("true");
    } else {
      PutLiteral("false");
    }
  }

  void WriteUnsigned(std::uint64_t value) {
    char digits[20];
    char* begin = digits + sizeof(digits);
    while (value >= 100) {
      const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
      value /= 100;
      *--begin = kDigitPairs[pair + 1];
      *--begin = kDigitPairs[pair];
    }
    if (value >= 10) {
      const std::size_t pair = static_cast<std::size_t>(value) * 2;
      *--begin = kDigitPairs[pair + 1];
      *--begin = kDigitPairs[pair];
    } else {
      *--begin = static_cast<char>('0' + value);
    }
    Reserve(sizeof(digits));
    PutNarrowUnchecked(begin, digits + sizeof(digits));
  }

  // The kinds that the tree does not define but that are written all the same, and the
  // error for the others. Kept out of line, off the path of the tree's own kinds.
  __attribute__((noinline)) void WriteOtherKind(Kind kind, const boost::any& node) {
    switch (kind) {
      case Kind::kChar:
        WriteInteger(*boost::unsafe_any_cast<char>(&node));
        return;
      case Kind::kSignedChar:
        WriteInteger(*boost::unsafe_any_cast<signed char>(&node));
        return;
      case Kind::kUnsignedChar:
        WriteInteger(*boost::unsafe_any_cast<unsigned char>(&node));
        return;
      case Kind::kShort:
        WriteInteger(*boost::unsafe_any_cast<short>(&node));
        return;
      case Kind::kUnsignedShort:
        WriteInteger(*boost::unsafe_any_cast<unsigned short>(&node));
        return;
      case Kind::kLongLong:
        WriteInteger(*boost::unsafe_any_cast<long long>(&node));
        return;
      case Kind::kUnsignedLongLong:
        WriteInteger(*boost::unsafe_any_cast<unsigned long long>(&node));
        return;
      case Kind::kWideChar:
        WriteInteger(*boost::unsafe_any_cast<wchar_t>(&node));
        return;
      case Kind::kChar16:
        WriteInteger(*boost::unsafe_any_cast<char16_t>(&node));
        return;
      case Kind::kChar32:
        WriteInteger(*boost::unsafe_any_cast<char32_t>(&node));
        return;
      case Kind::kFloat:
        WriteReal(*boost::unsafe_any_cast<float>(&node));
        return;
      case Kind::kLongDouble:
        WriteReal(*boost::unsafe_any_cast<long double>(&node));
        return;
      case Kind::kUTF8String:
        WriteUTF8(*boost::unsafe_any_cast<std::string>(&node), "std::string");
        return;
      case Kind::kConstCString:
        WriteCString(*boost::unsafe_any_cast<const char*>(&node), "const char*");
        return;
      case Kind::kCString:
        WriteCString(*boost::unsafe_any_cast<char*>(&node), "char*");
        return;
      default:
        ThrowWriterError(kUnwritableKindSubcode,
                         "GetJSONString: a node holds a value of type ^1, which has no JSON form",
                         boost::core::demangle(node.type().name()));
    }
  }

  template <typename T>
  void WriteInteger(T value) {
    if constexpr (std::is_signed<T>::value) {
      WriteSigned(static_cast<std::int64_t>(value));
    } else {
      WriteUnsigned(static_cast<std::uint64_t>(value));
    }
  }

  // Any real in its shortest form of its own type, with a point or an exponent.
  template <typename T>
  void WriteReal(T value) {
    if (!std::isfinite(value)) {
      WriteNotFinite(std::isnan(value), std::signbit(value));
      return;
    }
    char text[64];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    const bool isReal =
        std::find_if(text, result.ptr, [](char c) { return c == '.' || c == 'e'; }) != result.ptr;
    Reserve(static_cast<std::size_t>(result.ptr - text) + 2);
    PutNarrowUnchecked(text, result.ptr);
    if (!isReal) {
      PutUnchecked(u'.');
      PutUnchecked(u'0');
    }
  }

  // NaN has no JSON form and is written as null; an infinity as a literal beyond the range of
  // every real type, which reads back as the infinity of its sign.
  void WriteNotFinite(bool isNaN, bool negative) {
    if (isNaN) {
      WriteNull();
    } else if (negative) {
      PutLiteral("-1e999");
    } else {
      PutLiteral("1e999");
    }
  }

  void WriteUTF8(const std::string& text, const char* typeName) {
    WString units;
    if (!UTF8to16(text, units)) {
      ThrowWriterError(kNotUTF8Subcode,
                       "GetJSONString: a node of type ^1 holds bytes that are not UTF-8", typeName);
    }
    WriteString(units.data(), units.data() + units.size());
  }

  void WriteCString(const char* text, const char* typeName) {
    if (text == nullptr) {
      ThrowWriterError(kNullTextSubcode, "GetJSONString: a node of type ^1 holds a null pointer",
                       typeName);
    }
    WriteUTF8(text, typeName);
  }

  void WriteSigned(std::int64_t value) {
    if (value < 0) {
      Put(u'-');
      WriteUnsigned(0 - static_cast<std::uint64_t>(value));
    } else {
      WriteUnsigned(static_cast<std::uint64_t>(value));
    }
  }

  // The shortest text that reads back to the same double, with a point or an exponent so
  // that it reads back as a real and not as an integer.
  void WriteDouble(double value) {
    if (!std::isfinite(value)) {
      WriteNotFinite(std::isnan(value), std::signbit(value));
      return;
    }
    // The shortest form of a double takes at most 24 characters. The zeroed buffer is
    // widened and searched whole, without a loop over its characters.
    constexpr std::size_t kTextSize = 32;
    alignas(16) char text[kTextSize] = {};
    const std::to_chars_result result = std::to_chars(text, text + kTextSize, value);
    const std::size_t length = static_cast<std::size_t>(result.ptr - text);
    Reserve(kTextSize + 2);
#if defined(__SSE2__)
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(text + 16));
    const __m128i point = _mm_set1_epi8('.');
    const __m128i exponent = _mm_set1_epi8('e');
    const __m128i marks =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(low, point), _mm_cmpeq_epi8(low, exponent)),
                     _mm_or_si128(_mm_cmpeq_epi8(high, point), _mm_cmpeq_epi8(high, exponent)));
    const bool isReal = _mm_movemask_epi8(marks) != 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i* out = reinterpret_cast<__m128i*>(mCursor);
    _mm_storeu_si128(out, _mm_unpacklo_epi8(low, zero));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(low, zero));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi8(high, zero));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi8(high, zero));
#else
    bool isReal = false;
    for (std::size_t i = 0; i < length; ++i) {
      mCursor[i] = static_cast<char16_t>(text[i]);
      isReal |= text[i] == '.' || text[i] == 'e';
    }
#endif
    mCursor += length;
    if (!isReal) {
      PutUnchecked(u'.');
      PutUnchecked(u'0');
    }
  }

  void WriteEscape(char16_t unit) {
    static const char kHexDigits[] = "0123456789abcdef";
    char16_t shortForm = 0;
    switch (unit) {
      case u'"':
        shortForm = u'"';
        break;
      case u'\\':
        shortForm = u'\\';
        break;
      case u'\b':
        shortForm = u'b';
        break;
      case u'\f':
        shortForm = u'f';
        break;
      case u'\n':
        shortForm = u'n';
        break;
      case u'\r':
        shortForm = u'r';
        break;
      case u'\t':
        shortForm = u't';
        break;
      default:
        break;
    }
    PutUnchecked(u'\\');
    if (shortForm != 0) {
      PutUnchecked(shortForm);
      return;
    }
    PutUnchecked(u'u');
    PutUnchecked(u'0');
    PutUnchecked(u'0');
    PutUnchecked(static_cast<char16_t>(kHexDigits[(unit >> 4) & 0x0F]));
    PutUnchecked(static_cast<char16_t>(kHexDigits[unit & 0x0F]));
  }

  // Copies runs of units that need no escape whole; every other unit is written as it is,
  // lone surrogates included.
  void WriteString(const char16_t* begin, const char16_t* end) {
    Reserve(static_cast<std::size_t>(end - begin) + 2);
    PutUnchecked(u'"');
    const char16_t* run = begin;
    for (const char16_t* p = begin; p != end; ++p) {
      if (!NeedsEscape(*p)) continue;
      CopyUnchecked(run, p);
      // Room for the escape, the rest of the text and the closing quote.
      Reserve(6 + static_cast<std::size_t>(end - p));
      WriteEscape(*p);
      run = p + 1;
    }
    CopyUnchecked(run, end);
    PutUnchecked(u'"');
  }

  void CopyUnchecked(const char16_t* begin, const char16_t* end) {
    const std::size_t count = static_cast<std::size_t>(end - begin);
    std::memcpy(mCursor, begin, count * sizeof(char16_t));
    mCursor += count;
  }

  void WriteObject(const Object& members, int depth) {
    if (++depth > kMaxWriteDepth) ThrowTooDeep();
    Put(u'{');
    bool first = true;
    for (const auto& member : members) {
      if (!first) Put(u',');
      first = false;
      WriteString(member.first.data(), member.first.data() + member.first.size());
      Put(u':');
      WriteHandle(member.second, depth);
    }
    Put(u'}');
  }

  void WriteArray(const Array& elements, int depth) {
    if (++depth > kMaxWriteDepth) ThrowTooDeep();
    Put(u'[');
    bool first = true;
    for (const Variant& element : elements) {
      if (!first) Put(u',');
      first = false;
      WriteHandle(element, depth);
    }
    Put(u']');
  }

  [[noreturn]] static void ThrowTooDeep() {
    throw std::length_error("GetJSONString: the tree is nested deeper than " +
                            std::to_string(kMaxWriteDepth) + " levels (does it contain itself?)");
  }

  WString& mOut;
  ScratchBuffer& mScratch;
  char16_t* mBegin;
  char16_t* mCursor;
  char16_t* mEnd;
};

}  // namespace

WString GetJSONString(const Variant& node) {
  WString text;
  JSONWriter writer(text);
  writer.WriteHandle(node, 0);
  writer.Finish();
  return text;
}

WString GetJSONString(const boost::any& node) {
  WString text;
  JSONWriter writer(text);
  writer.WriteNode(node, 0);
  writer.Finish();
  return text;
}

}  // namespace quillcore
