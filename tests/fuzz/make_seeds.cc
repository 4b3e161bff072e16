// Writes the seed inputs of every fuzz target into the directory given
// (one folder per target): valid inputs made by the codec, the kernel
// simulator and the library's own drain, plus a few edge cases. Runs inside
// the sandbox:  imasandbox --bind-rw OUT -- fuzz_make_seeds OUT
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "block_codec.h"
#include "fuzz_env.h"
#include "imacache/diag.h"
#include "imacache/kernel.h"
#include "store/block_format.h"
#include "support/kernel_blocks.h"
#include "tolva/chunk_codec.h"
#include "tolva_ima.pb-c.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string g_out;

void seed(const std::string &target, const std::string &name, const Bytes &bytes) {
  imafuzz::write_bytes(g_out + "/" + target + "/" + name, bytes);
}

Bytes text(const std::string &s) { return {s.begin(), s.end()}; }

Bytes with_flag(uint8_t flag, const Bytes &bytes) {
  Bytes out{flag};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes encoded(const IMACacheChunk &chunk) {
  const int length = tidl_IMACacheChunk_encode_ext(&chunk, nullptr, 0, nullptr, nullptr, 0);
  Bytes out(static_cast<size_t>(length));
  tidl_IMACacheChunk_encode_ext(&chunk, out.data(), out.size(), nullptr, nullptr, 0);
  return out;
}

// A small kernel block: `count` records from event `first` on, chained to `previous`.
Bytes kernel_block(int32_t number, uint32_t first, uint32_t count, const imatest::Digest &previous) {
  std::vector<TolvaIma__ImaRecord> records(count);
  std::vector<TolvaIma__ImaRecord *> pointers;
  std::vector<std::string> names;
  uint8_t file_hash[32] = {1, 2, 3};
  for (uint32_t i = 0; i < count; ++i) names.push_back("f" + std::to_string(i % 10));
  for (uint32_t i = 0; i < count; ++i) {
    tolva_ima__ima_record__init(&records[i]);
    records[i].has_seqno = 1;
    records[i].seqno = first + i;
    // Records as small as they come, but the first, keep the seeds small.
    records[i].has_pcr = i == 0;
    records[i].pcr = 10;
    records[i].file_name = i == 0 ? names[i].data() : nullptr;
    records[i].has_file_hash = i == 0;
    records[i].file_hash = {sizeof file_hash, file_hash};
    pointers.push_back(&records[i]);
  }
  TolvaIma__ImaBlock block;
  tolva_ima__ima_block__init(&block);
  block.has_block_number = 1;
  block.block_number = number;
  block.has_hash = 1;
  block.hash = {previous.size(), const_cast<uint8_t *>(previous.data())};
  block.n_records = count;
  block.records = pointers.data();
  TolvaIma__ImaSignedBlock signed_block;
  tolva_ima__ima_signed_block__init(&signed_block);
  signed_block.block = &block;
  return imatest::pack_signed(signed_block);
}

// `block` with a `sign` of the length an ECDSA signature has.
Bytes with_sign(const Bytes &block) {
  Bytes sign(71, 0x30);
  Bytes out{0x0A, static_cast<uint8_t>(sign.size())};
  out.insert(out.end(), sign.begin(), sign.end());
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds OUT\n");
    return 2;
  }
  imafuzz::require_sandbox();
  g_out = argv[1];

  // The codec: records as the append writes them.
  uint8_t data[] = {0x0a, 0x02, 0x08, 0x01};
  uint32_t dups[] = {3, 7};
  IMACacheChunk chunk{};
  seed("codec", "empty", encoded(chunk));
  chunk = {1001, 42, 2, {sizeof data, data}, 0x7, 2, dups};
  seed("codec", "full", encoded(chunk));

  seed("crontab", "every_5_minutes", text("*/5 * * * * root /usr/bin/imacache drain\n"));
  seed("crontab", "every_2_hours", text("0 */2 * * * root /usr/bin/imacache drain\n"));
  seed("crontab", "long_fields", text("  12345\t*/999999 * *\n"));

  seed("sysdb", "u32", {1, 1, 'n', '/', 'a', 0, 4, 3, 2, 1});
  seed("sysdb", "u64", {2, 1, 'n', '/', 'b', '/', 'c', 0, 1, 2, 3, 4, 5, 6, 7, 8});
  seed("sysdb", "string", {3, 1, 's', 0, 'h', 'i', 0});
  seed("sysdb", "subtree", {3, 1, 'n', '/', 0, 'x', 0});

  // Kernel block 1 (small records), chained to the simulator's block 0, drained by
  // the library: the cache block it makes seeds the readers and validation.
  const std::string flags = "all\n";
  imafuzz::write_bytes("/etc/tolva/debug/flags", text(flags));
  attest_dbg_init();
  imafuzz::FuzzCache cache(false);
  const imatest::Digest block0 = imatest::sha256(imafuzz::read_bytes(cache.kernel().block_path(0)));
  const Bytes block1 = kernel_block(1, 1, 1000, block0);
  seed("kernel_block", "block1_chained", with_flag(1, block1));
  seed("kernel_block", "block1_as_is", with_flag(0, block1));
  seed("kernel_block", "boot_block", with_flag(1, imafuzz::read_bytes(cache.kernel().block_path(0))));
  imafuzz::write_bytes(cache.kernel().block_path(1), block1);
  if (ima_cache_read_job(0) != 0) {
    std::fprintf(stderr, "the drain refused the seed blocks\n");
    std::ifstream trace("/var/log/tolva/attestation.trace");
    std::cerr << trace.rdbuf();
    return 1;
  }
  Bytes file = imafuzz::read_bytes(cache.block_path(0));
  imacache::block_header header;
  std::memcpy(&header, file.data(), sizeof header);
  file.resize(header.used_size + imacache::kRecordLengthSize);  // the zero length after the last record
  seed("chunk_reader", "one_chunk", file);
  seed("block_validation", "one_chunk", with_flag(0, file));
  seed("block_validation", "one_chunk_digest_fixed", with_flag(1, file));
  file.resize(imacache::BLOCK_HEADER_SIZE);
  seed("chunk_reader", "header_only", file);

  // The canonical-form check: blocks as the kernel writes them, and each way
  // out of that form.
  const Bytes signed_block1 = with_sign(kernel_block(1, 1, 3, block0));
  seed("canonical_form", "signed_block", signed_block1);
  seed("canonical_form", "boot_block", imafuzz::read_bytes(cache.kernel().block_path(0)));
  seed("canonical_form", "unsigned_block", imafuzz::read_bytes(cache.kernel().block_path(-1)));
  const std::pair<kernelsim::FormAlteration, const char *> alterations[] = {
      {kernelsim::FormAlteration::unknown_field, "unknown_field"},
      {kernelsim::FormAlteration::repeated_field, "repeated_field"},
      {kernelsim::FormAlteration::long_varint, "long_varint"},
      {kernelsim::FormAlteration::nul_in_string, "nul_in_string"},
      {kernelsim::FormAlteration::trailing_bytes, "trailing_bytes"},
      {kernelsim::FormAlteration::out_of_order, "out_of_order"},
  };
  for (const auto &[kind, name] : alterations) {
    seed("canonical_form", name, kernelsim::altered_form(signed_block1, kind));
  }
  std::printf("seeds written to %s\n", g_out.c_str());
  return 0;
}
