// The control device's kernel side (imakernelsim_ioctl, linked into this
// program): the free-blocks request removes exactly the oldest 100 numbered
// block files and is logged; everything else reaches the real ioctl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "kernelsim.h"
#include "support/sandbox.h"

namespace {

// Tests the simulated control device's ioctl handling. A free request on the device with count 100
// and flag 1 deletes the oldest numbered block files, up to 100, leaves files 0 and -1, and
// appends one line to free_log. A wrong count or flag gives EINVAL, a null argument EFAULT and a
// forced failure EIO; each is logged and removes nothing. Other requests on the device, and the
// free request on other descriptors, get the ordinary ioctl result. present and count_present look
// block files up by number in the simulator's block directory.
bool present(int n) {
  return access((std::string(kernelsim::kDefaultBlockDir) + std::to_string(n)).c_str(), F_OK) == 0;
}

// Numbers of the blocks from `first` to `last` that are present.
int count_present(int first, int last) {
  int n = 0;
  for (int i = first; i <= last; ++i) n += present(i);
  return n;
}

class ControlDevice : public testing::Test {
 protected:
  void SetUp() override {
    kernelsim::Options options;
    options.sign = false;  // signatures play no part here
    sim_ = std::make_unique<kernelsim::KernelSim>(options);
    sim_->boot();
    fd_ = open(kernelsim::kControlDevice, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }

  // The argument is two 32-bit words, count then flag, and only 100 and 1 are accepted.
  int free_request(uint32_t count = 100, uint32_t flag = 1) {
    uint32_t arg[2] = {count, flag};
    return ioctl(fd_, kernelsim::kFreeRequest, arg);
  }

  std::unique_ptr<kernelsim::KernelSim> sim_;
  int fd_ = -1;
};

TEST_F(ControlDevice, FreeRequestRemovesExactlyTheOldestHundred) {
  // With 101 blocks the request takes 1 to 100 and leaves 101, boot block 0 and file -1.
  sim_->publish(101);
  ASSERT_EQ(free_request(), 0);
  EXPECT_EQ(count_present(1, 100), 0);
  EXPECT_TRUE(present(101));
  EXPECT_TRUE(present(0));
  EXPECT_TRUE(present(-1));
  EXPECT_EQ(kernelsim::KernelSim::free_log(),
            std::vector<std::string>{"free count=100 flag=1 result=0 freed=100 first=1 last=100"});

  // Publishing goes on; the next request takes the oldest that are left.
  sim_->publish(4);
  // Blocks 102 to 105 join 101, so fewer than 100 remain; all five go and the log reports freed=5.
  ASSERT_EQ(free_request(), 0);
  EXPECT_EQ(count_present(101, 105), 0);
  ASSERT_EQ(kernelsim::KernelSim::free_log().size(), 2u);
  EXPECT_EQ(kernelsim::KernelSim::free_log()[1], "free count=100 flag=1 result=0 freed=5 first=101 last=105");
}

TEST_F(ControlDevice, FreeRequestFromAnotherProcessAndWithFewerBlocks) {
  sim_->publish(3);
  // The request also works from a forked process that opens the device itself, and with only three
  // blocks it frees all three.
  imatest::Child child([] {
    const int fd = open(kernelsim::kControlDevice, O_RDONLY);
    uint32_t arg[2] = {100, 1};
    const int rc = ioctl(fd, kernelsim::kFreeRequest, arg);
    close(fd);
    return rc == 0 ? 0 : 1;
  });
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(count_present(1, 3), 0);
  EXPECT_TRUE(present(0));
  EXPECT_EQ(kernelsim::KernelSim::free_log(),
            std::vector<std::string>{"free count=100 flag=1 result=0 freed=3 first=1 last=3"});
}

TEST_F(ControlDevice, RefusedRequestsRemoveNothing) {
  sim_->publish(3);
  struct Case {
    uint32_t count, flag;
    int err;
  };
  // Counts 99 and 200 and flag 0 are each refused with EINVAL.
  for (const Case &c : {Case{99, 1, EINVAL}, Case{100, 0, EINVAL}, Case{200, 1, EINVAL}}) {
    errno = 0;
    EXPECT_EQ(free_request(c.count, c.flag), -1) << c.count << "," << c.flag;
    EXPECT_EQ(errno, c.err);
  }
  errno = 0;
  // A null argument gives EFAULT and is logged without a count or flag.
  EXPECT_EQ(ioctl(fd_, kernelsim::kFreeRequest, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);

  // The forced failure returns EIO and keeps all three blocks; once it is cleared, the same
  // request frees them.
  kernelsim::KernelSim::set_free_failure(true);
  errno = 0;
  EXPECT_EQ(free_request(), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(count_present(1, 3), 3);

  kernelsim::KernelSim::set_free_failure(false);
  EXPECT_EQ(free_request(), 0);
  EXPECT_EQ(count_present(1, 3), 0);
  EXPECT_EQ(kernelsim::KernelSim::free_log(), (std::vector<std::string>{
                                                  "free count=99 flag=1 result=-1 error=EINVAL",
                                                  "free count=100 flag=0 result=-1 error=EINVAL",
                                                  "free count=200 flag=1 result=-1 error=EINVAL",
                                                  "free result=-1 error=EFAULT",
                                                  "free count=100 flag=1 result=-1 error=EIO",
                                                  "free count=100 flag=1 result=0 freed=3 first=1 last=3",
                                              }));
}

TEST_F(ControlDevice, EverythingElseReachesTheRealIoctl) {
  sim_->publish(2);
  // Another request on the control device: a plain file knows none.
  int value = 0;
  errno = 0;
  // The device is a regular file, so FIONREAD succeeds and a terminal request fails with ENOTTY.
  EXPECT_EQ(ioctl(fd_, FIONREAD, &value), 0);  // regular files answer FIONREAD
  errno = 0;
  EXPECT_EQ(ioctl(fd_, TIOCGWINSZ, &value), -1);
  EXPECT_EQ(errno, ENOTTY);

  // The free request on another file is not the kernel's business.
  imatest::write_file("/tmp/not-the-device", "x");
  const int other = open("/tmp/not-the-device", O_RDONLY);
  ASSERT_GE(other, 0);
  uint32_t arg[2] = {100, 1};
  errno = 0;
  // The free request code on a file that is not the device goes unhandled and fails with ENOTTY.
  EXPECT_EQ(ioctl(other, kernelsim::kFreeRequest, arg), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(other);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "abc", 3), 3);
  // A pipe's FIONREAD reports its 3 unread bytes, showing that other descriptors reach the
  // ordinary ioctl.
  EXPECT_EQ(ioctl(pipe_fds[0], FIONREAD, &value), 0);
  EXPECT_EQ(value, 3);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  EXPECT_EQ(count_present(1, 2), 2);
  // None of these calls counted as a free request, so nothing was removed or logged.
  EXPECT_TRUE(kernelsim::KernelSim::free_log().empty());
}

}  // namespace
