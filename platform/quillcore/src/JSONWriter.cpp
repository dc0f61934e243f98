// GetJSONString: the JSON writer's entry points, and its walk in document order for small
// trees. Each call writes on the calling thread, in that thread's scratch storage.
#include "JSONWriterErrors.h"
#include "JSONWriterKinds.h"
#include "JSONWriterLevels.h"
#include "JSONWriterOutput.h"
#include "JSONWriterScratch.h"

#include <quillcore/Serialization.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace quillcore {

namespace {

using json_writer::Kind;

// Writes a small tree in one walk in document order, and a larger one in two passes
// (json_writer::LevelWriter). A tree of up to kDirectNodes nodes is written by the walk
// alone, which costs less when the tree is in the cache; a walk that meets more nodes is
// dropped and the tree written in two passes, unless it has more nodes than the table of
// the two passes can count: then the walk writes it all.
class JSONWriter {
 public:
  explicit JSONWriter(WString& out)
      : mOut(out),
        mScratch(json_writer::ThreadScratch()),
        mText(mScratch.mUnits),
        mLevels(mScratch) {}

  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;

  // An empty `root` is written as null.
  void Write(const Variant& root) {
    mDirectNodesLeft = kDirectNodes;
    if (WriteDirect(root.get(), 0)) return;
    mText.Rewind();
    if (!mLevels.Gather(root)) {
      mText.Rewind();
      mDirectNodesLeft = std::numeric_limits<std::size_t>::max();
      WriteDirect(root.get(), 0);
      return;
    }
    mLevels.Write(mText);
  }

  // Copies the text into the result and decides whether the thread keeps the buffers.
  void Finish() {
    const std::size_t used = mText.Used();
    mOut.assign(mText.Begin(), used);
    mScratch.mUnits.Trim(used);
    mLevels.Trim();
  }

 private:
  static constexpr std::size_t kDirectNodes = 256;

  __attribute__((always_inline)) static Kind KindOf(const boost::any* node) {
    return node == nullptr || node->empty() ? Kind::kNull
                                            : json_writer::Kinds().Lookup(node->type());
  }

  // The walk in document order: false, the text unfinished, once it has met
  // mDirectNodesLeft nodes.
  bool WriteDirect(const boost::any* node, int depth) {
    if (mDirectNodesLeft-- == 0) return false;
    const Kind kind = KindOf(node);
    switch (kind) {
      case Kind::kObject: {
        if (++depth > json_writer::kMaxWriteDepth) json_writer::ThrowTooDeep();
        mText.Put(u'{');
        bool first = true;
        for (const auto& member : *boost::unsafe_any_cast<Object>(node)) {
          if (!first) mText.Put(u',');
          first = false;
          mText.WriteString(member.first.data(), member.first.data() + member.first.size());
          mText.Put(u':');
          if (!WriteDirect(member.second.get(), depth)) return false;
        }
        mText.Put(u'}');
        return true;
      }
      case Kind::kArray: {
        if (++depth > json_writer::kMaxWriteDepth) json_writer::ThrowTooDeep();
        mText.Put(u'[');
        bool first = true;
        for (const Variant& element : *boost::unsafe_any_cast<Array>(node)) {
          if (!first) mText.Put(u',');
          first = false;
          if (!WriteDirect(element.get(), depth)) return false;
        }
        mText.Put(u']');
        return true;
      }
      case Kind::kString: {
        const WString& text = *boost::unsafe_any_cast<WString>(node);
        mText.WriteString(text.data(), text.data() + text.size());
        return true;
      }
      case Kind::kNull:  // an empty handle among them
        mText.WriteNull();
        return true;
      default:
        WriteScalar(kind, *node);
        return true;
    }
  }

  // Every kind but the containers and the tree's strings, read from the node.
  __attribute__((always_inline)) void WriteScalar(Kind kind, const boost::any& node) {
    switch (kind) {
      case Kind::kNull:
        mText.WriteNull();
        return;
      case Kind::kUnsigned64:
        mText.WriteUnsigned(*boost::unsafe_any_cast<std::uint64_t>(&node));
        return;
      case Kind::kSigned64:
        mText.WriteSigned(*boost::unsafe_any_cast<std::int64_t>(&node));
        return;
      case Kind::kDouble:
        mText.WriteDouble(*boost::unsafe_any_cast<double>(&node));
        return;
      case Kind::kBool:
        mText.WriteBool(*boost::unsafe_any_cast<bool>(&node));
        return;
      case Kind::kSigned32:
        mText.WriteSigned(*boost::unsafe_any_cast<std::int32_t>(&node));
        return;
      case Kind::kUnsigned32:
        mText.WriteUnsigned(*boost::unsafe_any_cast<std::uint32_t>(&node));
        return;
      default:
        mText.WriteOtherKind(kind, node);
        return;
    }
  }

  WString& mOut;
  json_writer::ScratchBuffer& mScratch;
  json_writer::Output mText;
  json_writer::LevelWriter mLevels;
  std::size_t mDirectNodesLeft = 0;
};

}  // namespace

WString GetJSONString(const Variant& node) {
  WString text;
  JSONWriter writer(text);
  writer.Write(node);
  writer.Finish();
  return text;
}

WString GetJSONString(const boost::any& node) {
  WString text;
  JSONWriter writer(text);
  // A handle that does not own the node: the tree stays the caller's.
  writer.Write(Variant(Variant(), const_cast<boost::any*>(&node)));
  writer.Finish();
  return text;
}

}  // namespace quillcore
