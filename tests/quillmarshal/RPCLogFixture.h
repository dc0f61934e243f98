#pragma once

// The fixture of the RPC log tests: a private temporary directory as TMPDIR, the client
// name "Host", both switches unset, and the log reset before and after each test.

#include "RPCLog.h"

#include <quillcore/ClientName.h>
#include <quillcore/DebugDatabase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quillmarshal {

constexpr const char* kMainSwitch = "QuillMarshalRPCLogging";
constexpr const char* kPidSwitch = "QuillMarshalRPCLoggingPidFilename";

// "[pid:tid] MM/DD/YYYY hh:mm:ss.mmm " at the start of every entry.
inline const std::regex& LinePrefixPattern() {
  static const std::regex sPattern(
      R"(^\[([0-9]+):([0-9a-f]+)\] ([0-9]{2})/([0-9]{2})/([0-9]{4}) ([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3}) )");
  return sPattern;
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
    quillcore::DebugDatabase& database = quillcore::DebugDatabase::Instance();
    if (main != nullptr) database.SetEntry(kMainSwitch, main); else database.ClearEntry(kMainSwitch);
    if (pid != nullptr) database.SetEntry(kPidSwitch, pid); else database.ClearEntry(kPidSwitch);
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
    std::istringstream in(ReadFile(fileName));
    std::string result;
    std::string line;
    while (std::getline(in, line)) {
      result += std::regex_replace(line, LinePrefixPattern(), "",
                                   std::regex_constants::format_first_only);
      if (!in.eof()) result += '\n';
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
