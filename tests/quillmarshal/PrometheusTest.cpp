/*
 * Reads the server's Prometheus text back with a small parser and compares the samples with calls
 * whose outcome and timing the test controls. The parser collects the declared metric types in one
 * map and returns the samples with their labels unescaped, failing the test on a line it cannot
 * account for. One method has an ordinary name and exact expected values; the other has a name
 * full of characters that need escaping. A last test covers a server that has seen no calls.
 */
#include <quillmarshal/Prometheus.h>

#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/ServedSession.h"

#include <quillmarshal/Metrics.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quillmarshal::Responder;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;

// One sample line: its metric name, its labels as written and its value.
struct Sample {
  std::string mName;
  std::map<std::string, std::string> mLabels;  // values unescaped
  std::string mValue;
};

// A label value as written, with its escapes undone.
std::string Unescaped(const std::string& written) {
  std::string value;
  for (std::size_t at = 0; at < written.size(); ++at) {
    // A backslash followed by n becomes a newline; before any other character it just drops out,
    // which covers the escaped quote and backslash. One at the very end has nothing to escape and
    // is kept.
    if (written[at] == '\\' && at + 1 < written.size()) {
      ++at;
      value += written[at] == 'n' ? '\n' : written[at];
    } else {
      value += written[at];
    }
  }
  return value;
}

// Parses the exposition text line by line; a line that is neither a comment of the two kinds
// nor a well-formed sample fails the test.
std::vector<Sample> Parse(const std::string& text, std::map<std::string, std::string>& types) {
  // The greedy label part runs to the last closing brace that is followed by a space and a value,
  // so braces inside a label value do no harm.
  static const std::regex kSampleLine(R"(([a-z_]+)\{(.*)\} (\S+))");
  // A value is a run of plain characters or backslash pairs, so an escaped quote does not end it.
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote.
  static const std::regex kLabel(R"re(([a-z]+)="((?:[^"\\]|\\.)*)",?)re");
  static const std::regex kTypeLine(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
  std::vector<Sample> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, kTypeLine)) {
      types[match[1]] = match[2];
      continue;
    }
    if (line.rfind("# HELP quillmarshal_server_", 0) == 0) continue;
    if (!std::regex_match(line, match, kSampleLine)) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    Sample sample{match[1], {}, match[3]};
    // Needs a named copy: the iterator below keeps referring to this string while it runs.
    const std::string labels = match[2];
    std::size_t consumed = 0;
    for (std::sregex_iterator label(labels.begin(), labels.end(), kLabel), end; label != end;
         ++label) {
      sample.mLabels[(*label)[1]] = Unescaped((*label)[2]);
      consumed += static_cast<std::size_t>(label->length());
    }
    // The iterator searches, so it would silently skip malformed text between labels. Adding up
    // the matched lengths reveals any such gap.
    EXPECT_EQ(consumed, labels.size()) << line;
    samples.push_back(sample);
  }
  return samples;
}

class PrometheusTest : public quilltest::ServedSession {};

TEST_F(PrometheusTest, TextParsesBackIntoTheServersMetrics) {
  // Declared before the handler and its registrations, so it outlives the lambda that refers to
  // it.
  std::vector<Responder> kept;
  auto handler = boost::make_shared<ScriptedHandler>(false, 0);
  handler->mOnRequest = [&kept](Responder& responder, quillmarshal::Array&) {
    kept.push_back(responder);
  };
  const char* const kOddName = "odd \"name\\\n";
  const ScopedHandler plain("plain", handler);
  const ScopedHandler odd(kOddName, handler);
  Call(R"({"id":1,"method":"plain","params":[]})");
  Call(R"({"id":2,"method":"plain","params":[]})");
  Call(R"({"id":3,"method":"plain","params":[]})");
  // The JSON escapes decode to the same characters as kOddName: a quote, a backslash and a
  // newline.
  Call(R"({"id":4,"method":"odd \"name\\\n","params":[]})");
  Advance(std::chrono::microseconds(1500));
  kept.at(0).SendGeneralResult(quilltest::JSON("{}"));
  // Requests 1 and 2 have now both ended after 1500 microseconds, one of them as an error, while
  // the third plain request and the odd one stay in flight.
  kept.at(1).SendError(-3, u"no");

  std::map<std::string, std::string> types;
  const std::vector<Sample> samples = Parse(quillmarshal::PrometheusText(*mServer), types);
  EXPECT_EQ(types, (std::map<std::string, std::string>{
                       {"quillmarshal_server_calls_total", "counter"},
                       {"quillmarshal_server_errors_total", "counter"},
                       {"quillmarshal_server_in_flight", "gauge"},
                       {"quillmarshal_server_latency_seconds", "histogram"}}));
  std::map<std::string, std::string> plainValues;  // name (and le or code) -> value
  std::vector<std::string> bounds;
  std::size_t oddSamples = 0;
  for (const Sample& sample : samples) {
    EXPECT_EQ(sample.mLabels.at("kind"), "request");
    const std::string& method = sample.mLabels.at("method");
    if (method == kOddName) {
      ++oddSamples;
      continue;
    }
    ASSERT_EQ(method, "plain");
    // Buckets share one metric name, as do errors, so le or code joins the key to keep them from
    // overwriting each other.
    std::string key = sample.mName;
    if (sample.mLabels.count("le")) {
      key += " le=" + sample.mLabels.at("le");
      bounds.push_back(sample.mLabels.at("le"));
    }
    if (sample.mLabels.count("code")) key += " code=" + sample.mLabels.at("code");
    plainValues[key] = sample.mValue;
  }
  // Calls and in-flight, then every bucket, then sum and count. There is no error sample because
  // this call has not failed, yet the histogram is written in full although no latency was
  // recorded.
  EXPECT_EQ(oddSamples, 2u + quillmarshal::LatencyHistogram::kBucketCount + 2);
  EXPECT_EQ(plainValues.at("quillmarshal_server_calls_total"), "3");
  EXPECT_EQ(plainValues.at("quillmarshal_server_errors_total code=-3"), "1");
  EXPECT_EQ(plainValues.at("quillmarshal_server_in_flight"), "1");
  // Bucket counts are cumulative: both latencies of 0.0015 seconds lie above 0.001, so they first
  // appear at 0.002 and stay in every larger bound. Their sum is 0.003.
  EXPECT_EQ(plainValues.at("quillmarshal_server_latency_seconds_bucket le=0.001"), "0");
  EXPECT_EQ(plainValues.at("quillmarshal_server_latency_seconds_bucket le=0.002"), "2");
  EXPECT_EQ(plainValues.at("quillmarshal_server_latency_seconds_bucket le=500"), "2");
  EXPECT_EQ(plainValues.at("quillmarshal_server_latency_seconds_bucket le=+Inf"), "2");
  EXPECT_EQ(plainValues.at("quillmarshal_server_latency_seconds_sum"), "0.003");
  EXPECT_EQ(plainValues.at("quillmarshal_server_latency_seconds_count"), "2");
  ASSERT_EQ(bounds.size(), quillmarshal::LatencyHistogram::kBucketCount);
  EXPECT_EQ(bounds.front(), "0.000001");
  // Bounds are kept in the order written and must rise; the loop leaves out the last one.
  for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
    EXPECT_LT(std::stod(bounds[i - 1]), std::stod(bounds[i]));
  }
}

// The types are declared even when there is nothing to report, so all four appear without a single
// sample.
TEST_F(PrometheusTest, AServerWithoutCallsWritesTheHeadersOnly) {
  const std::string text = quillmarshal::PrometheusText(*mServer);
  std::map<std::string, std::string> types;
  EXPECT_TRUE(Parse(text, types).empty());
  EXPECT_EQ(types.size(), 4u);
}

}  // namespace
