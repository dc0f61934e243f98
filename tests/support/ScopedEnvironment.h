#pragma once

// Restores an environment variable at destruction. The environment is the process's: use it
// from one thread while no other thread reads it.

#include <cstdlib>
#include <string>

namespace quilltest {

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

}  // namespace quilltest
