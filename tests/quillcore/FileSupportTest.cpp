/*
 * Checks how a directory and a UTF-16 file name become a UTF-8 path that fopen accepts.
 * Dir::TempDir reads TMPDIR at each call and falls back to /tmp, so the tests change that variable
 * freely and the fixture puts it back.
 */
#include <quillcore/FileSupport.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillcore {
namespace {

// Restores TMPDIR as the test found it.
class FileSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmpDir = std::getenv("TMPDIR");
    // Remembers whether the variable existed at all, so that TearDown can remove it again and not
    // leave it set to nothing.
    mHadTmpDir = tmpDir != nullptr;
    // Copied, because a later setenv may invalidate the pointer that getenv returned.
    if (mHadTmpDir) mTmpDir = tmpDir;
  }
  void TearDown() override {
    if (mHadTmpDir) {
      setenv("TMPDIR", mTmpDir.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  bool mHadTmpDir = false;
  std::string mTmpDir;
};

TEST_F(FileSupportTest, TempDirFollowsTMPDIR) {
  setenv("TMPDIR", "/var/tmp/quill", 1);
  EXPECT_EQ(Dir::TempDir().GetPath(), "/var/tmp/quill");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(Dir::TempDir().GetPath(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(Dir::TempDir().GetPath(), "/tmp");
}

TEST_F(FileSupportTest, FullPathJoinsDirectoryAndName) {
  // A slash is added just where one is missing: "/tmp" and "/tmp/" both give "/tmp/a.log". In the
  // last row U+00E9 becomes the two bytes C3 A9.
  const struct {
    const char* mDir;
    WString mName;
    const char* mPath;
  } kCases[] = {
      {"/tmp", u"tarnel.rpc.Host.Render.log", "/tmp/tarnel.rpc.Host.Render.log"},
      {"/tmp/", u"a.log", "/tmp/a.log"},
      {"/", u"a.log", "/a.log"},
      {"", u"a.log", "a.log"},
      {"/tmp", u"tarnel.rpc..Render.log", "/tmp/tarnel.rpc..Render.log"},
      {"/tmp", u"r\u00e9sum\u00e9.log", "/tmp/r\xC3\xA9sum\xC3\xA9.log"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mPath);
    EXPECT_EQ(File(Dir(c.mDir), c.mName).FullPathMultiByte(), c.mPath);
  }
}

TEST_F(FileSupportTest, PathInTempDirOpensWithFopen) {
  // Must be a writable array, as mkdtemp replaces the X characters in place.
  char directory[] = "/tmp/quillcore-file-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  setenv("TMPDIR", directory, 1);
  const std::string path =
      File(Dir::TempDir(), u"tarnel.rpc.Host.77.Render.log").FullPathMultiByte();
  EXPECT_EQ(path, std::string(directory) + "/tarnel.rpc.Host.77.Render.log");
  FILE* file = std::fopen(path.c_str(), "a");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fputs("entry\n", file), 1);
  std::fclose(file);
  // The file goes first, since rmdir removes empty directories only.
  EXPECT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(rmdir(directory), 0);
}

}  // namespace
}  // namespace quillcore
