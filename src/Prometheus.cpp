/*
 * Writes a server's metrics in the Prometheus text format. PrometheusText takes one snapshot and
 * walks its methods anew for each metric, because the format wants all lines of a metric together
 * under its HELP and TYPE lines. Small helpers append to one string, add the shared name prefix,
 * escape method names and turn microseconds into seconds.
 */
#include <quillmarshal/Prometheus.h>

#include <quillmarshal/Metrics.h>
#include <quillmarshal/RPCServer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quillmarshal {

namespace {

constexpr const char* kPrefix = "quillmarshal_server_";

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Microseconds as seconds, exactly (the bounds are whole microseconds).
std::string Seconds(std::uint64_t microseconds) {
  char text[32];
  const std::uint64_t whole = microseconds / 1000000;
  const std::uint64_t fraction = microseconds % 1000000;
  // Whole seconds leave here: trimming 10.000000 below would end in a bare point.
  if (fraction == 0) {
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(whole));
    return text;
  }
  std::snprintf(text, sizeof(text), "%llu.%06llu", static_cast<unsigned long long>(whole),
                static_cast<unsigned long long>(fraction));
  std::string seconds = text;
  // The fraction is not zero, so the trim stops at a digit after the point: 1500000 gives
  // 1.500000, then 1.5.
  seconds.erase(seconds.find_last_not_of('0') + 1);
  return seconds;
}

// Appends `help` as it stands, so it must hold no line feed or backslash.
void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + kPrefix + name + " " + help + "\n";
  out += std::string("# TYPE ") + kPrefix + name + " " + type + "\n";
}

// Takes `name` without the prefix and `labels` without braces, already escaped and joined by
// commas.
void Sample(std::string& out, const std::string& name, const std::string& labels,
            const std::string& value) {
  out += kPrefix + name + "{" + labels + "} " + value + "\n";
}

}  // namespace

std::string PrometheusText(const RPCServer& server) {
  const MetricsSnapshot metrics = server.GetMetrics();
  std::string out;
  const auto labelsOf = [](const MethodMetrics& method) {
    return "method=\"" + LabelValue(method.mName) + "\",kind=\"" + CallKindName(method.mKind) +
           "\"";
  };

  Header(out, "calls_total", "counter", "Calls begun, by method.");
  for (const MethodMetrics& method : metrics.mMethods) {
    Sample(out, "calls_total", labelsOf(method), std::to_string(method.mCalls));
  }
  Header(out, "errors_total", "counter", "Calls ended in an error, by method and error code.");
  for (const MethodMetrics& method : metrics.mMethods) {
    for (const auto& error : method.mErrors) {
      Sample(out, "errors_total",
             labelsOf(method) + ",code=\"" + std::to_string(error.first) + "\"",
             std::to_string(error.second));
    }
    // Errors counted outside mErrors share one line, left out when there are none.
    if (method.mOtherErrors != 0) {
      Sample(out, "errors_total", labelsOf(method) + ",code=\"other\"",
             std::to_string(method.mOtherErrors));
    }
  }
  Header(out, "in_flight", "gauge", "Calls begun and not ended yet, by method.");
  for (const MethodMetrics& method : metrics.mMethods) {
    Sample(out, "in_flight", labelsOf(method), std::to_string(method.mInFlight));
  }
  Header(out, "latency_seconds", "histogram",
         "Time from the receipt of a call to its answer (an exchange: to its end).");
  for (const MethodMetrics& method : metrics.mMethods) {
    const std::string labels = labelsOf(method);
    const LatencyHistogram& latency = method.mLatency;
    std::uint64_t cumulative = 0;
    // The last bucket is left out: its bound is the largest uint64, and the +Inf line below counts
    // its latencies.
    for (std::size_t bucket = 0; bucket + 1 < LatencyHistogram::kBucketCount; ++bucket) {
      // Each line counts all latencies up to its bound, so buckets of 2, 0 and 3 are written as 2,
      // 2 and 5.
      cumulative += latency.mBuckets[bucket];
      Sample(out, "latency_seconds_bucket",
             labels + ",le=\"" + Seconds(LatencyHistogram::UpperBound(bucket)) + "\"",
             std::to_string(cumulative));
    }
    // Uses mCount rather than `cumulative`, which lacks the last bucket.
    Sample(out, "latency_seconds_bucket", labels + ",le=\"+Inf\"", std::to_string(latency.mCount));
    Sample(out, "latency_seconds_sum", labels, Seconds(latency.mSum));
    Sample(out, "latency_seconds_count", labels, std::to_string(latency.mCount));
  }
  return out;
}

}  // namespace quillmarshal
