#include <quillmarshal/JSON.h>

#include "JSONReader.h"

#include <quillmarshal/NodeBudget.h>

#include <quilltransport/Warnings.h>

#include <quillcore/Serialization.h>
#include <quillcore/Trace.h>
#include <quillcore/WString.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmarshal {
namespace {

using quilltransport::WarningCount;
using quilltransport::WarningKind;

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
const double kInfinity = std::numeric_limits<double>::infinity();

// Restores the process's node budget and the warning channel, which it switches off: the
// tests count warnings rather than read them, except where they capture the lines.
class JSONNodeBudgetTest : public ::testing::Test {
 protected:
  JSONNodeBudgetTest() { quillcore::SetTraceChannel(quillcore::kWarningChannel, false); }
  ~JSONNodeBudgetTest() override {
    SetJSONNodeBudget(mSaved);
    quillcore::SetTraceChannel(quillcore::kWarningChannel, true);
  }

  const JSONNodeBudget mSaved = GetJSONNodeBudget();
};

// The tree as compact text, or "(rejected)" for the JSON null that a failed text gives.
std::string Read(const WString& text) {
  const Variant tree = ParseJSON(text);
  if (!tree) return "(empty handle)";
  if (tree->empty()) return "(rejected)";
  return quillcore::UTF16to8(quillcore::GetJSONString(tree));
}

WString Wide(const std::string& utf8) {
  WString text;
  EXPECT_TRUE(quillcore::UTF8to16(utf8, text));
  return text;
}

JSONNodeBudget Budget(double nodesPerByte, std::size_t allowance, std::size_t maximum) {
  JSONNodeBudget budget;
  budget.mNodesPerByte = nodesPerByte;
  budget.mAllowance = allowance;
  budget.mMaximum = maximum;
  return budget;
}

// A text passed its budget: rejected, with one kNodeBudget warning.
void ExpectOverBudget(const WString& text) {
  const std::uint64_t before = WarningCount(WarningKind::kNodeBudget);
  EXPECT_EQ(Read(text), "(rejected)");
  EXPECT_EQ(WarningCount(WarningKind::kNodeBudget), before + 1);
}

// A text within its budget reads as it does without one, with no warning.
void ExpectWithinBudget(const WString& text, const std::string& unlimited) {
  const std::uint64_t before = WarningCount(WarningKind::kNodeBudget);
  EXPECT_EQ(Read(text), unlimited);
  EXPECT_EQ(WarningCount(WarningKind::kNodeBudget), before);
}

TEST(JSONNodeBudgetFormulaTest, NodesForFollowsTheFormulaAndSaturates) {
  const JSONNodeBudget defaults;
  const struct {
    JSONNodeBudget mBudget;
    std::size_t mBytes;
    std::size_t mNodes;
  } kCases[] = {
      {defaults, 0, 65536},
      {defaults, 1000000, 62500 + 65536},
      {defaults, 6000000, 375000 + 65536},
      {defaults, 7000000, 500000},        // 437500 + 65536 passes the maximum
      {defaults, 30000014, 500000},       // five million [] in an object's member
      {Budget(0.25, 0, kNoLimit), 7, 1},  // the share is rounded down
      {Budget(0.25, 0, kNoLimit), 8, 2},
      {Budget(0, 5, 5), 1000000, 5},
      {Budget(0, 10, 4), 0, 4},  // the maximum bounds the allowance too
      {Budget(kInfinity, 0, kNoLimit), 10, kNoLimit},
      {Budget(kInfinity, 0, 7), 0, 7},
      {Budget(1, kNoLimit, kNoLimit), 10, kNoLimit},  // no overflow of share + allowance
      {Budget(1, kNoLimit - 5, kNoLimit - 1), 10, kNoLimit - 1},
      {Budget(1e30, 0, kNoLimit), 1, kNoLimit},  // a share beyond size_t
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(std::to_string(test.mBudget.mNodesPerByte) + " per byte, allowance " +
                 std::to_string(test.mBudget.mAllowance) + ", maximum " +
                 std::to_string(test.mBudget.mMaximum) + ", " + std::to_string(test.mBytes) +
                 " bytes");
    EXPECT_EQ(test.mBudget.NodesFor(test.mBytes), test.mNodes);
  }
}

TEST_F(JSONNodeBudgetTest, ANegativeOrNaNRateIsRefusedAndTheBudgetStays) {
  SetJSONNodeBudget(Budget(0.5, 7, 99));
  EXPECT_THROW(SetJSONNodeBudget(Budget(-0.5, 1, 1)), std::invalid_argument);
  EXPECT_THROW(SetJSONNodeBudget(Budget(std::nan(""), 1, 1)), std::invalid_argument);
  const JSONNodeBudget budget = GetJSONNodeBudget();
  EXPECT_EQ(budget.mNodesPerByte, 0.5);
  EXPECT_EQ(budget.mAllowance, 7u);
  EXPECT_EQ(budget.mMaximum, 99u);
}

// Every object, array, string (a key too), number and literal of the text counts one node,
// as it stands in the text: a text passes at exactly its count and fails at one fewer.
TEST_F(JSONNodeBudgetTest, EachTokenOfTheTreeCountsOneNode) {
  const struct {
    const char* mText;
    std::size_t mNodes;
  } kCases[] = {
      {"{}", 1},
      {"{\"a\":null}", 3},
      {"{\"a\":[]}", 3},
      {"{\"a\":{}}", 3},
      {"{\"a\":[[],{},[[]]]}", 7},
      {"{\"s\":\"v\",\"n\":-1,\"u\":2,\"d\":1.5,\"t\":true,\"f\":false}", 13},
      {"{\"a\":{\"b\":{\"c\":[1,\"x\",null]}}}", 10},
      {"{\"a\":1,\"a\":2}", 5},  // the dropped duplicate was read, so it counts
      {" {\n \"a\" : [ 1 , 2 ] } ", 5},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.mText);
    const WString text = Wide(test.mText);
    SetJSONNodeBudget(Budget(kInfinity, 0, kNoLimit));
    const std::string unlimited = Read(text);
    ASSERT_NE(unlimited, "(rejected)");
    SetJSONNodeBudget(Budget(0, test.mNodes, test.mNodes));
    ExpectWithinBudget(text, unlimited);
    SetJSONNodeBudget(Budget(0, test.mNodes - 1, test.mNodes - 1));
    ExpectOverBudget(text);
  }
}

// The share grows with the bytes of the text, whitespace included, and the maximum caps it.
TEST_F(JSONNodeBudgetTest, TheBudgetFollowsTheTextsBytesUpToTheMaximum) {
  const std::string object = "{\"a\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]}";
  const std::size_t nodes = 23;
  SetJSONNodeBudget(Budget(kInfinity, 0, kNoLimit));
  const std::string unlimited = Read(Wide(object));
  // One node per 8 bytes (4 units) plus 3: `nodes` needs 4 * (nodes - 3) units.
  const std::size_t units = 4 * (nodes - 3);
  ASSERT_LT(object.size(), units);
  const WString atBudget = Wide(object + std::string(units - object.size(), ' '));
  const WString oneOver = Wide(object + std::string(units - object.size() - 1, ' '));
  SetJSONNodeBudget(Budget(1.0 / 8, 3, kNoLimit));
  ExpectWithinBudget(atBudget, unlimited);
  ExpectOverBudget(oneOver);
  SetJSONNodeBudget(Budget(1.0 / 8, 3, nodes));
  ExpectWithinBudget(atBudget, unlimited);
  SetJSONNodeBudget(Budget(1.0 / 8, 3, nodes - 1));
  ExpectOverBudget(atBudget);
  SetJSONNodeBudget(Budget(kInfinity, kNoLimit, nodes - 1));
  ExpectOverBudget(atBudget);
}

// The UTF-8 form counts the bytes of its text as UTF-16.
TEST_F(JSONNodeBudgetTest, TheUTF8FormCountsItsTextAsUTF16) {
  const std::string text = "{\"a\":[1,2,3]}   ";  // 16 units, 32 bytes as UTF-16, 6 nodes
  SetJSONNodeBudget(Budget(6.0 / 32, 0, kNoLimit));
  EXPECT_FALSE(ParseJSON(text)->empty());
  SetJSONNodeBudget(Budget(5.0 / 32, 0, kNoLimit));
  const std::uint64_t before = WarningCount(WarningKind::kNodeBudget);
  EXPECT_TRUE(ParseJSON(text)->empty());
  EXPECT_EQ(WarningCount(WarningKind::kNodeBudget), before + 1);
}

TEST_F(JSONNodeBudgetTest, TheWarningNamesTheSizeAndTheBudget) {
  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
  quillcore::SetTraceSink([&](const quillcore::UTF8String& line) {
    const std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  });
  quillcore::SetTraceChannel(quillcore::kWarningChannel, true);
  SetJSONNodeBudget(Budget(0, 2, 2));
  EXPECT_EQ(Read(Wide("{\"a\":1}")), "(rejected)");
  quillcore::SetTraceSink({});
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "<quillwarning> node-budget: JSON reader: a text of 14 bytes has more "
                       "than 2 nodes, its budget\r\n"});
}

#if defined(QUILL_BENCH_DATA_DIR)
const char kBenchDataDir[] = QUILL_BENCH_DATA_DIR;
#else
const char kBenchDataDir[] = "";
#endif

// The benchmark documents pass the default budget, and by their bytes alone: the allowance is
// not what lets them through.
TEST_F(JSONNodeBudgetTest, TheBenchmarkDocumentsPassTheDefaults) {
  SetJSONNodeBudget(JSONNodeBudget());
  JSONNodeBudget rateOnly;
  rateOnly.mAllowance = 0;
  int found = 0;
  for (const char* name : {"canada", "citm_catalog", "twitter"}) {
    SCOPED_TRACE(name);
    std::ifstream file(std::string(kBenchDataDir) + "/" + name + ".json", std::ios::binary);
    if (!file) continue;
    ++found;
    const WString text = Wide(std::string(std::istreambuf_iterator<char>(file), {}));
    const std::uint64_t before = WarningCount(WarningKind::kNodeBudget);
    SetJSONNodeBudget(JSONNodeBudget());
    EXPECT_FALSE(ParseJSON(text)->empty());
    SetJSONNodeBudget(rateOnly);
    EXPECT_FALSE(ParseJSON(text)->empty());
    EXPECT_EQ(WarningCount(WarningKind::kNodeBudget), before);
  }
  if (found == 0) GTEST_SKIP() << "no benchmark documents in '" << kBenchDataDir << "'";
  EXPECT_EQ(found, 3);
}

// Messages of the usual shapes pass the defaults, dense ones of many small numbers too.
TEST_F(JSONNodeBudgetTest, OrdinaryMessagesPassTheDefaults) {
  SetJSONNodeBudget(JSONNodeBudget());
  std::string numbers = "{\"id\":7,\"method\":\"store\",\"params\":[[0";
  for (int index = 1; index < 60000; ++index) numbers += "," + std::to_string(index % 10);
  numbers += "]]}";
  const std::string kTexts[] = {
      "{\"id\":12345,\"method\":\"add\",\"params\":[1,2.5,\"text with \\\"quotes\\\"\","
      "{\"k\":[true,false,null]}]}",
      "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":7}",
      "{\"id\":7,\"result\":5}",
      numbers,
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.substr(0, 60));
    ExpectWithinBudget(Wide(text), text);
  }
}

}  // namespace
}  // namespace quillmarshal
