/*
 * Simulates a kernel that publishes numbered block files. Each sealed block holds consecutive
 * event records and the SHA-256 of the previous block file, is signed with the simulator's key and
 * is written read-only. File -1 holds the unsealed events that follow. boot clears earlier files,
 * installs the key and writes block 0. publish and publish_bad seal further blocks, and skip_to
 * jumps ahead. After each step the options, the next block number and the previous hash are saved,
 * so resume can continue in another process. write_block turns each BadBlock kind into one defect.
 */
#include "kernelsim.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "block_codec.h"
#include "crypto.h"
#include "records.h"
#include "sim_files.h"
#include "sim_state.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace kernelsim {
namespace {

// Lookup table in both directions between BadBlock and its command-line name.
constexpr std::array<std::pair<BadBlock, const char *>, 13> kBadNames = {{
    {BadBlock::none, "none"},
    {BadBlock::missing, "missing"},
    {BadBlock::empty, "empty"},
    {BadBlock::oversized, "oversized"},
    {BadBlock::largest, "largest"},
    {BadBlock::garbage, "garbage"},
    {BadBlock::records_999, "records_999"},
    {BadBlock::no_seqno, "no_seqno"},
    {BadBlock::broken_chain, "broken_chain"},
    {BadBlock::bad_signature, "bad_signature"},
    {BadBlock::short_hash, "short_hash"},
    {BadBlock::not_canonical, "not_canonical"},
    {BadBlock::wrong_number, "wrong_number"},
}};

constexpr unsigned kBlockFileMode = 0444;  // the kernel's export is read-only
constexpr size_t kGarbageSize = 4096;
// Both the unsealed block's number and its file name.
constexpr int32_t kUnsealedBlock = -1;
// Block n's records are numbered up to 1000n, which must fit `seqno`.
constexpr int32_t kLastBlock = static_cast<int32_t>(UINT32_MAX / kRecordsPerBlock);

// Bytes that never unpack: a tag of eleven 0xFF bytes is no valid varint.
Bytes garbage(uint64_t seed, int32_t number) {
  // The number passes through uint32_t, so -1 becomes 4294967295 rather than being sign-extended
  // to 64 bits.
  Bytes bytes = pseudo_random_bytes(seed, static_cast<uint64_t>(static_cast<uint32_t>(number)), kGarbageSize);
  std::fill_n(bytes.begin(), 11, 0xFF);
  return bytes;
}

// Matches -1 and any all-digit name, including "0" and names with leading zeros.
bool is_block_file_name(const std::string &name) {
  if (name == "-1") return true;
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

CreationTime creation_time(const Options &options) {
  // A fixed creation_seconds gets zero nanoseconds; otherwise the current wall-clock time is used.
  if (options.creation_seconds) return CreationTime{*options.creation_seconds, 0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return CreationTime{static_cast<uint64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
}

// The block file: `block` packed and signed as the kernel does it.
Bytes signed_file(const Options &options, const SigningKey &key, const Block &block, BadBlock kind) {
  // The signature covers the SHA-256 of the packed inner block only.
  const Digest digest = sha256(pack_inner(block));
  std::optional<Bytes> sign;
  if (kind == BadBlock::bad_signature) {
    Digest other = digest;
    // Flips the top bit of the first byte, so the signature is genuine but made over a different
    // digest.
    other.front() ^= 0x80;
    sign = key.sign_digest(other);
  } else if (options.sign) {
    sign = key.sign_digest(digest);
  }
  return pack_signed(block, sign);
}

// The block file grown to exactly `size` bytes in the kernel's own form: the
// last record carries a file_sig long enough. A signature's length varies
// by a byte or two, so the growth is fitted again after each signing.
Bytes signed_file_of_size(const Options &options, const SigningKey &key, Block block, size_t size) {
  constexpr int kFittings = 64;
  // The growth goes into the last record's file_sig, so the block must have at least one record;
  // this reference stays valid because the block is not moved in the loop.
  Bytes &padding = block.records.back().file_sig.emplace();
  for (int fitting = 0; fitting < kFittings; ++fitting) {
    const Bytes file = signed_file(options, key, block, BadBlock::none);
    if (file.size() == size) return file;
    // Adjusts the padding by the difference. Example: padding 0, file 4000 bytes, target 4096
    // gives 96 bytes of padding. Prefix or signature changes are corrected on the next fitting.
    const auto grown = static_cast<std::ptrdiff_t>(padding.size()) + static_cast<std::ptrdiff_t>(size) -
                       static_cast<std::ptrdiff_t>(file.size());
    // Even with no padding the file is longer than `size`, so it cannot be shrunk.
    if (grown < 0) break;
    padding.assign(static_cast<size_t>(grown), 0xA5);
  }
  throw std::invalid_argument("kernelsim: cannot grow block " + std::to_string(block.number) + " to " +
                              std::to_string(size) + " bytes");
}

// Writes `block` with the defect `kind` and returns the SHA-256 of the file
// bytes (for `missing`, of the bytes the file would have held).
Bytes write_block(const Options &options, const SigningKey &key, Block block, BadBlock kind) {
  // The path is taken before wrong_number increments the number, so the file keeps its expected
  // name but holds the next number.
  const std::string path = options.block_dir + std::to_string(block.number);
  switch (kind) {
    case BadBlock::no_seqno:
      block.records.front().seqno.reset();
      break;
    case BadBlock::records_999:
      block.records.pop_back();
      break;
    case BadBlock::broken_chain:
      // broken_chain and short_hash dereference the previous hash, which block 0 lacks; boot
      // refuses those kinds for it.
      block.hash->front() ^= 0x01;
      break;
    case BadBlock::short_hash:
      block.hash->resize(31);
      break;
    case BadBlock::wrong_number:
      ++block.number;
      break;
    default:
      break;
  }
  Bytes file;
  switch (kind) {
    // empty writes a zero-byte file.
    case BadBlock::empty:
      break;
    case BadBlock::garbage:
      file = garbage(options.seed, block.number);
      break;
    case BadBlock::oversized:
      // oversized is exactly kBlockBufferSize bytes, and largest is one byte smaller.
      file = signed_file_of_size(options, key, std::move(block), kBlockBufferSize);
      break;
    case BadBlock::largest:
      file = signed_file_of_size(options, key, std::move(block), kBlockBufferSize - 1);
      break;
    case BadBlock::not_canonical:
      // Signed first and altered afterwards, so the signature still matches the unaltered block.
      file = altered_form(signed_file(options, key, block, kind), FormAlteration::nul_in_string);
      break;
    default:
      file = signed_file(options, key, block, kind);
      break;
  }
  // missing removes any file of that number, but its would-be bytes still give the hash for the
  // next block.
  if (kind == BadBlock::missing) {
    remove_file(path);
  } else {
    write_file_atomically(path, file, kBlockFileMode);
  }
  // The next block chains to this file as written, defect included, so a defect does not break the
  // links that follow.
  const Digest chained = sha256(file);
  return Bytes(chained.begin(), chained.end());
}

// Consecutive event numbers starting at `first`.
std::vector<Record> records(const Options &options, uint32_t first, uint32_t count) {
  std::vector<Record> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(make_record(options.seed, first + i, options.records));
  }
  return out;
}

}  // namespace

constexpr std::array<std::pair<RecordShape, const char *>, 4> kShapeNames = {{
    {RecordShape::mixed, "mixed"},
    {RecordShape::ima_ng, "ima-ng"},
    {RecordShape::compact, "compact"},
    {RecordShape::small, "small"},
}};

// Values not found in the table are named "unknown".
const char *name_of(RecordShape shape) {
  for (const auto &[s, name] : kShapeNames) {
    if (s == shape) return name;
  }
  return "unknown";
}

// Exact, case-sensitive match; no match gives no shape.
std::optional<RecordShape> record_shape_named(std::string_view name) {
  for (const auto &[shape, text] : kShapeNames) {
    if (name == text) return shape;
  }
  return std::nullopt;
}

const char *name_of(BadBlock kind) {
  for (const auto &[k, name] : kBadNames) {
    if (k == kind) return name;
  }
  return "unknown";
}

std::optional<BadBlock> bad_block_named(std::string_view name) {
  for (const auto &[kind, text] : kBadNames) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

KernelSim::KernelSim(Options options) : options_(std::move(options)) {
  if (options_.block_dir.empty()) throw std::invalid_argument("kernelsim: empty block directory");
  // A trailing slash lets paths be joined by plain concatenation.
  if (options_.block_dir.back() != '/') options_.block_dir += '/';
  // Block -1 must hold at least one event and fewer than a full block.
  if (options_.unsealed_events < 1 || options_.unsealed_events >= kRecordsPerBlock) {
    throw std::invalid_argument("kernelsim: block -1 holds 1 to 999 events");
  }
}

KernelSim::KernelSim(KernelSim &&) noexcept = default;
KernelSim &KernelSim::operator=(KernelSim &&) noexcept = default;
KernelSim::~KernelSim() = default;

void KernelSim::boot(BadBlock block0) {
  // Block 0 has no previous hash and only the boot aggregate record, so kinds that edit the hash
  // or drop a record cannot apply to it.
  if (block0 == BadBlock::records_999 || block0 == BadBlock::broken_chain || block0 == BadBlock::short_hash) {
    throw std::invalid_argument(std::string("kernelsim: block 0 cannot be made ") + name_of(block0));
  }
  make_directories(kStateDir, 0755);
  make_directories(options_.block_dir, 0755);
  std::vector<std::string> earlier;  // collected first: no removing while iterating
  for (const auto &entry : std::filesystem::directory_iterator(options_.block_dir)) {
    const std::string name = entry.path().filename();
    // Leftover ".tmp-" files in the directory are removed as well.
    if (is_block_file_name(name) || name.rfind(".tmp-", 0) == 0) earlier.push_back(entry.path());
  }
  for (const std::string &path : earlier) remove_file(path);
  // The free log and both switches are reset, so each boot starts with no logged requests and with
  // frees served.
  remove_file(kFreeLog);
  remove_file(kFailFreeSwitch);
  remove_file(kDeferFreeSwitch);

  key_ = std::make_unique<SigningKey>(SigningKey::load_or_create(kSigningKeyFile));
  const std::string pem = key_->public_pem();
  // The public key is installed under kSigningKey; a status other than OK throws with its text.
  if (const uint32_t status = qom_sim_install_key(kSigningKey, pem.data(), pem.size()); status != QOM_STATUS_OK) {
    throw std::runtime_error(std::string("kernelsim: installing the signing key: ") + qom_status_string(status));
  }
  // Creates kControlDevice with mode 0600, the path that programs open to send the free request.
  touch_file(kControlDevice, 0600);
  write_file_atomically(options_.block_dir + "sign_enabled", options_.sign ? "1\n" : "0\n", 0444);

  Block first;
  first.number = 0;
  first.creation_time = creation_time(options_);
  first.records.push_back(boot_aggregate_record(options_.seed));
  // Block 0's file hash starts the chain that block 1 carries.
  prev_hash_ = write_block(options_, *key_, std::move(first), block0);
  next_block_ = 1;
  // Block -1 is written before the state is saved, so both describe the same next block.
  write_unsealed();
  save_state();
}

KernelSim KernelSim::resume() {
  SavedState saved = load_state();
  // The constructor checks the saved options again; load throws if the key file is gone.
  KernelSim sim(saved.options);
  sim.key_ = std::make_unique<SigningKey>(SigningKey::load(kSigningKeyFile));
  sim.next_block_ = saved.next_block;
  sim.prev_hash_ = std::move(saved.prev_hash);
  return sim;
}

void KernelSim::publish(uint32_t count) {
  // A count of 0 only rewrites block -1 and the state.
  for (uint32_t i = 0; i < count; ++i) seal(BadBlock::none);
  write_unsealed();
  save_state();
}

void KernelSim::publish_bad(BadBlock kind) {
  seal(kind);
  write_unsealed();
  save_state();
}

void KernelSim::seal(BadBlock kind) {
  // key_ is set only by boot or resume.
  if (!key_) throw std::logic_error("kernelsim: publish before boot");
  if (next_block_ > kLastBlock) throw std::runtime_error("kernelsim: event numbers exhausted");
  Block block;
  block.number = next_block_;
  block.hash = prev_hash_;
  // Block n starts at event (n-1)·kRecordsPerBlock+1; with 1000 per block, block 3 holds events
  // 2001 to 3000.
  block.records = records(options_, static_cast<uint32_t>(next_block_ - 1) * kRecordsPerBlock + 1,
                          kRecordsPerBlock);
  prev_hash_ = write_block(options_, *key_, std::move(block), kind);
  ++next_block_;
}

void KernelSim::write_unsealed() {
  Block block;
  // The unsealed block continues the numbering right after the last sealed block and has no hash,
  // time or signature.
  block.number = kUnsealedBlock;
  block.records = records(options_, static_cast<uint32_t>(next_block_ - 1) * kRecordsPerBlock + 1,
                          options_.unsealed_events);
  write_file_atomically(block_path(kUnsealedBlock), pack_signed(block, std::nullopt), kBlockFileMode);
}

void KernelSim::save_state() const {
  SavedState state;
  state.options = options_;
  state.next_block = next_block_;
  state.prev_hash = prev_hash_;
  kernelsim::save_state(state);
}

std::string KernelSim::block_path(int32_t number) const { return options_.block_dir + std::to_string(number); }

void KernelSim::set_free_failure(bool fail) {
  if (fail) {
    // The state directory is created first, so the switch can be made before any boot.
    make_directories(kStateDir, 0755);
    touch_file(kFailFreeSwitch, 0644);
  } else {
    remove_file(kFailFreeSwitch);
  }
}

void KernelSim::set_free_deferred(bool defer) {
  if (defer) {
    make_directories(kStateDir, 0755);
    touch_file(kDeferFreeSwitch, 0644);
  } else {
    remove_file(kDeferFreeSwitch);
  }
}

void KernelSim::skip_to(int32_t first) {
  if (!key_) throw std::logic_error("kernelsim: skip before boot");
  // first may equal next_block_; then only the previous hash changes.
  if (first < next_block_ || first > kLastBlock) throw std::invalid_argument("kernelsim: cannot skip back or past the end");
  const std::string stand_in = "kernel block " + std::to_string(first - 1);
  // The next sealed block chains to the SHA-256 of the text naming block first-1, and the blocks
  // in between are never written.
  const Digest digest = sha256(Bytes(stand_in.begin(), stand_in.end()));
  prev_hash_.assign(digest.begin(), digest.end());
  next_block_ = first;
  write_unsealed();
  save_state();
}

// Splits on newlines and keeps a final line that has no newline; a missing or empty log gives no
// lines.
std::vector<std::string> KernelSim::free_log() {
  std::vector<std::string> lines;
  const std::optional<Bytes> bytes = read_file_if_exists(kFreeLog);
  if (!bytes) return lines;
  std::string line;
  for (uint8_t c : *bytes) {
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace kernelsim
