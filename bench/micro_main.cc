// Micro benchmarks of the cache's inner steps, on a realistic kernel block
// from the simulated kernel. Runs inside the namespace sandbox.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "imacache/kernel.h"
#include "imacache/oper.h"
#include "measure.h"
#include "node.h"
#include "store/block_format.h"
#include "store/digest_pair.h"
#include "tolva/chunk_codec.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"
#include "tolva_ima.pb-c.h"

namespace imabench {
namespace {

// Written once by prepare and read by the file-based digest benchmarks.
constexpr const char *kBlockPath = "/harddisk:/digest-micro";

Bytes g_kernel_block;  // one signed kernel block file, as the kernel wrote it
Bytes g_full_block;    // a full cache block's bytes, also written to kBlockPath

// The chunk borrows the buffer without copying, so kernel_block must outlive it. Only start_event
// and block_data are set.
IMACacheChunk chunk_of(Bytes &kernel_block) {
  IMACacheChunk chunk{};
  chunk.start_event = 1;
  chunk.block_data.len = kernel_block.size();
  chunk.block_data.data = kernel_block.data();
  return chunk;
}

void BM_BlockDigest(benchmark::State &state) {
  uint8_t digest[32];
  for (auto _ : state) {
    // Needs prepare to have written the full block to kBlockPath.
    if (imacache::calculate_cache_block_hash(kBlockPath, imacache::CACHE_BLOCK_FILE_SIZE, digest) != 1) {
      state.SkipWithError("digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  // The bytes counted leave out the first 32, the same span the in-memory floor digests.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (imacache::CACHE_BLOCK_FILE_SIZE - 32));
}
BENCHMARK(BM_BlockDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256InMemory(benchmark::State &state) {
  uint8_t digest[32];
  // The same bytes as the file digest, from offset 32 to the block's end, so the throughput
  // figures compare directly.
  const std::span<const uint8_t> bytes = std::span<const uint8_t>(g_full_block).subspan(32);
  for (auto _ : state) {
    sha256(bytes, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// An append's two digests over one reading of the used part (the check,
// and the block as the append leaves it), at the middle of a block of
// compact kernel blocks (5 MB used) and at its end (10 MB); beside it, one
// SHA-256 pass over the same bytes in memory, the append's floor.
void BM_AppendDigestPair(benchmark::State &state) {
  // Range 5 gives 5 << 20 = 5,242,880 used bytes, the middle case. Range 10 gives the end.
  const auto used = static_cast<uint32_t>(state.range(0) << 20);
  const std::array<uint8_t, imacache::kDigestedHeaderSize> head{};
  const std::span<const uint8_t> record = std::span<const uint8_t>(g_kernel_block);
  uint8_t digest[32];
  for (auto _ : state) {
    std::optional<imacache::BlockDigest> next;
    // A missing next digest also counts as a failure, since the pair is what is being timed.
    if (imacache::calculate_block_hash_and_next(kBlockPath, used, digest, head, record, next) != 1 || !next) {
      state.SkipWithError("digests failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * used);
}
BENCHMARK(BM_AppendDigestPair)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256Prefix(benchmark::State &state) {
  const auto used = static_cast<size_t>(state.range(0) << 20);
  uint8_t digest[32];
  for (auto _ : state) {
    // Covers offset 32 up to used plus one kernel block, the used part as the append leaves it.
    // With range 5 and a 2,000-byte kernel block, that spans 5,244,848 bytes.
    sha256(std::span<const uint8_t>(g_full_block).subspan(32, used - 32 + g_kernel_block.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(used));
}
BENCHMARK(BM_Sha256Prefix)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkEncode(benchmark::State &state) {
  const IMACacheChunk chunk = chunk_of(g_kernel_block);
  // A first call with no buffer gives the encoded size, so the loop times encoding alone into a
  // buffer of that size.
  Bytes out(static_cast<size_t>(tidl_IMACacheChunk_encode_ext(&chunk, nullptr, 0, nullptr, nullptr, 0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tidl_IMACacheChunk_encode_ext(&chunk, out.data(), out.size(), nullptr, nullptr, 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ChunkEncode)->Unit(benchmark::kMicrosecond);

void BM_ChunkDecode(benchmark::State &state) {
  const IMACacheChunk chunk = chunk_of(g_kernel_block);
  Bytes encoded(static_cast<size_t>(tidl_IMACacheChunk_encode_ext(&chunk, nullptr, 0, nullptr, nullptr, 0)));
  // Encoding happens once before the loop. Each iteration decodes and frees, so allocation and
  // release are part of the figure.
  tidl_IMACacheChunk_encode_ext(&chunk, encoded.data(), encoded.size(), nullptr, nullptr, 0);
  for (auto _ : state) {
    IMACacheChunk record{};
    if (tidl_IMACacheChunk_decode_ext(&record, encoded.data(), encoded.size(), nullptr, nullptr, 0) != TIDL_OK) {
      state.SkipWithError("decode failed");
    }
    tidl_IMACacheChunk_free_ext(&record, nullptr, 0, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_ChunkDecode)->Unit(benchmark::kMicrosecond);

void BM_KernelBlockUnpackRepack(benchmark::State &state) {
  Bytes packed(g_kernel_block.size());
  for (auto _ : state) {
    TolvaIma__ImaSignedBlock *block =
        tolva_ima__ima_signed_block__unpack(nullptr, g_kernel_block.size(), g_kernel_block.data());
    if (block == nullptr) state.SkipWithError("unpack failed");
    // Each repack of the same input has the same size, so after the first pass the resize leaves
    // the buffer in place.
    packed.resize(tolva_ima__ima_signed_block__get_packed_size(block));
    benchmark::DoNotOptimize(tolva_ima__ima_signed_block__pack(block, packed.data()));
    tolva_ima__ima_signed_block__free_unpacked(block, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_kernel_block.size()));
}
BENCHMARK(BM_KernelBlockUnpackRepack)->Unit(benchmark::kMicrosecond);

void BM_VerifySignature(benchmark::State &state) {
  // Login and logout stay outside the loop, so only verify_block_signature is timed.
  qom_login login{};
  if (attestation_agent_qomc_app_login_internal(&login) != 0) {
    state.SkipWithError("chip login failed");
    return;
  }
  IMACacheChunk chunk = chunk_of(g_kernel_block);
  for (auto _ : state) {
    if (verify_block_signature(&chunk, &login) != 1) state.SkipWithError("signature not verified");
  }
  attestation_agent_qomc_app_logout(&login);
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMicrosecond);

// The kernel block's signature and the digest it covers (the packed inner block's).
struct SignedDigest {
  // Filled by sha256 over the repacked inner block.
  uint8_t digest[32];
  Bytes sign;
};

SignedDigest signed_digest_of(const Bytes &kernel_block) {
  TolvaIma__ImaSignedBlock *block = tolva_ima__ima_signed_block__unpack(nullptr, kernel_block.size(), kernel_block.data());
  if (block == nullptr || block->block == nullptr) throw std::runtime_error("kernel block does not unpack");
  Bytes inner(tolva_ima__ima_block__get_packed_size(block->block));
  tolva_ima__ima_block__pack(block->block, inner.data());
  SignedDigest out;
  sha256(inner, out.digest);
  // The signature is copied out because its bytes belong to the unpacked message, which is freed
  // next.
  out.sign.assign(block->sign.data, block->sign.data + block->sign.len);
  tolva_ima__ima_signed_block__free_unpacked(block, nullptr);
  return out;
}

// The chip's verification through a login, as verify_block_signature asks it.
void BM_ChipVerifyDigest(benchmark::State &state) {
  qom_login login{};
  if (attestation_agent_qomc_app_login_internal(&login) != 0) {
    state.SkipWithError("chip login failed");
    return;
  }
  // Unpacking, repacking and hashing happen once here, so the loop times the chip call alone.
  const SignedDigest s = signed_digest_of(g_kernel_block);
  for (auto _ : state) {
    if (qomc_verify_digest(login.app, 0, "TUW_PEYRNOV", QOM_SCHEME_ECDSA_P256_SHA256, s.digest, 32, s.sign.data(),
                           static_cast<uint32_t>(s.sign.size())) != QOM_STATUS_OK) {
      state.SkipWithError("signature not verified");
    }
  }
  attestation_agent_qomc_app_logout(&login);
}
BENCHMARK(BM_ChipVerifyDigest)->Unit(benchmark::kMicrosecond);

// Its floor: one ECDSA P-256 verification with a key parsed beforehand.
void BM_EcdsaP256Verify(benchmark::State &state) {
  // The public key is read and parsed once from the simulator's key directory. A missing or
  // unparsable key skips the benchmark.
  const Bytes pem = read_file(std::string(QOM_SIM_KEY_DIR) + "/TUW_PEYRNOV.pem");
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    state.SkipWithError("no chip key");
    return;
  }
  const SignedDigest s = signed_digest_of(g_kernel_block);
  for (auto _ : state) {
    // A fresh context per iteration, freed each time, keeps context setup in the timed work while
    // PEM parsing stays out of it.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1 || EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
        EVP_PKEY_verify(ctx, s.sign.data(), s.sign.size(), s.digest, 32) != 1) {
      state.SkipWithError("signature not verified");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_EcdsaP256Verify)->Unit(benchmark::kMicrosecond);

// The statistics an append publishes after it counted its chunk: the
// cache's items, then the block's.
void BM_AppendStatistics(benchmark::State &state) {
  // A fixed timestamp string keeps time formatting out of the timed work.
  const char *when = "Thu Nov 14 22:13:20 2023\n";
  uint32_t events = 0;
  for (auto _ : state) {
    events += 1000;
    if (update_cache_oper_data(events, 0, 3, 3 * 65100480ull, when) != 0 ||
        update_block_oper_data(events % 100000 + 1000, 0, 300001, 3, when) != 0) {
      state.SkipWithError("statistics not published");
    }
  }
}
BENCHMARK(BM_AppendStatistics)->Unit(benchmark::kMicrosecond);

void prepare() {
  prepare_node();
  start_diagnostics();
  kernelsim::KernelSim kernel = boot_kernel();
  kernel.publish(1);
  // The kernel's block 1 file, read whole, is the sample record for every benchmark.
  g_kernel_block = read_file(kernel.block_path(1));
  g_full_block.resize(imacache::CACHE_BLOCK_FILE_SIZE);
  // Tiles copies of the kernel block across the full block size and cuts the last copy short. A
  // 1000-byte block in a 2500-byte buffer is copied as 1000, 1000 and 500 bytes.
  for (size_t at = 0; at < g_full_block.size(); at += g_kernel_block.size()) {
    std::memcpy(g_full_block.data() + at, g_kernel_block.data(),
                std::min(g_kernel_block.size(), g_full_block.size() - at));
  }
  // The same bytes go to kBlockPath, so the file and in-memory benchmarks digest identical data.
  const int fd = open(kBlockPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, g_full_block.data(), g_full_block.size()) != static_cast<ssize_t>(g_full_block.size())) {
    throw std::runtime_error("cannot write the block file");
  }
  close(fd);
}

}  // namespace
}  // namespace imabench

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows. Anything left over is reported and ends the run with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    // Preparation must run before any benchmark, because they all read the globals and the block
    // file it sets up.
    imabench::prepare();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "imabench_micro: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
