#include "RPCLogSwitch.h"

#include <quillcore/ClientName.h>
#include <quillcore/DebugDatabase.h>
#include <quillcore/FileSupport.h>
#include <quillcore/Threads.h>
#include <quillcore/WString.h>

namespace quillrpc {

void SwitchOnRPCLog() {
  quillcore::DebugDatabase::Instance().SetEntry("QuillMarshalRPCLogging", "true");
}

std::string RPCLogPath(const std::string& ownerName) {
  // "tarnel.rpc.<client name>.[<process id>.]<owner name>.log" in the temporary directory.
  quillcore::WString name = u"tarnel.rpc." + quillcore::GetClientName() + u".";
  if (quillcore::DebugDatabase::Instance().GetEntry("QuillMarshalRPCLoggingPidFilename", "false") ==
      "true") {
    name += quillcore::NumberToString(quillcore::GetCurrentProcessID()) + u".";
  }
  name += quillcore::AsciiToUTF16(ownerName) + u".log";
  return quillcore::File(quillcore::Dir::TempDir(), name).FullPathMultiByte();
}

}  // namespace quillrpc
