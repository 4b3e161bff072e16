// The chip seam: counts the library's chip calls and, only where the real
// chip cannot be made to answer so, answers qomc_verify_digest itself.
#pragma once

#include <cstdint>
#include <string>

namespace kerneltest {

struct ChipCalls {
  int verifies = 0;
  int logins = 0;
  int logouts = 0;
  std::string last_user;  // of the last login's credential
  bool last_fields_terminated = false;
  std::string last_password;
};

ChipCalls &chip_calls();
// From now on qomc_verify_digest answers `status` without asking the chip;
// 0 forwards to the chip again.
void force_verify_status(uint32_t status);

}  // namespace kerneltest
