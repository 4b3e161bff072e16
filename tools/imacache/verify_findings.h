// The kinds of finding `imacache verify` reports: stable names, used in
// its JSON, in the state file of the last run and in the metrics.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace imacli {

enum class FindingKind {
  deleted_block,         // in the deleted-block list: its events are gone
  missing_block,         // a block file the cache counts is gone
  damaged_block,         // not a regular file, header, version or digest
  stray_block,           // a file beyond the write block
  unreadable_record,     // a chunk record that does not read or decode
  record_order,          // a record out of its place
  chain_hole,            // events missing between records
  chain_break,           // a chain digest that does not match the next block's hash
  block_number,          // the signed block number is not the chunk's own
  kernel_block,          // not a kernel block in canonical form
  signature,             // a signature that fails
  signature_unverified,  // a signature the chip could not check
};

inline constexpr std::array kFindingKinds = {
    FindingKind::deleted_block, FindingKind::missing_block,     FindingKind::damaged_block,
    FindingKind::stray_block,   FindingKind::unreadable_record, FindingKind::record_order,
    FindingKind::chain_hole,    FindingKind::chain_break,       FindingKind::block_number,
    FindingKind::kernel_block,  FindingKind::signature,         FindingKind::signature_unverified,
};

const char *finding_kind_name(FindingKind kind);

struct Finding {
  FindingKind kind;
  std::optional<unsigned> block;
  std::optional<uint64_t> first_event;
  std::optional<uint64_t> last_event;
  std::string startup;  // what start-up validation would do: a startup_action_name, or empty
  std::string text;
};

struct VerifyReport {
  bool signing = false;
  unsigned blocks = 0;        // blocks whose header and digest check out
  uint64_t chunks = 0;
  uint64_t links = 0;
  uint64_t signatures = 0;    // verified
  std::vector<Finding> findings;

  std::map<FindingKind, uint64_t> counts() const;
};

}  // namespace imacli
