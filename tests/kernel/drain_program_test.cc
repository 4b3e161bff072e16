// The cron drain program, `imacache drain`: its exit statuses, and a drain
// by the program and one by the agent started at the same moment.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "drain_fixture.h"
#include "imacache/cache_lock.h"
#include "imacache/kernel.h"
#include "support/gate.h"
#include "support/sandbox.h"

namespace {

using Blocks = std::vector<int32_t>;

// Runs the program with `arg` (none when null); its exit status.
int run_program(const char *arg = nullptr, std::string *out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(IMACACHE_TOOL, IMACACHE_TOOL, "drain", arg, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "Block read from tolva_ima <n>" lines of the trace, per process id.
std::map<std::string, Blocks> blocks_read_by_process() {
  std::map<std::string, Blocks> out;
  std::ifstream in(imatest::kTraceFile);
  const std::string marker = "ima_cache_read_job(): Block read from tolva_ima ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::istringstream fields(line);
    std::string time, pid;
    fields >> time >> pid;
    out[pid].push_back(std::stoi(line.substr(at + marker.size())));
  }
  return out;
}

class DrainProgram : public kerneltest::DrainTest {};

TEST_F(DrainProgram, ExitStatuses) {
  std::string help;
  EXPECT_EQ(run_program("--help", &help), 0);
  EXPECT_NE(help.find("75"), std::string::npos);
  EXPECT_EQ(run_program("--bogus"), 64);

  EXPECT_EQ(run_program(), 0) << "nothing new";
  kernel().publish(2);
  EXPECT_EQ(run_program(), 0);
  EXPECT_EQ(kerneltest::cached_kernel_blocks(), (Blocks{1, 2}));
  EXPECT_EQ(meta().cron_runs, 2u) << "the program drains in cron mode";

  kernel().publish_bad(kernelsim::BadBlock::records_999);
  EXPECT_EQ(run_program(), 1);

  imatest::Gate held, release;
  imatest::Child holder([&] {
    if (check_and_update_cache_write_status(0) != 1) return 1;
    held.open();
    release.wait();
    clear_cache_write_status();
    return 0;
  });
  ASSERT_TRUE(held.wait());
  EXPECT_EQ(run_program(), 75);
  release.open();
  EXPECT_EQ(holder.wait(), 0);
}

TEST(DrainProgramAlone, LibraryThatCannotStart) {
  // No meta block yet and no node name to name the cache by: start-up fails.
  imatest::DiagSession diag;
  imatest::write_file("/etc/tolva/platform/node_name", std::string(40, 'n'));
  EXPECT_EQ(run_program(), 2);
}

// Round after round the kernel publishes blocks and both drain at once:
// in each round exactly one of them reads blocks, and every block reaches
// the cache once, in order.
TEST_F(DrainProgram, AgentAndProgramAtTheSameMoment) {
  Blocks expected;
  int32_t next = 1;
  for (int round = 0; round < 4; ++round) {
    kernel().publish(3);
    for (int i = 0; i < 3; ++i) expected.push_back(next++);
    const auto before = blocks_read_by_process();

    imatest::Gate go;
    imatest::Child agent([&] {
      if (!go.wait()) return 100;
      return static_cast<int>(ima_cache_read_job(0));
    });
    imatest::Child program([&] {
      if (!go.wait()) return 100;
      execl(IMACACHE_TOOL, IMACACHE_TOOL, "drain", static_cast<char *>(nullptr));
      return 127;
    });
    go.open();
    go.open();
    EXPECT_EQ(agent.wait(), 0);
    const int program_status = program.wait();
    EXPECT_TRUE(program_status == 0 || program_status == 75) << program_status;

    const auto after = blocks_read_by_process();
    int drained = 0;
    for (const auto &[pid, blocks] : after) {
      const auto earlier = before.find(pid);
      if (blocks.size() > (earlier == before.end() ? 0 : earlier->second.size())) ++drained;
    }
    EXPECT_EQ(drained, 1) << "round " << round;
  }
  EXPECT_EQ(kerneltest::cached_kernel_blocks(), expected);
  Blocks all;
  for (const auto &[pid, blocks] : blocks_read_by_process()) all.insert(all.end(), blocks.begin(), blocks.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, expected) << "each block read once";
  EXPECT_EQ(shared_.value(2), 0);
}

}  // namespace
