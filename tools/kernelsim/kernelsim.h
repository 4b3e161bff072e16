// A simulated kernel IMA export, for tests and demonstrations.
//
// It writes what the kernel would into a block directory (by default the
// securityfs one): block 0 with the boot aggregate event, numbered blocks of
// 1000 records chained by hashes (block n's `hash` is the SHA-256 of block
// n-1's file bytes) and, when signing, signed with an ECDSA P-256 key over the
// SHA-256 of the packed inner block; block -1 with the events not yet sealed
// (unsigned); "sign_enabled". Every file is replaced atomically, so readers
// may read while it publishes. Records are realistic and a pure function of
// the seed and their event number; signatures are not deterministic.
//
// The first boot generates the signing key (kept in kStateDir for later
// boots); every boot installs its public half in the security chip as
// kSigningKey and creates the control device as a plain file. Programs that link imakernelsim_ioctl then have
// their free-blocks requests served: the oldest 100 numbered block files go.
//
// Errors throw std::runtime_error (std::invalid_argument for bad requests).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"

namespace kernelsim {

class SigningKey;

inline constexpr const char *kSigningKey = "TUW_PEYRNOV";
inline constexpr uint32_t kRecordsPerBlock = 1000;
inline constexpr size_t kBlockBufferSize = 614400;  // a block file this large is refused by readers

// Defects a published block can carry on demand. Unless said otherwise the
// block is otherwise well formed, signed when signing is on, and chained.
enum class BadBlock {
  none,
  missing,        // no file; the next block still chains to what it would have held
  empty,          // a file of 0 bytes
  oversized,      // a valid block grown (its last record's file_sig) to exactly kBlockBufferSize bytes
  largest,        // likewise grown to kBlockBufferSize - 1 bytes: the largest usable file
  garbage,        // 4096 bytes that do not unpack
  records_999,    // the block's last record left out
  no_seqno,       // the first record without `seqno`
  broken_chain,   // `hash` is not the digest of the previous block (one bit flipped)
  bad_signature,  // a well-formed signature over another digest (present even when not signing)
  short_hash,     // `hash` of 31 bytes
  not_canonical,  // a file name holding a NUL: the same signed block, bytes not in protobuf-c's form
  wrong_number,   // signed and chained, but its inner block names the number after its own
};

const char *name_of(BadBlock kind);
std::optional<BadBlock> bad_block_named(std::string_view name);

// What the records of numbered blocks look like, and so how large a block is.
enum class RecordShape {
  mixed,    // ima-ng and ima-sig records with an IMA signature: about 210 KB a block
  ima_ng,   // the same paths, ima-ng only: about 140 KB a block
  compact,  // ima-ng, SHA-256 hashes and short paths: about 105 KB a block
  small,    // ima-ng, short names and 8-byte file hashes: about 70 KB, for fast, long runs
};

const char *name_of(RecordShape shape);
std::optional<RecordShape> record_shape_named(std::string_view name);

struct Options {
  std::string block_dir = kDefaultBlockDir;
  uint64_t seed = 1;
  bool sign = true;                           // written to "sign_enabled"
  uint32_t unsealed_events = 250;             // events in block -1, 1 to 999
  RecordShape records = RecordShape::mixed;
  std::optional<uint64_t> creation_seconds;   // block 0's creation time; now when unset
};

class KernelSim {
 public:
  explicit KernelSim(Options options);  // writes nothing yet
  KernelSim(KernelSim &&) noexcept;
  KernelSim &operator=(KernelSim &&) noexcept;
  ~KernelSim();

  // A fresh boot: removes the block files of an earlier boot, the free log and
  // the failure switch, writes block 0 (with `block0`'s defect; records_999,
  // broken_chain and short_hash do not apply to it), block -1 and
  // "sign_enabled", creates the control device and installs the key.
  void boot(BadBlock block0 = BadBlock::none);

  // Takes up the boot that a KernelSim of another process left behind.
  static KernelSim resume();

  // Seals the next `count` numbered blocks, then rewrites block -1.
  void publish(uint32_t count = 1);
  // Seals the next numbered block with a defect.
  void publish_bad(BadBlock kind);

  int32_t next_block() const { return next_block_; }
  const Options &options() const { return options_; }
  std::string block_path(int32_t number) const;

  // Makes later free requests fail (EIO) or succeed again.
  static void set_free_failure(bool fail);
  // Makes later free requests succeed without freeing anything (a kernel
  // that acts on them later), or free again.
  static void set_free_deferred(bool defer);

  // As if blocks 1 .. `first` - 1 had been sealed and freed: the next block
  // sealed is `first` (chained to a stand-in digest of the block before
  // it), and block -1 follows it. For tests at the cache's far end.
  void skip_to(int32_t first);
  // The free requests served so far, one line each:
  //   "free count=100 flag=1 result=0 freed=100 first=101 last=200"
  //   "free count=100 flag=1 result=-1 error=EIO"
  static std::vector<std::string> free_log();

 private:
  void seal(BadBlock kind);  // the next numbered block
  void write_unsealed();
  void save_state() const;

  Options options_;
  std::unique_ptr<SigningKey> key_;
  int32_t next_block_ = 1;
  std::vector<uint8_t> prev_hash_;  // SHA-256 of the last sealed block's file
};

}  // namespace kernelsim
