// The sandbox every test runs in: private namespaces, fresh system paths,
// and nothing written inside reaches the outside.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace {

int count_entries(const char *dir) {
  int n = 0;
  for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

int run(const std::string &command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Sandbox, RunsInOwnPidNamespace) {
  EXPECT_EQ(getppid(), 1) << "the sandbox's init is our parent";
}

TEST(Sandbox, SystemPathsStartEmpty) {
  EXPECT_EQ(count_entries("/dev/shm"), 0);
  EXPECT_EQ(count_entries("/sys/kernel/security"), 1);
  EXPECT_EQ(count_entries("/sys/kernel/security/tolva_ima"), 0);
  EXPECT_EQ(imatest::read_file("/proc/sysvipc/sem").find('\n'), imatest::read_file("/proc/sysvipc/sem").size() - 1)
      << "only the header line: no semaphore set of the machine is visible";
}

TEST(Sandbox, SystemPathsCanBeCreated) {
  const char *paths[] = {"/harddisk:/ima/x", "/misc/disk1/ima/x", "/pkg/lib/libsysdb.so",
                         "/etc/cron.d/attestation_ima.crontab", "/opt/tolva/thinzq/am_i_thinzq",
                         "/var/lib/tolva/sysdb/x", "/sys/kernel/security/tolva_ima/1", "/dev/shm/ima_cache_meta",
                         "/dev/log"};
  for (const char *path : paths) {
    imatest::write_file(path, "x");
    EXPECT_EQ(imatest::read_file(path), "x") << path;
  }
}

TEST(Sandbox, BuildTreeIsReadOnly) {
  const std::string probe = std::filesystem::path(IMASANDBOX_PATH).parent_path() / "sandbox-probe";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) close(fd);
}

// A sandbox started inside this one writes files, shared memory and a
// semaphore set; none of it is visible here afterwards.
TEST(Sandbox, NothingEscapes) {
  const std::string inner = std::string(IMASANDBOX_PATH) +
                            " -- sh -c 'touch /etc/escaped /dev/shm/escaped /sys/kernel/security/tolva_ima/escaped "
                            "&& ipcmk -S 4 >/dev/null && grep -q . /proc/sysvipc/sem'";
  ASSERT_EQ(run(inner), 0);
  for (const char *path : {"/etc/escaped", "/dev/shm/escaped", "/sys/kernel/security/tolva_ima/escaped"}) {
    EXPECT_NE(access(path, F_OK), 0) << path;
  }
  std::string sems = imatest::read_file("/proc/sysvipc/sem");
  EXPECT_EQ(sems.find('\n'), sems.size() - 1);
}

// The sandbox's own /tmp shadows the machine's; a tree bound from there (a
// checkout under /tmp, say) must still be reachable inside.
TEST(Sandbox, BindsTreesThatLieUnderTmp) {
  imatest::write_file("/tmp/checkout/build/marker", "here");
  EXPECT_EQ(run(std::string(IMASANDBOX_PATH) + " --bind /tmp/checkout -- grep -q here /tmp/checkout/build/marker"), 0);
}

// A --bind-rw tree takes writes that outlive the inner sandbox, even below
// a read-only --bind of its parent; the --bind tree beside it stays read-only.
TEST(Sandbox, WritableBindKeepsWhatIsWrittenInside) {
  imatest::write_file("/tmp/checkout/build/marker", "here");
  imatest::write_file("/tmp/checkout/corpus/seed", "seed");
  const std::string inner = std::string(IMASANDBOX_PATH) +
                            " --bind /tmp/checkout --bind-rw /tmp/checkout/corpus -- sh -c "
                            "'echo found > /tmp/checkout/corpus/new && ! touch /tmp/checkout/build/new 2>/dev/null'";
  ASSERT_EQ(run(inner), 0);
  EXPECT_EQ(imatest::read_file("/tmp/checkout/corpus/new"), "found\n");
  EXPECT_NE(access("/tmp/checkout/build/new", F_OK), 0);
}

TEST(Sandbox, FailsLoudlyWithoutCommand) {
  EXPECT_EQ(run(std::string(IMASANDBOX_PATH) + " 2>/dev/null"), 2);
}

}  // namespace
