#pragma once

// The fixture of the RPC log tests: a private temporary directory as TMPDIR, the client
// name "Host", both switches unset, and the log reset before and after each test.

#include "RPCLog.h"

#include <quillcore/ClientName.h>
#include <quillcore/DebugDatabase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillmarshal {

constexpr const char* kMainSwitch = "QuillMarshalRPCLogging";
constexpr const char* kPidSwitch = "QuillMarshalRPCLoggingPidFilename";

// The parts of the line prefix "[pid:tid] MM/DD/YYYY hh:mm:ss.mmm " that starts every entry.
struct LinePrefix {
  long long mProcessID = 0;
  long long mThreadID = 0;
  int mMonth = 0, mDay = 0, mYear = 0, mHour = 0, mMinute = 0, mSecond = 0, mMillisecond = 0;
};

// Matches a line prefix at text[position]; returns its length, or 0 when there is none.
// In the pattern P is one or more decimal digits, T one or more lowercase hexadecimal
// digits and N exactly one decimal digit.
inline std::size_t MatchLinePrefix(const std::string& text, std::size_t position,
                                   LinePrefix& prefix) {
  static const char kPattern[] = "[P:T] NN/NN/NNNN NN:NN:NN.NNN ";
  long long* const runs[] = {&prefix.mProcessID, &prefix.mThreadID};
  int* const fields[] = {&prefix.mMonth,  &prefix.mDay,    &prefix.mYear,       &prefix.mHour,
                         &prefix.mMinute, &prefix.mSecond, &prefix.mMillisecond};
  int run = 0;
  int field = -1;
  bool inField = false;
  std::size_t at = position;
  for (const char* p = kPattern; *p != '\0'; ++p) {
    if (*p == 'P' || *p == 'T') {
      const int base = *p == 'P' ? 10 : 16;
      const std::size_t start = at;
      long long value = 0;
      while (at < text.size()) {
        const char c = text[at];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) break;
        value = value * base + digit;
        ++at;
      }
      if (at == start) return 0;
      *runs[run++] = value;
      inField = false;
    } else if (*p == 'N') {
      if (at >= text.size() || text[at] < '0' || text[at] > '9') return 0;
      if (!inField) *fields[++field] = 0;
      inField = true;
      *fields[field] = *fields[field] * 10 + (text[at++] - '0');
    } else {
      if (at >= text.size() || text[at] != *p) return 0;
      ++at;
      inField = false;
    }
  }
  return at - position;
}

// Restores an environment variable at destruction.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const char* name) : mName(name) {
    const char* value = std::getenv(name);
    mWasSet = value != nullptr;
    if (mWasSet) mValue = value;
  }
  ~ScopedEnvironment() {
    if (mWasSet) {
      ::setenv(mName.c_str(), mValue.c_str(), 1);
    } else {
      ::unsetenv(mName.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string mName;
  std::string mValue;
  bool mWasSet;
};

class RPCLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "rpclogtest.XXXXXX").string();
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    mDir = pattern;
    ::setenv("TMPDIR", mDir.c_str(), 1);
    ::unsetenv(kMainSwitch);
    ::unsetenv(kPidSwitch);
    mOldClientName = quillcore::GetClientName();
    quillcore::SetClientName(u"Host");
    SetSwitches(nullptr, nullptr);
    RPCLog::ResetForTesting();
  }

  void TearDown() override {
    RPCLog::ResetForTesting();
    SetSwitches(nullptr, nullptr);
    quillcore::SetClientName(mOldClientName);
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
  }

  // nullptr leaves a switch unset.
  static void SetSwitches(const char* main, const char* pid) {
    SetSwitch(kMainSwitch, main);
    SetSwitch(kPidSwitch, pid);
  }

  static void SetSwitch(const char* key, const char* value) {
    quillcore::DebugDatabase& database = quillcore::DebugDatabase::Instance();
    if (value != nullptr) {
      database.SetEntry(key, value);
    } else {
      database.ClearEntry(key);
    }
  }

  // Switches logging on (the first server start reads the switches) without writing an entry.
  void Enable(bool pidInFileName = false) {
    SetSwitches("true", pidInFileName ? "true" : nullptr);
    ::setenv("TMPDIR", (mDir + "/missing").c_str(), 1);
    RPCLog::LogServerStart(u"Enabler", 1, "");
    ::setenv("TMPDIR", mDir.c_str(), 1);
  }

  std::vector<std::string> FileNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mDir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Path(const std::string& fileName) const { return mDir + "/" + fileName; }

  std::string ReadFile(const std::string& fileName) const {
    std::ifstream in(Path(fileName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The file with the line prefix removed from every line that starts with one.
  std::string ReadWithoutPrefixes(const std::string& fileName) const {
    const std::string text = ReadFile(fileName);
    std::string result;
    for (std::size_t position = 0; position < text.size();) {
      LinePrefix prefix;
      position += MatchLinePrefix(text, position, prefix);
      std::size_t end = text.find('\n', position);
      end = end == std::string::npos ? text.size() : end + 1;
      result.append(text, position, end - position);
      position = end;
    }
    return result;
  }

  std::string mDir;
  ScopedEnvironment mTmpDir{"TMPDIR"};
  ScopedEnvironment mMainEnvironment{kMainSwitch};
  ScopedEnvironment mPidEnvironment{kPidSwitch};
  quillcore::WString mOldClientName;
};

}  // namespace quillmarshal
