// Every descriptor the library opens is close-on-exec: the agent runs other
// programs, and none of them may inherit the cache's files, its meta block
// or the kernel's. Each way a descriptor is made here is a seam that notes
// those made without it while the library works.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "kernelsim.h"
#include "store/validation.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/sandbox.h"
#include "support/seam.h"

namespace {

bool g_watch = false;
std::mutex g_mutex;
std::vector<std::string> g_inherited;

void note(const char *how, const char *path) {
  if (!g_watch) return;
  const std::lock_guard lock(g_mutex);
  g_inherited.push_back(std::string(how) + " " + (path != nullptr ? path : "?"));
}

}  // namespace

#define SEAM extern "C" __attribute__((visibility("default")))

SEAM int open(const char *path, int flags, ...) {
  static auto *real = imatest::real_function<int(const char *, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  if ((flags & O_CLOEXEC) == 0) note("open", path);
  return real(path, flags, mode);
}

SEAM int openat(int dir, const char *path, int flags, ...) {
  static auto *real = imatest::real_function<int(int, const char *, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  if ((flags & O_CLOEXEC) == 0) note("openat", path);
  return real(dir, path, flags, mode);
}

SEAM FILE *fopen(const char *path, const char *mode) {
  static auto *real = imatest::real_function<FILE *(const char *, const char *)>("fopen");
  if (std::strchr(mode, 'e') == nullptr) note("fopen", path);
  return real(path, mode);
}

namespace {

// What a process of the node does with the library: start it, drain, read
// every chunk back verified, validate, look up the drain period.
int use_the_library() {
  imatest::DiagSession diag;
  g_watch = true;
  if (at_ima_cache_lib_init() != 1) return 10;
  (void)ima_cache_read_job(1);
  qom_login login{};
  if (attestation_agent_qomc_app_login_internal(&login) != 0) return 11;
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  IMACacheChunk chunk{};
  int read = at_ima_cache_read_start(1, &chunk, &block, &offset, &fd, &login);
  while (read == 1) {
    tidl_IMACacheChunk_free_ext(&chunk, free, 0, nullptr);
    chunk = IMACacheChunk{};
    read = at_ima_cache_read_next(&chunk, &block, &offset, &fd, &login);
  }
  at_ima_cache_read_done(&block, &offset, &fd);
  attestation_agent_qomc_app_logout(&login);
  (void)imacache::validate_all_chunks();
  (void)get_periodicity_from_cron_file();
  g_watch = false;
  for (const std::string &made : g_inherited) std::fprintf(stderr, "inheritable: %s\n", made.c_str());
  return g_inherited.empty() ? 0 : 1;
}

TEST(Descriptors, EveryOneTheLibraryOpensIsCloseOnExec) {
  imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
  imatest::write_file("/pkg/lib/libsysdb.so", "");
  imatest::write_file("/etc/cron.d/attestation_ima.crontab", "*/5 * * * * root imacache drain\n");
  imatest::install_chip_credentials();
  kernelsim::KernelSim kernel(imatest::test_kernel_options(true));
  kernel.boot();
  kernel.publish(3);
  imatest::Child builder(use_the_library);
  EXPECT_EQ(builder.wait(std::chrono::seconds(60)), 0) << "the process that builds the meta block";
  kernel.publish(1);
  imatest::Child later(use_the_library);
  EXPECT_EQ(later.wait(std::chrono::seconds(60)), 0) << "a later process";
}

}  // namespace
