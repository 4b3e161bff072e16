#include "cache/startup_validation.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "cache/thinzq_marker.h"
#include "diag/log.h"
#include "imacache/kernel.h"
#include "reader/event_reader.h"
#include "store/block_file.h"
#include "store/block_path.h"
#include "store/block_reading.h"
#include "store/validation.h"
#include "tolva/zq.h"

namespace imacache {
namespace {

constexpr const char *kStep = "validate_chunk_signature_on_startup";
constexpr const char *kOuterStep = "load_shm_meta_block";
constexpr int kLoginAttempts = 5;

bool log_in(qom_login &login) {
  for (int attempt = 1; attempt <= kLoginAttempts; ++attempt) {
    if (attestation_agent_qomc_app_login_internal(&login) == 0) return true;
    sleep(1);
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "qom login failed, retry no : %d", attempt);
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "Failed to login to qom");
  return false;
}

// The check of the first chunk of `block` from the reading this start-up's
// block walk made of it, when its file and header are still those read:
// the open's check line, then what read_events shows of the signature
// check, which is made of the parts that reading took from the record
// (the same bytes its block digest covered). Nothing when there is no such
// reading, or its first record is not in the kernel's own form.
std::optional<int> check_first_chunk_from_reading(uint8_t block, qom_login &login) {
  const BlockReadings *readings = current_readings();
  std::array<char, kPathSize> path{};
  if (readings == nullptr || !block_path(block, path)) return std::nullopt;
  UniqueFd file;
  const BlockReading *reading = readings->still_valid(block, path.data(), 1, file);
  if (reading == nullptr || !reading->first) return std::nullopt;
  note_block_check(path.data());
  const FirstChunkSignature &first = *reading->first;
  (void)report_signature_check(
      check_canonical_signature(first.start_event, first.block_number, first.digest, first.sign, &login));
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "Validation done for First chunk of ima-cache-%u", unsigned{block});
  return 1;
}

// 1 when the first chunk of `block` was read (and verified by read_events),
// -1 when the block could not be opened or its header read, 0 when the
// block holds too few events to check.
int check_first_chunk(uint8_t block, qom_login &login) {
  uint64_t events = 0;
  {
    MetaReadGuard hold;
    events = g_meta->blocks[block].event_count;
  }
  if (events < kEventsPerChunk) return 0;

  if (const std::optional<int> checked = check_first_chunk_from_reading(block, login)) return *checked;
  const int fd = open_cache_block(block, O_RDONLY, 0);
  if (fd < 1) return -1;
  int status = -1;
  block_header header{};
  if (zq_read(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header)) {
    status = 0;
    IMACacheChunk chunk{};
    if (read_events(BLOCK_HEADER_SIZE, fd, &chunk, &login) == 1) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "Validation done for First chunk of ima-cache-%u", unsigned{block});
      tidl_IMACacheChunk_free_ext(&chunk, free, 0, nullptr);
      status = 1;
    }
  }
  zq_close(fd);
  return status;
}

}  // namespace

void validate_chunk_signature_on_startup() {
  // The readings of the validation before are of no use after this check.
  const struct EndReadings {
    ~EndReadings() { end_readings(); }
  } end;
  check_signing_enable();
  if (signing_enabled == 0) {
    if (thinzq_marker_present()) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "Kernel signing on IMA events is not supported");
    }
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kOuterStep, "Sign validation failed");
    return;
  }

  qom_login login{};
  if (!log_in(login)) {
    attestation_agent_qomc_app_logout(&login);  // a context may have been made
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kOuterStep, "Sign validation failed");
    return;
  }

  uint8_t last = 0;
  {
    MetaReadGuard hold;
    last = g_meta->cur_write_block;
  }
  int status = 1;
  for (unsigned block = 0; block <= last && block < kCacheBlocks; ++block) {
    const int checked = check_first_chunk(static_cast<uint8_t>(block), login);
    if (checked == 1) status = 1;
    if (checked == -1) status = -1;
  }
  attestation_agent_qomc_app_logout(&login);
  if (status != 1) IMA_LOG_AS(attest_dbg_flag_cache_lib, kOuterStep, "Sign validation failed");
}

}  // namespace imacache
