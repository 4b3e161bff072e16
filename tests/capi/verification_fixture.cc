/*
 * Wraps one simulated kernel behind two C calls. fixture_boot builds and boots it with signing on,
 * then stores the chip credential in the simulator and in a 0600 file. fixture_publish seals the
 * next block with the chosen defect, so fixture_boot must run first. Both turn C++ exceptions into
 * -1 with the reason on stderr.
 */
#include "verification_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>

#include "kernelsim.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace {

// Empty until fixture_boot; emplace replaces it if boot runs again.
std::optional<kernelsim::KernelSim> g_kernel;

// FIXTURE_SOUND, or any value outside the enum, falls through to none.
kernelsim::BadBlock defect_of(fixture_block kind) {
  switch (kind) {
    case FIXTURE_BAD_SIGNATURE:
      return kernelsim::BadBlock::bad_signature;
    case FIXTURE_NOT_CANONICAL:
      return kernelsim::BadBlock::not_canonical;
    case FIXTURE_WRONG_NUMBER:
      return kernelsim::BadBlock::wrong_number;
    case FIXTURE_SOUND:
      break;
  }
  return kernelsim::BadBlock::none;
}

}  // namespace

extern "C" int fixture_boot(void) {
  try {
    kernelsim::Options options;
    options.sign = true;
    options.creation_seconds = 1700000123;
    g_kernel.emplace(options);
    g_kernel->boot();
    if (qom_sim_set_credential("Init", "Hobraln728") != QOM_STATUS_OK) return -1;
    // The throwing overload is used, so a failure here ends in the catch as -1.
    std::filesystem::create_directories("/etc/tolva/attestation");
    const int fd = open("/etc/tolva/attestation/qom_credential", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const char password[] = "Hobraln728\n";
    // Succeeds only if the password and its newline, without the terminating NUL, went out in a
    // single full write.
    const bool written = fd >= 0 && write(fd, password, sizeof password - 1) == sizeof password - 1;
    if (fd >= 0) close(fd);
    return written ? 0 : -1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fixture_boot: %s\n", e.what());
    return -1;
  }
}

extern "C" int fixture_publish(fixture_block kind) {
  try {
    g_kernel->publish_bad(defect_of(kind));
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fixture_publish: %s\n", e.what());
    return -1;
  }
}
