// Paths that are not regular files: create and every open mode refuse them
// at once. A FIFO would otherwise wait for a writer (or a reader) for ever,
// so a regression shows as this program's timeout; every call runs in the
// test's own thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/file_layer.h"
#include "sigindex/sigindex.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

class NonRegularFiles : public testing::EngineTest {
 protected:
  struct Target {
    std::string what;
    std::string path;
    mode_t type;  // S_IFIFO, S_IFDIR, ...: what the path itself must still be afterwards
  };

  void TearDown() override {
    if (socket_fd_ >= 0) ::close(socket_fd_);
    testing::EngineTest::TearDown();
  }

  // A FIFO, a symbolic link to it, a directory, a character device and a
  // listening Unix socket.
  std::vector<Target> targets() {
    std::vector<Target> t;
    const std::string fifo = path("fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    t.push_back({"a FIFO", fifo, S_IFIFO});
    const std::string link = path("link-to-fifo");
    EXPECT_EQ(::symlink(fifo.c_str(), link.c_str()), 0) << std::strerror(errno);
    t.push_back({"a link to a FIFO", link, S_IFLNK});
    const std::string dir = path("folder");
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
    t.push_back({"a directory", dir, S_IFDIR});
    t.push_back({"/dev/null", "/dev/null", S_IFCHR});
    const std::string sock = path("sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_GE(socket_fd_, 0);
      EXPECT_EQ(::bind(socket_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
      EXPECT_EQ(::listen(socket_fd_, 1), 0);
      t.push_back({"a socket", sock, S_IFSOCK});
    }
    return t;
  }

  int socket_fd_ = -1;
};

TEST_F(NonRegularFiles, CreateAndEveryOpenModeRefuseWithoutWaiting) {
  const uint8_t flag_sets[] = {0, SIGINDEX_OPEN_EXCLUSIVE, SIGINDEX_OPEN_READ_ONLY,
                               SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY};
  for (const Target &target : targets()) {
    SCOPED_TRACE(target.what);
    for (uint8_t flags : flag_sets) {
      EXPECT_EQ(sigindex_open(target.path.c_str(), 4, flags), SIGINDEX_ERR_OPEN)
          << "open flags " << int{flags};
    }
    EXPECT_EQ(sigindex_create(target.path.c_str(), 4, 2, 1, 1), SIGINDEX_ERR_CREATE);
    struct stat st;
    ASSERT_EQ(::lstat(target.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, target.type) << "the path was replaced";
  }
}

// The file layer's own modes, as the probe and the opens use them: read-only,
// write-only and read-write, shared or not, and creating.
TEST_F(NonRegularFiles, EveryFileLayerModeRefuses) {
  const uint16_t modes[] = {0x8000, 0x8040, 0x8001, 0x8041, 0x8002,
                            0x8042, 0x8302, 0x8342, 0x8302 | kModeCreateNew};
  for (const Target &target : targets()) {
    SCOPED_TRACE(target.what);
    for (uint16_t mode : modes) {
      EXPECT_EQ(fts_dos_open(target.path.c_str(), mode), -1) << "mode " << std::hex << mode;
    }
  }
}

// The regular files around them still open: directly, through a link, and
// with the blocking mode back on their descriptor.
TEST_F(NonRegularFiles, RegularFilesStillOpenAndBlockAsUsual) {
  const int16_t h = sigindex_create(path().c_str(), 4, 2, 1, 1);
  ASSERT_EQ(h, 0);
  ASSERT_EQ(sigindex_add(h, "some text"), 1);
  ASSERT_EQ(sigindex_close(h), 1);
  const std::string link = path("link.idx");
  ASSERT_EQ(::symlink(path().c_str(), link.c_str()), 0);
  for (uint8_t flags : {0, 1, 2, 3}) {
    const int16_t again = sigindex_open(link.c_str(), 4, flags);
    EXPECT_EQ(again, 0) << "open flags " << int{flags};
    if (again >= 0) {
      EXPECT_EQ(sigindex_close(again), 1);
    }
  }
  const int16_t fd = fts_dos_open(path().c_str(), 0x8042);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fts_dos_close(fd), 0);
}

}  // namespace
}  // namespace sigindex
