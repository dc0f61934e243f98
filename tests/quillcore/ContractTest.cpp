/*
 * Checks how contract failures are raised, traced and turned into a debugger stop. ThrownText
 * passes a message and up to four replacement values to ThrowError and returns what() of the Error
 * it catches, so the substitution cases can compare plain strings. The dialog tests steer
 * BreakAfterContractDialog through the QUILL_BREAK_ON_CONTRACT variable and read its trace from
 * captured stderr. DebugBreak is run in a child process, because its signal ends the process that
 * raises it.
 */
#include <quillcore/Contract.h>

#include <quillcore/DebugDatabase.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quillcore {
namespace {

const char kContractText[] =
    "$$$/quillcore/utility/Error/Contract/InputContractViolation=An input contract violation "
    "has occurred!";

std::string ThrownText(const char* message, const ReplacementValue& value1 = ReplacementValue(),
                       const ReplacementValue& value2 = ReplacementValue(),
                       const ReplacementValue& value3 = ReplacementValue(),
                       const ReplacementValue& value4 = ReplacementValue()) {
  try {
    ThrowError(kErrorLevelError, message, 105, 25, true, value1, value2, value3, value4);
  } catch (const Error& error) {
    return error.what();
  }
  // Reached if ThrowError returns normally. ADD_FAILURE records that without leaving the function,
  // so a string still has to be returned.
  ADD_FAILURE() << "ThrowError returned";
  return std::string();
}

TEST(ContractTest, ThrowErrorRaisesErrorWithTheMessageText) {
  EXPECT_EQ(ThrownText(kContractText), kContractText);
  // A handler for std::runtime_error also matches a derived Error, so callers that know just the
  // standard type can catch it.
  EXPECT_THROW(ThrowError(kErrorLevelError, kContractText, 105, 25, true, ReplacementValue(),
                          ReplacementValue(), ReplacementValue(), ReplacementValue()),
               std::runtime_error);
  try {
    ThrowError(kErrorLevelWarning, "plain", 0, 0, false, ReplacementValue(), ReplacementValue(),
               ReplacementValue(), ReplacementValue());
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "plain");
  }
}

TEST(ContractTest, ThrowErrorSubstitutesTheValuesThatAreSet) {
  const ReplacementValue one("X");
  // This value looks like a marker itself; put in for ^2 it comes out as the literal text "^3".
  const ReplacementValue two("^3");
  const ReplacementValue four("W");
  // Passed as the third value, so ^3 stays in the text as written.
  const ReplacementValue unset;
  // The markers are ^1 to ^4: ^0, ^5 and a lone caret are copied through, and a repeated marker is
  // replaced each time, so "^1^1" gives "XX".
  const struct {
    const char* mName;
    const char* mMessage;
    const char* mText;
  } kCases[] = {
      {"AllPlaces", "a ^1 b ^2 c ^3 d ^4", "a X b ^3 c ^3 d W"},
      {"Repeated", "^1^1", "XX"},
      {"OutOfRange", "^0 ^5 ^", "^0 ^5 ^"},
      {"CaretAtEnd", "end^", "end^"},
      {"Empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(ThrownText(c.mMessage, one, two, unset, four), c.mText);
  }
}

TEST(ContractTest, ErrorKeepsItsText) {
  const Error error("message text");
  EXPECT_STREQ(error.what(), "message text");
  const std::runtime_error& base = error;
  EXPECT_STREQ(base.what(), "message text");
}

class BreakAfterContractDialogTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a value set by one test cannot decide the answer in the
  // next.
  void TearDown() override {
    unsetenv("QUILL_BREAK_ON_CONTRACT");
    DebugDatabase::Instance().ClearEntry("QUILL_BREAK_ON_CONTRACT");
  }
};

TEST_F(BreakAfterContractDialogTest, TracesExpressionPathAndLine) {
  ::testing::internal::CaptureStderr();
  const bool breakRequested = BreakAfterContractDialog(
      "*mResponse == ResponseType_kResponsePending", "src/DispatchMessage", 141);
  const std::string traced = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(breakRequested);
  EXPECT_NE(traced.find("*mResponse == ResponseType_kResponsePending"), std::string::npos);
  EXPECT_NE(traced.find("src/DispatchMessage"), std::string::npos);
  EXPECT_NE(traced.find("141"), std::string::npos);
}

TEST_F(BreakAfterContractDialogTest, AsksForABreakOnlyWhenTheEnvironmentSaysTrue) {
  const struct {
    const char* mValue;
    // Just the exact lower-case word asks for a break; "1" and "TRUE" do not.
    bool mBreak;
  } kCases[] = {{"true", true}, {"false", false}, {"1", false}, {"TRUE", false}, {"", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mValue);
    setenv("QUILL_BREAK_ON_CONTRACT", c.mValue, 1);
    ::testing::internal::CaptureStderr();
    // The capture has to be closed again in each round, because GoogleTest allows one stderr
    // capture at a time.
    EXPECT_EQ(BreakAfterContractDialog("x", "file", 1), c.mBreak);
    ::testing::internal::GetCapturedStderr();
  }
}

// Fails when the test program itself is run under a debugger.
TEST(ContractTest, NoDebuggerIsAttachedToTheTests) { EXPECT_FALSE(IsDebuggerAttached()); }

TEST(ContractDeathTest, DebugBreakStopsWithSIGTRAP) {
  EXPECT_EXIT(DebugBreak(), ::testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace quillcore
