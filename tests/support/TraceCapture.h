#pragma once

// Routes every trace line into a list while it lives, with one channel switched on (or off)
// and switched off again at the end. Only one capture may live at a time: it replaces the
// process's trace sink, and its destructor removes it. Lines may come from any thread.

#include "support/Events.h"
#include "support/Eventually.h"

#include <quillcore/Trace.h>

#include <boost/function.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quilltest {

class TraceCapture {
 public:
  explicit TraceCapture(const std::string& channel, bool channelOn = true) : mChannel(channel) {
    const std::shared_ptr<Events> lines = mLines;  // the sink may run after this is gone
    quillcore::SetTraceChannel(mChannel, channelOn);
    quillcore::SetTraceSink(
        [lines](const quillcore::UTF8String& line) { lines->Add("line", line); });
  }
  ~TraceCapture() {
    quillcore::SetTraceSink(boost::function<void(const quillcore::UTF8String&)>());
    quillcore::SetTraceChannel(mChannel, false);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The lines traced so far, in order.
  std::vector<std::string> Lines() { return mLines->Values("line"); }

  // True once a line containing `text` was traced; false at the deadline.
  bool WaitForLine(const std::string& text) {
    return Eventually([&] {
      for (const std::string& line : mLines->Values("line")) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  const std::string mChannel;
  const std::shared_ptr<Events> mLines = std::make_shared<Events>();
};

}  // namespace quilltest
