/*
 * Answers the built-in rpc. methods by building a value tree of string-keyed members and sending
 * it through the caller's Responder. The caller asks IsBuiltin first and then passes the same name
 * to Answer, which picks the tree to build. The data comes from three places: the registered
 * handlers, the metrics table and the health state set by SetHealth. The health state alone is
 * guarded by this class's mutex.
 */
#include "BuiltinMethods.h"

#include "MethodMetricsTable.h"
#include "RegistrarAccess.h"

#include <quillmarshal/Convert.h>
#include <quillmarshal/Metrics.h>
#include <quillmarshal/Version.h>

#include <quillcore/WString.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace quillmarshal {

namespace {

const WString kMethodsMethod = u"rpc.methods";
const WString kPingMethod = u"rpc.ping";
const WString kStatsMethod = u"rpc.stats";

typedef std::map<std::string, Variant> Members;

// Reports the histogram as its count, three quantiles and the maximum, under fixed member names.
Variant Latency(const LatencyHistogram& latency) {
  return ToTree(std::map<std::string, std::uint64_t>{{"count", latency.mCount},
                                                     {"p50", latency.Quantile(0.50)},
                                                     {"p90", latency.Quantile(0.90)},
                                                     {"p99", latency.Quantile(0.99)},
                                                     {"max", latency.mMax}});
}

// Object members need text names, so the numeric error codes become strings. Three errors of code
// -32601 and two counted in mOtherErrors give "-32601": 3 and "other": 2; without the latter,
// "other" is left out.
Variant Errors(const MethodMetrics& method) {
  std::map<std::string, std::uint64_t> errors;
  for (const auto& entry : method.mErrors) errors[std::to_string(entry.first)] = entry.second;
  if (method.mOtherErrors != 0) errors["other"] = method.mOtherErrors;
  return ToTree(errors);
}

}  // namespace

BuiltinMethods::BuiltinMethods(WString serverName, const MethodMetricsTable& metrics)
    : mServerName(std::move(serverName)), mMetrics(metrics) {}

bool BuiltinMethods::IsBuiltin(const WString& method) {
  // The length and prefix tests turn away ordinary method names before the comparisons with the
  // full names. Another name that starts with "rpc." is not built in and gets false.
  return method.size() > 4 && method.compare(0, 4, u"rpc.") == 0 &&
         (method == kMethodsMethod || method == kPingMethod || method == kStatsMethod);
}

void BuiltinMethods::SetHealth(bool serving, std::string reason) {
  // Both fields change under one lock, so Ping cannot pair a new state with an old reason.
  const std::lock_guard<std::mutex> lock(mMutex);
  mServing = serving;
  mReason = std::move(reason);
}

// The last branch takes any name that is not one of the first two, so a name must have passed
// IsBuiltin before it comes here.
void BuiltinMethods::Answer(Responder& responder, const WString& method) const {
  if (method == kMethodsMethod) {
    responder.SendGeneralResult(Methods());
  } else if (method == kPingMethod) {
    responder.SendGeneralResult(Ping());
  } else {
    responder.SendGeneralResult(Stats());
  }
}

Variant BuiltinMethods::Methods() const {
  std::vector<Variant> methods;
  // Reads the registrations anew on each call, so the answer follows the handlers listed at that
  // moment.
  for (const auto& entry : RegistrarAccess::ListHandlers()) {
    const MethodDescription description = entry.second->Describe();
    Members members;
    members["name"] = ToTree(quillcore::UTF16to8(entry.first));
    members["kind"] = ToTree(std::string(CallKindName(description.mKind)));
    members["params"] = ToTree(description.mParameterCount);
    // An untyped registration gets no type members at all, which lets a client tell it from a
    // typed one with no parameters.
    if (description.mTyped) {
      members["paramTypes"] = ToTree(description.mParameterTypes);
      members["resultType"] = ToTree(description.mResultType);
    }
    methods.push_back(ToTree(members));
  }
  return ToTree(methods);
}

Variant BuiltinMethods::Ping() const {
  Members members;
  members["name"] = ToTree(mServerName);
  members["version"] = ToTree(std::string(Version()));
  {
    // Held just while the health is copied into the tree; the name is const and needs no lock.
    const std::lock_guard<std::mutex> lock(mMutex);
    members["health"] = ToTree(std::string(mServing ? "serving" : "not-serving"));
    // The reason appears only while not serving, even if SetHealth was given one along with
    // `serving`.
    if (!mServing) members["reason"] = ToTree(mReason);
  }
  return ToTree(members);
}

Variant BuiltinMethods::Stats() const {
  std::vector<Variant> methods;
  for (const MethodMetrics& method : mMetrics.Snapshot().mMethods) {
    // Methods that have not been called are left out, so an idle server answers with an empty
    // "methods" array.
    if (method.mCalls == 0) continue;
    Members members;
    members["name"] = ToTree(method.mName);
    members["kind"] = ToTree(std::string(CallKindName(method.mKind)));
    members["calls"] = ToTree(method.mCalls);
    members["errors"] = Errors(method);
    members["inFlight"] = ToTree(method.mInFlight);
    members["latency"] = Latency(method.mLatency);
    methods.push_back(ToTree(members));
  }
  // The list is wrapped in an object, unlike the bare array that Methods returns.
  return ToTree(Members{{"methods", ToTree(methods)}});
}

}  // namespace quillmarshal
