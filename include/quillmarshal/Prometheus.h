#pragma once

#include <quillmarshal/Export.h>

#include <string>

namespace quillmarshal {

class RPCServer;

/// The server's per-method metrics (RPCServer::GetMetrics) in the Prometheus text exposition
/// format, version 0.0.4, with the label method="<name>" (escaped as the format asks) and
/// kind="request|exchange|notification":
///   quillmarshal_server_calls_total          counter, calls begun
///   quillmarshal_server_errors_total         counter, calls ended in an error, label code="<n>"
///                                            (code="other" for the codes past the tracked ones)
///   quillmarshal_server_in_flight            gauge, calls begun and not ended
///   quillmarshal_server_latency_seconds      histogram of the ended calls, one bucket per bound
///                                            of LatencyHistogram (le in seconds) and +Inf
/// Any thread; as GetMetrics.
QUILLMARSHAL_EXPORT std::string PrometheusText(const RPCServer& server);

}  // namespace quillmarshal
