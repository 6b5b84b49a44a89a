/*
 * Pins down which kinds of path removeItemAtPath() deletes. Regular files and symbolic links go;
 * directories, FIFOs and device nodes must stay, and a missing or empty path must do no harm. Each
 * test works in a fresh temporary directory that the fixture creates before it and deletes after
 * it, and judges the outcome by looking at the file system.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "posix/file_removal.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class FileRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamsel-removal-XXXXXX";
    // mkdtemp() writes the final name over the X's, so tmpl must be a writable array. A fatal
    // failure here makes the test body be skipped, so no test runs with an empty dir_.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void makeFile(const std::string& p) { std::ofstream(p) << "old movie"; }
  // Uses lstat() so that a link counts as itself. With stat(), a dangling link would look absent
  // before any removal, and the check on dangling.mp4 would prove nothing.
  static bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }

  fs::path dir_;
};

TEST_F(FileRemovalTest, RemovesARegularFile) {
  makeFile(path("out.mp4"));
  removeItemAtPath(path("out.mp4"));
  EXPECT_FALSE(exists(path("out.mp4")));
}

TEST_F(FileRemovalTest, RemovesASymlinkButNotItsTarget) {
  makeFile(path("target.mp4"));
  ASSERT_EQ(::symlink(path("target.mp4").c_str(), path("link.mp4").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling.mp4").c_str()), 0);
  removeItemAtPath(path("link.mp4"));
  removeItemAtPath(path("dangling.mp4"));
  EXPECT_FALSE(exists(path("link.mp4")));
  EXPECT_FALSE(exists(path("dangling.mp4")));
  EXPECT_TRUE(exists(path("target.mp4")));
}

TEST_F(FileRemovalTest, LeavesDirectoriesFifosAndMissingPathsAlone) {
  // A directory named by --out by mistake, with something precious in it.
  fs::create_directory(path("movies"));
  makeFile(path("movies/keep.mp4"));
  fs::create_directory(path("empty"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // A symlink to a directory is a link: only the link goes.
  ASSERT_EQ(::symlink(path("movies").c_str(), path("dirlink").c_str()), 0);

  removeItemAtPath(path("movies"));
  removeItemAtPath(path("empty"));
  removeItemAtPath(path("fifo"));  // would block forever if it were opened
  removeItemAtPath(path("nothing-here.mp4"));
  removeItemAtPath("");
  removeItemAtPath(path("dirlink"));

  EXPECT_TRUE(fs::is_directory(path("movies")));
  EXPECT_TRUE(exists(path("movies/keep.mp4")));
  EXPECT_TRUE(fs::is_directory(path("empty")));
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  EXPECT_FALSE(exists(path("nothing-here.mp4")));
  EXPECT_FALSE(exists(path("dirlink")));
}

TEST_F(FileRemovalTest, LeavesDevicesAlone) {
  // A node for the null device of our own, never the system's /dev/null.
  if (::mknod(path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "making a device node needs root";
  }
  removeItemAtPath(path("null"));
  // Checks the type as well as presence, so a node replaced by a plain file would fail.
  struct stat st;
  ASSERT_EQ(::lstat(path("null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace tamsel
