/*
 * Generates deterministic IMA measurement records: each event's record draws from its own
 * splitmix64 stream derived from the seed and the event number, so any record can be rebuilt
 * without those before it. make_record chooses a path, a file hash and, for some mixed records, an
 * IMA signature according to the shape, then computes the template hash over the fields it chose.
 * boot_aggregate_record uses a stream no uint32 event number reaches, and pseudo_random_bytes
 * shifts its stream numbers away from the record streams.
 */
#include "records.h"

#include <array>
#include <string_view>

#include "crypto.h"
#include "kernelsim.h"

namespace kernelsim {
namespace {

// splitmix64: small, fast, and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Modulo gives a value in 0 .. n-1; n must be nonzero.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  template <typename T, size_t N>
  const T &pick(const std::array<T, N> &items) {
    return items[below(N)];
  }
  void fill(uint8_t *out, size_t count) {
    // Each 64-bit draw supplies up to 8 bytes, lowest byte first; a count of 10 takes two draws
    // and keeps only the low 2 bytes of the second.
    for (size_t i = 0; i < count; i += 8) {
      const uint64_t word = next();
      for (size_t b = 0; b < 8 && i + b < count; ++b) out[i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
  }
  Bytes bytes(size_t count) {
    Bytes out(count);
    fill(out.data(), count);
    return out;
  }

 private:
  uint64_t state_;
};

Rng stream_rng(uint64_t seed, uint64_t stream) {
  Rng mix(seed);
  // The seed passes through one splitmix step and the scaled stream number is XORed in, so
  // different stream numbers of one seed start from different states.
  return Rng(mix.next() ^ (stream * 0xD1B54A32D192ED03ull));
}

constexpr std::array<std::string_view, 24> kWords = {
    "attest", "agent",  "fabric", "route",   "crypto", "linecard", "sysdb", "monitor",
    "sched",  "ipc",    "netio",  "policy",  "config", "install",  "shelf", "chassis",
    "optics", "telem",  "clock",  "watchdog", "vrf",   "bfd",      "lldp",  "snmp"};

std::string word(Rng &rng) { return std::string(rng.pick(kWords)); }

std::string version(Rng &rng) {
  return std::to_string(rng.below(4)) + "." + std::to_string(rng.below(40)) + "." + std::to_string(rng.below(10));
}

// Paths in the shapes a node measures: libraries, packaged binaries and
// libraries, helpers, modules, scripts, settings and certificates.
std::string file_name(Rng &rng) {
  // Ten equally likely cases, with 0 and 1 sharing a branch, so shared libraries make up about a
  // fifth of the paths.
  switch (rng.below(10)) {
    case 0:
    case 1:
      return "/usr/lib/x86_64-linux-gnu/lib" + word(rng) + "-" + word(rng) + ".so." + version(rng);
    case 2:
      return "/opt/tolva/packages/" + word(rng) + "-" + version(rng) + "/lib/lib" + word(rng) + "_" + word(rng) +
             ".so";
    case 3:
      return "/opt/tolva/packages/" + word(rng) + "-" + version(rng) + "/bin/" + word(rng) + "_" + word(rng) +
             "_daemon";
    case 4:
      return "/usr/libexec/tolva/" + word(rng) + "/" + word(rng) + "-" + word(rng) + "-helper";
    case 5:
      return "/usr/lib/systemd/system-generators/tolva-" + word(rng) + "-generator";
    case 6:
      return "/usr/lib/modules/6.1.0-tolva/kernel/drivers/net/ethernet/" + word(rng) + "/" + word(rng) + "_" +
             word(rng) + ".ko";
    case 7:
      return "/usr/lib/python3.11/site-packages/" + word(rng) + "/" + word(rng) + "/" + word(rng) + "_" +
             word(rng) + ".py";
    case 8:
      return "/etc/tolva/" + word(rng) + "/" + word(rng) + "/" + word(rng) + "_" + word(rng) + ".conf";
    default:
      return "/usr/share/ca-certificates/tolva/" + word(rng) + "_" + word(rng) + "_Root_CA_" +
             std::to_string(rng.below(9) + 1) + ".crt";
  }
}

// IMA signature, version 2: type 3, version 2, hash algorithm 4 (SHA-256),
// key id, big-endian signature size, signature (RSA-2048 or ECDSA P-256 DER).
Bytes ima_signature(Rng &rng) {
  // Three in four signatures are RSA with a 256-byte body; the rest have 70 to 72 bytes.
  const bool rsa = rng.below(4) != 0;
  const size_t size = rsa ? 256 : 70 + rng.below(3);
  Bytes sig = {0x03, 0x02, 0x04};
  const Bytes key_id = rng.bytes(4);
  sig.insert(sig.end(), key_id.begin(), key_id.end());
  // The size is stored big-endian in two bytes, so 256 gives 0x01 0x00; an RSA signature totals 3
  // + 4 + 2 + 256 = 265 bytes.
  sig.push_back(static_cast<uint8_t>(size >> 8));
  sig.push_back(static_cast<uint8_t>(size));
  const Bytes body = rng.bytes(size);
  sig.insert(sig.end(), body.begin(), body.end());
  return sig;
}

// Writes the low 32 bits of value, least significant byte first.
void append_le32(Bytes &out, size_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The template data as IMA hashes it: length-prefixed "sha256:\0" + digest,
// length-prefixed name with its NUL, and for ima-sig the length-prefixed
// signature.
Bytes template_hash(const Record &r) {
  Bytes data;
  constexpr std::string_view kAlgo("sha256:\0", 8);
  // The prefix length counts the algorithm text with its NUL plus the digest: 8 + 32 = 40 for a
  // SHA-256 hash, and 16 for the 8-byte hashes of the small shape.
  append_le32(data, kAlgo.size() + r.file_hash.size());
  data.insert(data.end(), kAlgo.begin(), kAlgo.end());
  data.insert(data.end(), r.file_hash.begin(), r.file_hash.end());
  // The length includes the NUL appended below, so "boot_aggregate" gives 15.
  append_le32(data, r.file_name.size() + 1);
  data.insert(data.end(), r.file_name.begin(), r.file_name.end());
  data.push_back(0);
  if (r.template_name == "ima-sig") {
    // An ima-sig record without a signature still gets a zero length field.
    const size_t size = r.file_sig ? r.file_sig->size() : 0;
    append_le32(data, size);
    if (r.file_sig) data.insert(data.end(), r.file_sig->begin(), r.file_sig->end());
  }
  const Digest digest = sha256(data);
  return Bytes(digest.begin(), digest.end());
}

}  // namespace

Record make_record(uint64_t seed, uint32_t seqno, RecordShape shape) {
  Rng rng = stream_rng(seed, seqno);
  Record r;
  r.seqno = seqno;
  r.template_name = "ima-ng";
  switch (shape) {
    case RecordShape::mixed:
    case RecordShape::ima_ng:
      r.file_name = file_name(rng);
      r.file_hash = rng.bytes(32);
      // The roll is drawn before the shape test, so an ima_ng record consumes its stream exactly
      // as its mixed counterpart does and gets the same path and file hash; only mixed records
      // turn about three in ten into ima-sig.
      if (rng.below(10) < 3 && shape == RecordShape::mixed) {
        r.template_name = "ima-sig";
        r.file_sig = ima_signature(rng);
      }
      break;
    case RecordShape::compact:
      // Words hold no '-' or digits, so the event number after the word keeps each event's name
      // distinct.
      r.file_name = "/usr/bin/" + word(rng) + "-" + std::to_string(seqno);
      r.file_hash = rng.bytes(32);
      break;
    case RecordShape::small:
      r.file_name = "/bin/" + word(rng) + std::to_string(seqno);
      // Only 8 bytes, although template_hash still labels the digest sha256.
      r.file_hash = rng.bytes(8);
      break;
  }
  r.template_hash = template_hash(r);
  return r;
}

Record boot_aggregate_record(uint64_t seed) {
  // Stream ~0 lies above every uint32 event number, so this record never shares a stream with
  // make_record.
  Rng rng = stream_rng(seed, ~0ull);
  Record r;
  r.seqno = 0;
  r.template_name = "ima-ng";
  r.file_name = "boot_aggregate";
  r.file_hash = rng.bytes(32);
  r.template_hash = template_hash(r);
  return r;
}

Bytes pseudo_random_bytes(uint64_t seed, uint64_t stream, size_t count) {
  // XOR with a fixed nonzero constant keeps stream n here from coinciding with record stream n of
  // the same seed.
  Rng rng = stream_rng(seed, stream ^ 0xA5A5A5A5A5A5A5A5ull);
  return rng.bytes(count);
}

}  // namespace kernelsim
