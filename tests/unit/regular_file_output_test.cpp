/*
 * Runs a guarded writer factory over paths that name several kinds of file system node and checks
 * that it refuses directories, devices, FIFOs and sockets with a message, without calling the
 * factory it wraps. The nodes are first made in a scratch directory, then tried one by one, and at
 * the end some are checked to be still what they were before the cleanup.
 */
#include "posix/regular_file_output.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "backends/sim/sim_movie_writer.h"

namespace tamsel {
namespace {

// Each kind of node the output path may name: what the guarded factory says,
// whether the real factory was asked at all, and that the node is still there.
TEST(RegularFileOutputTest, OnlyRegularFilesAndNewPathsReachTheWriter) {
  const std::string dir = ::testing::TempDir() + "/regular_output_test";
  ::mkdir(dir.c_str(), 0755);
  const std::string file = dir + "/old.mp4", fifo = dir + "/fifo", link = dir + "/to-null",
                    sub = dir + "/sub", sock = dir + "/sock";
  std::ofstream(file) << "old";
  ::unlink(fifo.c_str());
  // mkfifo, symlink and bind fail on a name that already exists, so leftovers of an aborted run
  // are unlinked before each of them.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  ::mkdir(sub.c_str(), 0755);
  ::unlink(sock.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, and copying at most one byte less than the array holds keeps a final
  // NUL.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    const char* error;  // nullptr: handed on
  };
  // The link is reported as a device: the check follows it to /dev/null instead of judging the
  // link itself.
  const Case cases[] = {
      {file, nullptr},
      {dir + "/new.mp4", nullptr},
      {dir + "/missing/new.mp4", nullptr},  // the writer itself reports this one
      {"", nullptr},
      {sub, "the output path is a directory, not a regular file"},
      {"/dev/null", "the output path is a device, not a regular file"},
      {link, "the output path is a device, not a regular file"},
      {fifo, "the output path is a FIFO, not a regular file"},
      {sock, "the output path is a socket, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh inner factory for each case, so its call count belongs to that path alone.
    auto inner = std::make_shared<sim::SimMovieWriterFactory>();
    auto guarded = onlyRegularFileOutputs(inner);
    auto created = guarded->createWriter(c.path, FileType::Mpeg4);
    if (c.error) {
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error().description, c.error);
      EXPECT_EQ(inner->createCalls(), 0);
    } else {
      EXPECT_TRUE(created.ok());
      EXPECT_EQ(inner->createCalls(), 1);
    }
  }
  struct stat st;
  EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  // lstat looks at the link itself, so this would notice if a regular file had taken its place.
  EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_TRUE(::stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
  ::close(s);
  for (const auto& p : {file, fifo, link, sock}) ::unlink(p.c_str());
  ::rmdir(sub.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tamsel
