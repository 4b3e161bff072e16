/*
 * Gives each kind of verify finding its stable name, and counts a report's findings by kind so
 * that every kind appears even with a count of zero.
 */
#include "verify_findings.h"

namespace imacli {

// A value outside the enum gets the name "unknown".
const char *finding_kind_name(FindingKind kind) {
  switch (kind) {
    case FindingKind::deleted_block: return "deleted_block";
    case FindingKind::missing_block: return "missing_block";
    case FindingKind::damaged_block: return "damaged_block";
    case FindingKind::stray_block: return "stray_block";
    case FindingKind::unreadable_record: return "unreadable_record";
    case FindingKind::record_order: return "record_order";
    case FindingKind::chain_hole: return "chain_hole";
    case FindingKind::chain_break: return "chain_break";
    case FindingKind::block_number: return "block_number";
    case FindingKind::kernel_block: return "kernel_block";
    case FindingKind::signature: return "signature";
    case FindingKind::signature_unverified: return "signature_unverified";
  }
  return "unknown";
}

// Every kind in kFindingKinds is first entered at zero, so callers see all kinds. For example, two
// chain_hole findings give chain_hole 2 and 0 for each of the others.
std::map<FindingKind, uint64_t> VerifyReport::counts() const {
  std::map<FindingKind, uint64_t> out;
  for (const FindingKind kind : kFindingKinds) out[kind] = 0;
  for (const Finding &finding : findings) ++out[finding.kind];
  return out;
}

}  // namespace imacli
