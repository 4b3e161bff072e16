// The I/O wrappers against real files, shared memory and processes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "io_seam.h"
#include "support/sandbox.h"
#include "tolva/zq.h"

namespace {

// The cross-process test unlinks this object at its end, while the failure test creates it with
// O_EXCL and leaves it in place.
constexpr char kShmName[] = "zq_test_shm";
// The last 6 bytes hold "meta!" and its terminating NUL.
constexpr size_t kShmSize = 8192;

TEST(ZqIo, FileWriteReadCloseRoundTrip) {
  const int fd = open("/tmp/zq_io", O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string text = "measurement";
  EXPECT_EQ(zq_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  std::array<char, 64> back{};
  // It asks for 64 bytes and gets the 11 bytes written.
  EXPECT_EQ(zq_read(fd, back.data(), back.size()), static_cast<ssize_t>(text.size())) << "short read at the end";
  EXPECT_EQ(std::string(back.data(), text.size()), text);
  EXPECT_EQ(zq_read(fd, back.data(), back.size()), 0) << "end of file";
  EXPECT_EQ(zq_close(fd), 0);
}

TEST(ZqIo, FailuresReportMinusOneAndErrno) {
  char byte = 0;
  errno = 0;
  EXPECT_EQ(zq_read(-1, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(zq_write(-1, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  const int fd = open("/tmp/zq_closed", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(zq_close(fd), 0);
  errno = 0;
  // Closing the same descriptor twice gives -1 with EBADF.
  EXPECT_EQ(zq_close(fd), -1) << "a closed descriptor";
  EXPECT_EQ(errno, EBADF);
}

// A call that a signal interrupted before any byte moved is made again.
TEST(ZqIo, InterruptedCallsAreRepeated) {
  const int fd = open("/tmp/zq_eintr", O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Two EINTR failures come before the real write. The counter adds up across arming, so the three
  // failures on the read make 5.
  zqtest::interrupt_next_calls(fd, 2);
  EXPECT_EQ(zq_write(fd, "abc", 3), 3);
  EXPECT_EQ(zqtest::interrupted_calls(), 2);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  zqtest::interrupt_next_calls(fd, 3);
  char back[3] = {};
  EXPECT_EQ(zq_read(fd, back, 3), 3);
  EXPECT_EQ(std::string(back, 3), "abc");
  EXPECT_EQ(zqtest::interrupted_calls(), 5);
  EXPECT_EQ(zq_close(fd), 0);
}

// A writer maps the object in one process, a reader in another sees the
// bytes through both the mapping and zq_read.
TEST(ZqIo, SharedMemoryMapsAcrossProcesses) {
  const int fd = _shm_open(kShmName, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(access("/dev/shm/zq_test_shm", F_OK), 0);
  ASSERT_EQ(ftruncate(fd, kShmSize), 0);
  void *map = zqos_mmap(nullptr, kShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  // Closing the descriptor does not remove the MAP_SHARED mapping.
  ASSERT_EQ(zq_close(fd), 0) << "the mapping outlives the descriptor";

  // The child opens the object by name, maps it, and writes 6 bytes at its end; exit codes 1 to 3
  // name the step that failed.
  imatest::Child writer([] {
    const int wfd = _shm_open(kShmName, O_RDWR, 0);
    if (wfd < 0) return 1;
    void *wmap = zqos_mmap(nullptr, kShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, wfd, 0);
    if (wmap == MAP_FAILED) return 2;
    std::memcpy(static_cast<char *>(wmap) + kShmSize - 6, "meta!", 6);
    munmap(wmap, kShmSize);
    return zq_close(wfd) == 0 ? 0 : 3;
  });
  ASSERT_EQ(writer.wait(), 0);

  EXPECT_STREQ(static_cast<char *>(map) + kShmSize - 6, "meta!");
  ASSERT_EQ(munmap(map, kShmSize), 0);
  const int rfd = _shm_open(kShmName, O_RDONLY, 0);
  ASSERT_GE(rfd, 0);
  // After unmapping, the same bytes are read again through a new descriptor and zq_read.
  ASSERT_EQ(lseek(rfd, kShmSize - 6, SEEK_SET), static_cast<off_t>(kShmSize - 6));
  char back[6] = {};
  EXPECT_EQ(zq_read(rfd, back, sizeof back), 6);
  EXPECT_STREQ(back, "meta!");
  EXPECT_EQ(zq_close(rfd), 0);
  EXPECT_EQ(shm_unlink(kShmName), 0);
}

TEST(ZqIo, ShmOpenAndMmapFailuresFollowPosix) {
  errno = 0;
  EXPECT_EQ(_shm_open("zq_missing", O_RDWR, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = _shm_open(kShmName, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(_shm_open(kShmName, O_RDWR | O_CREAT | O_EXCL, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  // mmap of descriptor -1 with MAP_SHARED fails with EBADF.
  EXPECT_EQ(zqos_mmap(nullptr, kShmSize, PROT_READ, MAP_SHARED, -1, 0), MAP_FAILED);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(zq_close(fd), 0);
}

}  // namespace
