// The library's own chip password: a setting, never a literal in the code.
// Read at every login from kChipPasswordSetting (mode 0600, one line), so a
// changed password takes effect at the next login. The text is a secret:
// it is never logged, and every copy is wiped once used.
#pragma once

#include <array>
#include <cstddef>

namespace imacache {

inline constexpr const char *kChipPasswordSetting = "/etc/tolva/attestation/qom_credential";
// What fits the credential's password field with its terminator.
inline constexpr size_t kChipPasswordMax = 255;

// A password held in memory only as long as the object lives; wiped on
// destruction.
class ChipPassword {
 public:
  ChipPassword() = default;
  ~ChipPassword();
  ChipPassword(const ChipPassword &) = delete;
  ChipPassword &operator=(const ChipPassword &) = delete;

  const char *c_str() const { return text_.data(); }
  std::array<char, kChipPasswordMax + 1> &storage() { return text_; }

 private:
  std::array<char, kChipPasswordMax + 1> text_{};
};

// Reads the setting into `password`: its one line without the newline.
// False, with `password` empty, when the setting is missing, unreadable,
// not a regular file owned by the effective user that no other user may
// access, empty, longer than kChipPasswordMax, or more than one line.
bool read_chip_password(ChipPassword &password);

// Overwrites `size` bytes at `memory` so the compiler cannot leave it out.
void wipe_secret(void *memory, size_t size);

}  // namespace imacache
