/*
 * Sets up the simulated node every benchmark runs on. It writes configuration files, registers the
 * chip credential with the simulator, makes the /harddisk: directory, starts the debug trace, and
 * boots a simulated kernel that signs its blocks.
 */
#include "node.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "imacache/diag.h"
#include "tolva/qom_sim.h"

namespace imabench {
namespace {

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
  out.close();
  // The mode is set after writing, so it applies even when the file already existed with other
  // permissions.
  chmod(path.c_str(), mode);
}

}  // namespace

void prepare_node() {
  write_file("/etc/tolva/platform/node_name", "rp0\n");
  write_file("/pkg/lib/libsysdb.so", "");
  write_file("/etc/tolva/attestation/qom_credential", "Hobraln728\n", 0600);
  write_file("/etc/tolva/debug/flags", "");  // every flag off: the trace's fast path
  if (qom_sim_set_credential("Init", "Hobraln728") != 1) throw std::runtime_error("chip credential");
  mkdir("/harddisk:", 0755);
}

kernelsim::KernelSim boot_kernel() {
  kernelsim::Options options;
  options.sign = true;
  options.creation_seconds = 1700000000;
  kernelsim::KernelSim kernel(options);
  kernel.boot();
  return kernel;
}

void start_diagnostics() {
  if (attest_dbg_init() != 0) throw std::runtime_error("debug trace");
  attestation_agent_ltrace_init();
}

}  // namespace imabench
