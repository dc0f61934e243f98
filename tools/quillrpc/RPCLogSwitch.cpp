/*
 * Turns the library's RPC log on through a debug database entry and asks the library for the log's
 * path.
 */
#include "RPCLogSwitch.h"

#include "RPCLog.h"

#include <quillcore/DebugDatabase.h>
#include <quillcore/WString.h>

namespace quillrpc {

void SwitchOnRPCLog() {
  quillcore::DebugDatabase::Instance().SetEntry("QuillMarshalRPCLogging", "true");
}

std::string RPCLogPath(const std::string& ownerName) {
  return quillmarshal::RPCLog::FilePath(quillcore::AsciiToUTF16(ownerName));
}

}  // namespace quillrpc
