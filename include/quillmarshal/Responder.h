#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/Sender.h>
#include <quillmarshal/ValueTree.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace quillmarshal {

// Answers one request (a message with "id"), now or later through a copy. All copies share
// one response state; a second answer through any of them is a contract violation, which
// raises quillcore::Error and sends nothing.
//
// Owns: the session (shared) and the response state (shared by the copies).
// Threads: any, but one request must not be answered from two threads at once. No lock.
class QUILLMARSHAL_EXPORT Responder : public Sender {
 public:
  enum ResponseType : std::int32_t {
    ResponseType_kResponsePending = 0,
    ResponseType_kResultSent = 1,
    ResponseType_kErrorSent = 2,
  };

  Responder(boost::shared_ptr<quilltransport::Session> session, std::int64_t requestID,
            const WString& ownerName, std::int64_t ownerID, const WString& requestText);

  // A result that quillcore::GetJSONString cannot write (a node of another type, text that is
  // not UTF-8, ...) raises nothing: the request is answered instead as if its handler had
  // raised that error, with SendError(-10000, "Got std::exception '" + its what() + "'").
  void SendGeneralResult(Variant result);
  // Answers with an empty object as the result.
  void SendSimpleOK();
  void SendError(std::int32_t code, const WString& message);

  // True once this request was answered through any copy.
  bool DidSendResponse() const;

  // Marks this copy cancelled. Nothing reads the mark: answers are still sent.
  void Cancel();

  std::uint64_t GetSessionID() const;
  bool IsDisconnected() const;

 private:
  std::int64_t mRequestID;
  WString mRequestText;
  boost::shared_ptr<ResponseType> mResponse;
  bool mCancelled;
};

}  // namespace quillmarshal
