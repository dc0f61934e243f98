#pragma once

#include <quillcore/Export.h>
#include <quillcore/WString.h>

#include <boost/function.hpp>

#include <string>

namespace quillcore {

/// The channel of warnings: on unless switched off.
constexpr const char* kWarningChannel = "quillwarning";

// Tracing by channel. Channels are switched on by the environment variable QUILL_TRACE (a
// comma-separated list of channel names, or "*" for all), read on first use, or by
// SetTraceChannel. Lines go to stderr unless a sink is set.
//
// One channel is on from the start: kWarningChannel, for the events that drop data or refuse
// a peer. SetTraceChannel(kWarningChannel, false), or "-quillwarning" in QUILL_TRACE, switches
// it off.
//
// Threads: every function from any thread. The channel table has its own mutex; a sink is
// called under no lock of this module.

/// Writes one UTF-8 line as given (it carries its own line end, if any).
QUILLCORE_EXPORT void Trace(const UTF8String& line);

/// True when `channel` is switched on for `level` (0 is the most important level; a channel
/// switched on traces every level). With `includeWildcard`, "*" switches it on too.
QUILLCORE_EXPORT bool TraceEnabled(const char* channel, int level, bool includeWildcard);

/// A number that changes whenever the trace settings change, so that an answer of
/// TraceEnabled may be cached until it does.
QUILLCORE_EXPORT int TraceChangeCount();

QUILLCORE_EXPORT void SetTraceChannel(const std::string& channel, bool enabled);

/// Sends every traced line to `sink`; an empty sink restores stderr.
QUILLCORE_EXPORT void SetTraceSink(const boost::function<void(const UTF8String&)>& sink);

}  // namespace quillcore
