/*
 * Checks the lookup order of the process-wide DebugDatabase: an entry set by the program wins over
 * the environment variable of the same name, which wins over the default passed to GetEntry. The
 * fixture records each key through Key() and clears it from both sources afterwards, so the tests
 * can share the single instance. The last test has writers and readers work on one key at the same
 * time.
 */
#include <quillcore/DebugDatabase.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace quillcore {
namespace {

// Each test uses keys of its own and removes what it set from the environment and from the
// process-wide database.
class DebugDatabaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& key : mKeys) {
      DebugDatabase::Instance().ClearEntry(key);
      unsetenv(key.c_str());
    }
  }

  // Returns a reference to the stored copy, not to the argument, which is a temporary when the
  // caller passes a literal.
  const std::string& Key(const std::string& key) {
    mKeys.push_back(key);
    return mKeys.back();
  }

  std::deque<std::string> mKeys;  // a deque, so that Key() references stay valid
};

TEST_F(DebugDatabaseTest, InstanceIsOneObject) {
  EXPECT_EQ(&DebugDatabase::Instance(), &DebugDatabase::Instance());
}

TEST_F(DebugDatabaseTest, UnsetKeyGivesDefault) {
  const std::string& key = Key("QuillCoreTestUnsetKey");
  EXPECT_EQ(DebugDatabase::Instance().GetEntry(key, "false"), "false");
  EXPECT_EQ(DebugDatabase::Instance().GetEntry(key, ""), "");
}

TEST_F(DebugDatabaseTest, EnvironmentThenProgrammaticEntryThenEnvironmentAgain) {
  const std::string& key = Key("QuillCoreTestPrecedence");
  DebugDatabase& database = DebugDatabase::Instance();
  setenv(key.c_str(), "from-environment", 1);
  EXPECT_EQ(database.GetEntry(key, "default"), "from-environment");

  // SetEntry hides the variable without changing it, which is why ClearEntry below brings
  // "from-environment" back.
  database.SetEntry(key, "set");
  EXPECT_EQ(database.GetEntry(key, "default"), "set");
  database.SetEntry(key, "set again");
  EXPECT_EQ(database.GetEntry(key, "default"), "set again");

  database.ClearEntry(key);
  EXPECT_EQ(database.GetEntry(key, "default"), "from-environment");
  // The default appears at once, so the environment is looked up on each call and not remembered
  // from the earlier reads.
  unsetenv(key.c_str());
  EXPECT_EQ(database.GetEntry(key, "default"), "default");
}

TEST_F(DebugDatabaseTest, EmptyValuesAreValuesNotDefaults) {
  const std::string& fromEnvironment = Key("QuillCoreTestEmptyEnvironment");
  const std::string& fromEntry = Key("QuillCoreTestEmptyEntry");
  setenv(fromEnvironment.c_str(), "", 1);
  DebugDatabase::Instance().SetEntry(fromEntry, "");
  EXPECT_EQ(DebugDatabase::Instance().GetEntry(fromEnvironment, "default"), "");
  EXPECT_EQ(DebugDatabase::Instance().GetEntry(fromEntry, "default"), "");
}

TEST_F(DebugDatabaseTest, ClearingAnUnknownKeyChangesNothing) {
  const std::string& key = Key("QuillCoreTestNeverSet");
  DebugDatabase::Instance().ClearEntry(key);
  EXPECT_EQ(DebugDatabase::Instance().GetEntry(key, "default"), "default");
}

TEST_F(DebugDatabaseTest, ConcurrentSettersAndReadersSeeWholeValues) {
  const std::string& key = Key("QuillCoreTestConcurrent");
  DebugDatabase& database = DebugDatabase::Instance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&database, &key, t] {
      for (int i = 0; i < 2000; ++i) {
        // Threads 0 and 2 write, 1 and 3 read. The two values differ in length and letters, so a
        // half-replaced string would match neither. A reader may also see "default", when it runs
        // before the first write.
        if (t % 2 == 0) {
          database.SetEntry(key, t == 0 ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "b");
        } else {
          const std::string value = database.GetEntry(key, "default");
          EXPECT_TRUE(value == "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" || value == "b" ||
                      value == "default")
              << value;
        }
      }
    });
  }
  // The threads hold references to key, which lives in the fixture, so they must end before
  // TearDown walks mKeys.
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace quillcore
