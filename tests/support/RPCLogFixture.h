/*
 * Gives each log test a directory and process state of its own. SetUp creates the directory, then
 * points the environment, client name and switch entries at known values; TearDown undoes the name
 * and entries and deletes the directory. In between, a test picks switches, makes the log write,
 * and reads the resulting files back, with or without their line prefixes.
 */
#pragma once

// The fixture of the RPC log tests: a private temporary directory as TMPDIR, the client
// name "Host", both switches unset, and the log reset before and after each test.

#include "RPCLog.h"
#include "support/LinePrefix.h"
#include "support/ScopedEnvironment.h"

#include <quillcore/ClientName.h>
#include <quillcore/DebugDatabase.h>
#include <quillcore/WString.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quilltest {

constexpr const char* kMainSwitch = "QuillMarshalRPCLogging";
constexpr const char* kPidSwitch = "QuillMarshalRPCLoggingPidFilename";

class RPCLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before TMPDIR is changed below, because temp_directory_path() itself consults that
    // variable.
    std::string pattern = (std::filesystem::temp_directory_path() / "rpclogtest.XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and pattern
    // then holds the real directory name.
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    mDir = pattern;
    ::setenv("TMPDIR", mDir.c_str(), 1);
    ::unsetenv(kMainSwitch);
    ::unsetenv(kPidSwitch);
    mOldClientName = quillcore::GetClientName();
    quillcore::SetClientName(u"Host");
    SetSwitches(nullptr, nullptr);
    quillmarshal::RPCLog::ResetForTesting();
  }

  void TearDown() override {
    quillmarshal::RPCLog::ResetForTesting();
    SetSwitches(nullptr, nullptr);
    quillcore::SetClientName(mOldClientName);
    // With an error_code, a failed removal does not throw out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
  }

  // nullptr leaves a switch unset.
  static void SetSwitches(const char* main, const char* pid) {
    SetSwitch(kMainSwitch, main);
    SetSwitch(kPidSwitch, pid);
  }

  // Entries live in the shared database, not in the fixture, so one left set would reach the next
  // test.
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
    // TMPDIR names a directory that does not exist during this call, so the entry has nowhere to
    // go; restoring it afterwards sends later entries to mDir.
    quillmarshal::RPCLog::LogServerStart(u"Enabler", 1, "");
    ::setenv("TMPDIR", mDir.c_str(), 1);
  }

  std::vector<std::string> FileNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mDir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Path(const std::string& fileName) const { return mDir + "/" + fileName; }

  std::string ReadFile(const std::string& fileName) const {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(Path(fileName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The file with the line prefix removed from every line that starts with one.
  std::string ReadWithoutPrefixes(const std::string& fileName) const {
    const std::string text = ReadFile(fileName);
    std::string result;
    for (std::size_t position = 0; position < text.size();) {
      LinePrefix prefix;
      // Adds 0 when no prefix matches, which keeps continuation lines whole. With a 32-character
      // prefix before "start\n", position becomes 32, end 38, and six characters are appended.
      position += MatchLinePrefix(text, position, prefix);
      std::size_t end = text.find('\n', position);
      end = end == std::string::npos ? text.size() : end + 1;
      result.append(text, position, end - position);
      position = end;
    }
    return result;
  }

  std::string mDir;
  // As members, these are constructed before SetUp changes the variables and destroyed after
  // TearDown.
  ScopedEnvironment mTmpDir{"TMPDIR"};
  ScopedEnvironment mMainEnvironment{kMainSwitch};
  ScopedEnvironment mPidEnvironment{kPidSwitch};
  quillcore::WString mOldClientName;
};

}  // namespace quilltest
