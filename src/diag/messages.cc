// The message and rate-limit records of the catalogue, and their accessors.
#include "imacache/messages.h"

#include <cstdint>

namespace {

// Each catalogue entry's position becomes its index, which is added to IMACACHE_MESSAGE_ID_BASE to
// give its message id, so reordering the catalogue changes ids.
enum class MessageIndex : uint32_t {
#define IMACACHE_MESSAGE_INDEX(name, mnemonic, severity, format) name,
  IMACACHE_MESSAGE_CATALOGUE(IMACACHE_MESSAGE_INDEX)
#undef IMACACHE_MESSAGE_INDEX
};

constexpr const char *kComponent = "attestation_agent";
constexpr const char *kFacility = "MGBL";
// This is the first field of every message's limit record.
constexpr uint32_t kPerMinute = 300;

}  // namespace

extern "C" {

// For each entry this defines a writable limit record, a const message record pointing at it, and
// two accessors; IMA_RAISE reads the record and its severity through the _getfn accessor.
#define IMACACHE_DEFINE_MESSAGE(name, mnemonic, severity, format)                                   \
  zef_msg_limit zef_msg_limit_attestation_agent_##name = {kPerMinute, 0, 0, 0, {}};                 \
  const zef_msg_rec zef_msg_rec_attestation_agent_##name = {                                        \
      0, format, &zef_msg_limit_attestation_agent_##name, kComponent, kFacility, mnemonic, 0,       \
      severity, {}, IMACACHE_MESSAGE_ID_BASE + static_cast<uint32_t>(MessageIndex::name), 0};       \
  const zef_msg_rec *zef_msg_rec_attestation_agent_##name##_getfn(void) {                           \
    return &zef_msg_rec_attestation_agent_##name;                                                   \
  }                                                                                                 \
  zef_msg_limit *zef_msg_limit_attestation_agent_##name##_getfn(void) {                             \
    return &zef_msg_limit_attestation_agent_##name;                                                 \
  }
// One expansion per catalogue entry, in the same order as the enum above.
IMACACHE_MESSAGE_CATALOGUE(IMACACHE_DEFINE_MESSAGE)
#undef IMACACHE_DEFINE_MESSAGE

}  // extern "C"
