/*
 * Replays measurements into per-bank PCR values and prints them in tpm2_pcrread or evmctl form.
 * extend is called once per record, in list order. Each call creates its bank and PCR at zero on
 * first use, so both text methods show only what was extended.
 */
#include "pcr_replay.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

namespace imacli {
namespace {

constexpr size_t kSha1Size = 20;
constexpr size_t kSha256Size = 32;

const char *bank_name(size_t size) { return size == kSha1Size ? "sha1" : "sha256"; }

// Upper-case hex digits, the bytes joined by `separator`.
std::string hex_bytes(const std::vector<uint8_t> &bytes, const char *separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += separator;
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<std::string> PcrReplay::extend(const TolvaIma__ImaRecord &record) {
  const size_t size = record.template_hash.len;
  if (size != kSha1Size && size != kSha256Size) {
    return "a template hash of " + std::to_string(size) + " bytes extends no PCR bank";
  }
  if (record.pcr >= kPcrCount) return "PCR " + std::to_string(record.pcr) + " is beyond the TPM's " + std::to_string(kPcrCount);
  // Entries in banks_ are made only here, after both checks pass, so every bank holds at least one
  // PCR; evmctl_text's rbegin depends on that.
  std::vector<uint8_t> &pcr = banks_[size][record.pcr];
  if (pcr.empty()) pcr.assign(size, 0);

  // The new PCR is H(old PCR || hash). For a first SHA-256 extend, the input is 32 zero bytes
  // followed by the 32-byte hash, or by 32 0xFF bytes for a violation.
  std::vector<uint8_t> input(pcr);
  const uint8_t *hash = record.template_hash.data;
  if (std::all_of(hash, hash + size, [](uint8_t b) { return b == 0; })) {
    input.insert(input.end(), size, 0xFF);
  } else {
    input.insert(input.end(), hash, hash + size);
  }
  if (size == kSha1Size) {
    SHA1(input.data(), input.size(), pcr.data());
  } else {
    SHA256(input.data(), input.size(), pcr.data());
  }
  return std::nullopt;
}

std::string PcrReplay::tpm2_text() const {
  std::string out;
  for (const auto &[size, pcrs] : banks_) {
    out += std::string("  ") + bank_name(size) + ":\n";
    for (const auto &[index, value] : pcrs) {
      char label[16];
      std::snprintf(label, sizeof label, "    %-2u: 0x", index);
      out += label + hex_bytes(value, "") + "\n";
    }
  }
  return out;
}

std::optional<std::string> PcrReplay::evmctl_text() const {
  if (banks_.size() != 1) return std::nullopt;
  const auto &[size, pcrs] = *banks_.begin();
  // Gaps up to the highest extended PCR are filled with zeros. Extending only PCR 10 gives PCR-00
  // to PCR-09 all zero, then PCR-10.
  const uint32_t last = pcrs.rbegin()->first;
  std::string out;
  for (uint32_t index = 0; index <= last; ++index) {
    const auto found = pcrs.find(index);
    const std::vector<uint8_t> value = found != pcrs.end() ? found->second : std::vector<uint8_t>(size, 0);
    char label[16];
    std::snprintf(label, sizeof label, "PCR-%02u: ", index);
    out += label + hex_bytes(value, " ") + "\n";
  }
  return out;
}

}  // namespace imacli
