// The PCR values a sequence of measurements adds up to, extended as the
// kernel extends a TPM PCR bank: PCR = H(PCR || template hash), every PCR
// starting at zero. The bank follows the template hash's length (20 bytes
// SHA-1, 32 bytes SHA-256); an all-zero template hash marks a violation
// and extends as all 0xFF bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolva_ima.pb-c.h"

namespace imacli {

inline constexpr uint32_t kPcrCount = 24;

class PcrReplay {
 public:
  // Extends the record's PCR; the reason, when the record cannot be
  // replayed (a PCR beyond the TPM's, a template hash of another length).
  std::optional<std::string> extend(const TolvaIma__ImaRecord &record);

  // As tpm2_pcrread prints them: "  sha256:" then "    10: 0x<HEX>" lines.
  std::string tpm2_text() const;

  // The one bank as the PCR file `evmctl ima_measurement --pcrs` reads:
  // "PCR-NN: XX XX ..." for PCRs 0 up to the last one extended, unextended
  // ones zero. Nothing when there is not exactly one bank.
  std::optional<std::string> evmctl_text() const;

 private:
  // Keyed by digest size (20: sha1, 32: sha256), then by PCR.
  std::map<size_t, std::map<uint32_t, std::vector<uint8_t>>> banks_;
};

}  // namespace imacli
