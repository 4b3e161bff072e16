/*
 * Runs a callback as kOtherUser in a forked child while a directory is opened to all users, then
 * restores its mode; lstat probes report the object and owner at a path itself.
 */
#include "other_user.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace hostiletest {

void as_other_user_in(const std::string &dir, const std::function<int()> &body) {
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0) << dir;
  imatest::Child child([&] {
    // Groups and gid are changed before uid, since dropping the uid removes the right to change
    // them; exit codes 90 and 91 mark a failed switch rather than a failed body.
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) return 90;
    if (geteuid() != kOtherUser) return 91;
    return body();
  });
  const int status = child.wait();
  // The mode is restored before the status assert, so a failed child still leaves the directory as
  // it was.
  EXPECT_EQ(chmod(dir.c_str(), st.st_mode & 07777), 0) << dir;
  ASSERT_EQ(status, 0) << "the other user's planting in " << dir;
}

std::string object_at(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISDIR(st.st_mode)) return "directory";
  return "file";
}

long owner_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

}  // namespace hostiletest
