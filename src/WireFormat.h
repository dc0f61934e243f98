#pragma once

#include <quillmarshal/ValueTree.h>

#include <quilltransport/Listeners.h>
#include <quilltransport/Session.h>

#include <boost/shared_ptr.hpp>

#include <cstddef>

namespace quillmarshal {

// Sends `text` as one message: its UTF-16LE units and one zero unit (2 * length + 2 bytes).
// False when the session is empty or Send refuses the message; a refused message
// disconnects the session. Nothing is retried. The caller logs the message first.
bool TransmitText(const boost::shared_ptr<quilltransport::Session>& session, const WString& text);

// Empty when `text` fits in one message of `session` (as TransmitText sends it), else why not:
// "Answer too large: N bytes, over the limit of L". An empty session takes anything.
WString AnswerSizeProblem(const boost::shared_ptr<quilltransport::Session>& session,
                          const WString& text);

// The text of a received message: its bytes read as UTF-16LE units up to the first zero
// unit, never past the end (a trailing odd byte is ignored).
WString ReceivedText(const quilltransport::ByteVector& bytes);

// The text of a message where it lies, shared with what holds it: for a received message its
// bytes, read as ReceivedText reads them, but without copying them; else a text of its own.
// Copies share the units, and nothing is copied until ToWString. The units stay valid while
// any copy lives.
//
// Owns: a share of the units. Threads: any, one MessageText at a time.
class MessageText {
 public:
  MessageText() : mBegin(u""), mSize(0) {}  // empty
  // Holds a copy of `text`: for a text that did not arrive in a message.
  MessageText(const WString& text);   // NOLINT(google-explicit-constructor): a text is one
  MessageText(const char16_t* text);  // NOLINT(google-explicit-constructor): a text is one

  // The text of `bytes`, which it then shares; empty for an empty pointer.
  static MessageText Of(const quilltransport::ByteVectorPtr& bytes);

  // The units, named as a container's so that the text serves as a range.
  const char16_t* begin() const { return mBegin; }        // NOLINT(readability-identifier-naming)
  const char16_t* end() const { return mBegin + mSize; }  // NOLINT(readability-identifier-naming)
  std::size_t size() const { return mSize; }              // NOLINT(readability-identifier-naming)
  bool empty() const { return mSize == 0; }               // NOLINT(readability-identifier-naming)
  WString ToWString() const { return WString(mBegin, mSize); }
  // The units, sharing what holds them.
  boost::shared_ptr<const char16_t> Share() const {
    return boost::shared_ptr<const char16_t>(mOwner, mBegin);
  }

 private:
  boost::shared_ptr<const void> mOwner;  // empty for the empty text
  const char16_t* mBegin;
  std::size_t mSize;
};

}  // namespace quillmarshal
