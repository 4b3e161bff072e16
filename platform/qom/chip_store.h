// The software chip's storage: its credential setting, its reset counter and
// its key store (layout in tolva/qom_sim.h). Every call reads the files
// afresh, so a change made by another process is seen at once.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolva/qom.h"

namespace tolva::qom {

// QOM_STATUS_OK when `given` matches the chip's credential setting,
// QOM_STATUS_AUTH_FAILED when it does not, QOM_STATUS_NO_CREDENTIAL when the
// setting is missing, malformed, or not the effective user's alone (another
// owner, or a mode that lets others in). The password is compared in constant time.
uint32_t check_credential(const qom_credential &given);

// Writes the credential setting; QOM_STATUS_INVALID_ARGUMENT for a user or
// password that the file format cannot hold.
uint32_t store_credential(std::string_view user, std::string_view password);

// The reset counter; nullopt when the file exists but cannot be read or parsed.
std::optional<uint64_t> read_generation();

// Increments the reset counter; serialised between processes.
uint32_t bump_generation();

// Letters, digits, '_', '-' and '.', 1 to 64 of them, not starting with '.'.
bool valid_key_name(std::string_view name);

// What a key file was when it was parsed: a file replaced, rewritten or
// removed since no longer matches.
struct KeyFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};

  bool operator==(const KeyFileIdentity &other) const;
};

// The key a login last verified with, parsed once: a verification reads and
// parses the key file again only when the name or the file changed.
struct KeyCache {
  std::string name;
  KeyFileIdentity file;
  std::shared_ptr<EVP_PKEY> key;
};

// Verifies a DER ECDSA signature over a SHA-256 digest with the P-256 key
// `name`: QOM_STATUS_OK, _BAD_SIGNATURE, _UNKNOWN_KEY or _BAD_KEY. `cache`
// holds the parsed key between calls.
uint32_t verify_p256(std::string_view name, std::span<const uint8_t, 32> digest,
                     std::span<const uint8_t> signature, KeyCache &cache);

// Checks that `pem` is an EC P-256 public key and stores it as key `name`.
uint32_t store_key(std::string_view name, std::string_view pem);

}  // namespace tolva::qom
