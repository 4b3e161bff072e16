/*
 * Runs the checks that follow a crash scenario; each returns an empty string on success or a
 * message. Work that needs the cache library runs in a child process with a five-minute limit and
 * reports through its exit status, which failed() turns into text. read_back walks the cache from
 * event 1 and matches each chunk to the World's published kernel blocks by number, event range and
 * SHA-256. look_at_disk and chunks_now read the block files directly, so check_damage_reports can
 * hold each reported corruption against real damage. check_meta_as_rebuilt compares the meta block
 * of a plain start with one rebuilt after the meta object is removed.
 */
#include "crash_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "cache/meta_block.h"
#include "crypto.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "store/block_format.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace crash {
namespace {

// Set by trace_everything; children then open their diagnostic session with "all\n".
bool g_trace = false;

constexpr auto kLimit = std::chrono::seconds(300);
// Kernel block n holds events (n - 1) * 1000 + 1 onwards, so block 3 starts at event 2001.
constexpr uint32_t kEventsPerBlock = 1000;

std::string failed(const char *what, int status) {
  return std::string(what) + " (status " + std::to_string(status) + ")";
}

// The agent's read from event 1 on; 0 when every chunk was the published
// block, in order, and nothing more or less.
int read_back(const World &world) {
  // Trace lines about failed signature validation counted before the read; any new ones found
  // afterwards give status 25.
  const size_t unverified_before = imatest::trace_matching("sign validation failed").size();
  qom_login login{};
  if (attestation_agent_qomc_app_login_internal(&login) != 0) return 20;
  IMACacheChunk record{};
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  uint32_t expected = 1;
  int status = 0;
  // The walk stops at the first mismatch or when a read returns something other than 1. Statuses
  // 20 to 25 tell the failures apart.
  for (int r = at_ima_cache_read_start(1, &record, &block, &offset, &fd, &login); r == 1 && status == 0;
       r = at_ima_cache_read_next(&record, &block, &offset, &fd, &login)) {
    const imatest::ChunkContent content = imatest::content_of(record);
    const kernelsim::Digest digest =
        kernelsim::sha256({record.block_data.data, static_cast<size_t>(record.block_data.len)});
    // A chunk past the last published block, or one out of order, is reported here.
    if (expected > world.published() || content.block_number != static_cast<int32_t>(expected)) {
      std::fprintf(stderr, "crash: chunk of kernel block %d read where block %u was due\n", content.block_number,
                   expected);
      status = 21;
    } else if (content.records != kEventsPerBlock || content.first_seqno != (expected - 1) * kEventsPerBlock + 1) {
      std::fprintf(stderr, "crash: chunk of kernel block %u holds events %u..%u (%zu)\n", expected, content.first_seqno,
                   content.last_seqno, content.records);
      status = 22;
    } else if (digest != world.digest(expected)) {
      std::fprintf(stderr, "crash: chunk of kernel block %u differs from what the kernel published\n", expected);
      status = 23;
    }
    tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
    // Each chunk is released and the record cleared, so the next read starts from an empty record.
    // The free after the loop then releases whatever the final read left.
    record = IMACacheChunk{};
    ++expected;
  }
  tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
  at_ima_cache_read_done(&block, &offset, &fd);
  attestation_agent_qomc_app_logout(&login);
  if (status != 0) return status;
  // expected ends one past the last block matched: with 250 published, a complete read leaves it
  // at 251.
  if (expected != world.published() + 1) {
    std::fprintf(stderr, "crash: read ended after kernel block %u of %u\n", expected - 1, world.published());
    return 24;
  }
  if (imatest::trace_matching("sign validation failed").size() != unverified_before) return 25;
  return 0;
}

}  // namespace

void trace_everything() { g_trace = true; }
bool tracing() { return g_trace; }
const char *trace_flags() { return g_trace ? "all\n" : ""; }

std::string check_start_up() {
  imatest::Child agent([] {
    imatest::DiagSession diag(trace_flags());
    return at_ima_cache_init() == 1 ? 0 : 1;
  });
  const int status = agent.wait(kLimit);
  return status == 0 ? "" : failed("start-up failed", status);
}

// The child exits with the number of the run that completed the drain (1 to 3), so its status
// doubles as the run count. Codes 10, 12 and 13 fall outside that range and are reported as
// failures.
std::string check_full_drain(uint32_t published, int &runs) {
  // A run that finds the write block damaged drops it and ends; the next
  // run drains its chunks again from the kernel.
  constexpr int kRuns = 3;
  imatest::Child cron([published] {
    imatest::DiagSession diag(trace_flags());
    if (at_ima_cache_lib_init() != 1) return 10;
    uint64_t last_block = 0;
    uint64_t last_event = 0;
    for (int run = 1; run <= kRuns; ++run) {
      const uint32_t result = ima_cache_read_job(1);
      if (at_ima_cache_get_last_recorded_block(&last_block, &last_event) != 1) return 12;
      // Complete means the job returned 0 and the last recorded block and event reach the
      // kernel's: 250 blocks give event 250000.
      if (result == 0 && last_block == published && last_event == uint64_t{published} * kEventsPerBlock) return run;
    }
    std::fprintf(stderr, "crash: %d drain runs reached block %lu, event %lu; the kernel published %u\n", kRuns,
                 static_cast<unsigned long>(last_block), static_cast<unsigned long>(last_event), published);
    return 13;
  });
  const int status = cron.wait(kLimit);
  if (status >= 1 && status <= kRuns) {
    runs = status;
    return "";
  }
  return failed("drain to completion failed", status);
}

std::string check_read_back(const World &world) {
  // The child always traces everything, because read_back counts trace lines. Without global
  // tracing, the old trace file is removed first.
  if (!g_trace) std::remove(imatest::kTraceFile);
  imatest::Child agent([&world] {
    imatest::DiagSession diag("all\n");
    if (at_ima_cache_init() != 1) return 1;
    return read_back(world);
  });
  const int status = agent.wait(kLimit);
  return status == 0 ? "" : failed("read back from event 1 failed", status);
}

std::string check_locks_at_rest() {
  const std::vector<int> state = lock_state();
  if (state.empty()) return "no lock set";
  for (size_t i = 0; i < state.size(); ++i) {
    if (state[i] != 0) {
      // The state holds three fields per semaphore, so index 7 is semaphore 2, field 1. Every
      // field must be 0.
      return "lock set not at rest: semaphore " + std::to_string(i / 3) + " field " + std::to_string(i % 3) + " is " +
             std::to_string(state[i]);
    }
  }
  return "";
}

std::string check_kernel_freed(uint32_t published) {
  constexpr uint32_t kChunksPerBlock = 100;
  // published is rounded down to a multiple of 100: with 250 published, blocks 1 to 200 must be
  // gone and 201 to 250 still present.
  const uint32_t freed = published / kChunksPerBlock * kChunksPerBlock;
  for (uint32_t n = 1; n <= published; ++n) {
    const bool held = access((std::string(kernelsim::kDefaultBlockDir) + std::to_string(n)).c_str(), F_OK) == 0;
    if (held != (n > freed)) {
      return "kernel block " + std::to_string(n) + (held ? " still held" : " freed") + " with " +
             std::to_string(published) + " published";
    }
  }
  return "";
}

namespace {

std::string cache_dir_now() {
  std::error_code ec;
  // The error_code overload throws nothing, so a missing directory yields an empty string.
  for (const auto &entry : std::filesystem::directory_iterator("/harddisk:/ima", ec)) {
    if (entry.path().filename().string().starts_with("ima_cache_")) return entry.path();
  }
  return "";
}

// Each chunk of the block files now, by its kernel block number: the
// SHA-256 of the kernel block it holds.
std::map<uint32_t, kernelsim::Digest> chunks_now() {
  std::map<uint32_t, kernelsim::Digest> chunks;
  const std::string dir = cache_dir_now();
  // Up to 200 block files are read. Each file has a header followed by records of a 4-byte length
  // and an encoding. used_size is capped at the file's size, and the walk stops at a zero length
  // or one running past it.
  for (int block = 0; block < 200 && !dir.empty(); ++block) {
    const imatest::Bytes file = imatest::read_part(dir + "/ima-cache-" + std::to_string(block));
    imacache::block_header header{};
    if (file.size() < sizeof header) continue;
    std::memcpy(&header, file.data(), sizeof header);
    const size_t used = std::min<size_t>(header.used_size, file.size());
    for (size_t at = imacache::BLOCK_HEADER_SIZE; at + 4 <= used;) {
      uint32_t length = 0;
      std::memcpy(&length, file.data() + at, sizeof length);
      at += 4;
      if (length == 0 || at + length > used) break;
      IMACacheChunk chunk{};
      if (tidl_IMACacheChunk_decode_ext(&chunk, file.data() + at, length, malloc, nullptr, 0) == TIDL_OK &&
          chunk.start_event >= 1) {
        // The kernel block number comes from the start event: event 2001 gives (2000 / 1000) + 1 =
        // 3. A later chunk with the same number replaces an earlier one.
        chunks[static_cast<uint32_t>((chunk.start_event - 1) / 1000 + 1)] =
            kernelsim::sha256({chunk.block_data.data, static_cast<size_t>(chunk.block_data.len)});
      }
      // Also called after a refused decode, which leaves the zeroed record as it was, so the free
      // has nothing to release.
      tidl_IMACacheChunk_free_ext(&chunk, free, 0, nullptr);
      at += length;
    }
  }
  return chunks;
}

std::string path_named_by(const std::string &message) {
  const size_t at = message.rfind(" : ");
  // The path is whatever follows the last " : " in the message.
  return at == std::string::npos ? "" : message.substr(at + 3);
}

// The meta block a started process maps, copied out.
std::optional<imatest::Bytes> meta_seen(const char *file, bool drain_to, uint32_t published) {
  std::remove(file);
  imatest::Child process([file, drain_to, published] {
    imatest::DiagSession diag(trace_flags());
    if (at_ima_cache_init() != 1) return 1;
    // Only when drain_to is set, at most three read jobs run until the last recorded block reaches
    // published.
    for (int run = 0; drain_to && run < 3 && imacache::g_meta->last_recorded_block != published; ++run) {
      (void)ima_cache_read_job(1);
    }
    const auto *bytes = reinterpret_cast<const char *>(imacache::g_meta);
    // The meta block lives in the child, so its bytes are handed back through a file. A short or
    // missing file counts as unreadable.
    imatest::write_file(file, std::string(bytes, sizeof(ima_cache_meta)), 0600);
    return 0;
  });
  if (process.wait(kLimit) != 0) return std::nullopt;
  imatest::Bytes bytes = imatest::read_part(file);
  if (bytes.size() != sizeof(ima_cache_meta)) return std::nullopt;
  return bytes;
}

}  // namespace

DiskState look_at_disk() {
  DiskState state;
  const std::string dir = cache_dir_now();
  for (int block = 0; block < 200 && !dir.empty(); ++block) {
    const std::string path = dir + "/ima-cache-" + std::to_string(block);
    if (access(path.c_str(), F_OK) != 0) continue;
    const imatest::Bytes file = imatest::read_part(path);
    imacache::block_header header{};
    // A block file counts as damaged when it is shorter than a header, has another version, has a
    // used_size below kDigestStart or past the file's end, or has a hash over
    // kDigestStart..used_size that differs from block_hash. Missing files are skipped.
    bool sound = file.size() >= sizeof header;
    if (sound) {
      std::memcpy(&header, file.data(), sizeof header);
      sound = header.version == imacache::CACHE_BLOCK_VERSION && header.used_size >= imacache::kDigestStart &&
              header.used_size <= file.size();
    }
    if (sound) {
      const kernelsim::Digest digest =
          kernelsim::sha256({file.data() + imacache::kDigestStart, header.used_size - imacache::kDigestStart});
      sound = std::memcmp(digest.data(), header.block_hash, digest.size()) == 0;
    }
    if (!sound) state.damaged.push_back(path);
  }
  return state;
}

std::string check_damage_reports(const World &world, const DiskState &before,
                                 const std::vector<std::string> &messages) {
  const auto damaged = [&before](const std::string &path) {
    return std::find(before.damaged.begin(), before.damaged.end(), path) != before.damaged.end();
  };
  std::optional<std::map<uint32_t, kernelsim::Digest>> chunks;
  for (const std::string &m : messages) {
    // Any lost-block report fails. A corrupt-block report passes only for a path that was already
    // damaged before.
    if (m.find("IMA_DISK_LOST_BLOCK") != std::string::npos) return "a block reported lost: " + m;
    if (m.find("IMA_DISK_CORRUPT_BLOCK") != std::string::npos && !damaged(path_named_by(m))) {
      return "an intact block reported corrupt: " + m;
    }
    const size_t events = m.find("Corrupted events: ");
    if (m.find("IMA_DISK_CORRUPT_CHUNK") == std::string::npos) continue;
    // A corrupt-chunk message without an event range fails as a broken chain.
    if (events == std::string::npos) return "the chain reported broken: " + m;
    unsigned long first = 0, last = 0;
    if (std::sscanf(m.c_str() + events, "Corrupted events: %lu - %lu", &first, &last) != 2) return "unread: " + m;
    // The block files are read once, at the first chunk report, and reused for the rest.
    if (!chunks) chunks = chunks_now();
    const auto intact = [&](uint32_t n) {
      if (n > world.published()) return true;
      const auto chunk = chunks->find(n);
      return chunk != chunks->end() && chunk->second == world.digest(n);
    };
    const std::string dir = cache_dir_now();
    // Events 2001 to 4000 give kernel blocks 3 and 4. A report fails when block n and block n + 1
    // both hold what the kernel published and block file (n - 1) / 100 was not damaged before.
    // Blocks past published count as intact.
    for (auto n = static_cast<uint32_t>((first - 1) / 1000 + 1); n <= last / 1000; ++n) {
      if (intact(n) && intact(n + 1) && !damaged(dir + "/ima-cache-" + std::to_string((n - 1) / 100))) {
        return "an intact chunk reported corrupt: " + m;
      }
    }
  }
  return "";
}

std::string check_meta_as_rebuilt(uint32_t published) {
  // The live copy is taken first, because the rebuilt one needs the meta object removed. The
  // rebuilding process then drains up to published before copying.
  const std::optional<imatest::Bytes> live = meta_seen("/run/crash-meta-live", false, published);
  if (!live) return "the live meta block could not be read";
  World::remove_meta_object();
  const std::optional<imatest::Bytes> rebuilt = meta_seen("/run/crash-meta-rebuilt", true, published);
  if (!rebuilt) return "the rebuilt meta block could not be read";
  ima_cache_meta a{}, b{};
  std::memcpy(&a, live->data(), sizeof a);
  std::memcpy(&b, rebuilt->data(), sizeof b);
  if (a.cur_write_block != b.cur_write_block || a.last_recorded_block != b.last_recorded_block ||
      a.last_recorded_event != b.last_recorded_event) {
    return "write position " + std::to_string(a.cur_write_block) + "/" + std::to_string(a.last_recorded_block) +
           " live, " + std::to_string(b.cur_write_block) + "/" + std::to_string(b.last_recorded_block) + " rebuilt";
  }
  // All 200 block table entries are compared byte for byte.
  for (int i = 0; i < 200; ++i) {
    if (std::memcmp(&a.blocks[i], &b.blocks[i], sizeof a.blocks[i]) != 0) {
      return "block table entry " + std::to_string(i) + " differs from the one rebuilt (events " +
             std::to_string(a.blocks[i].event_count) + " live, " + std::to_string(b.blocks[i].event_count) + ")";
    }
  }
  // A hash is compared for each published block up to 20000, 32 bytes each.
  for (uint32_t n = 1; n <= published && n <= 20000; ++n) {
    if (std::memcmp(a.kernel_block_hash[n - 1], b.kernel_block_hash[n - 1], 32) != 0) {
      return "kernel block hash " + std::to_string(n) + " differs from the one rebuilt";
    }
  }
  if (a.cache_size != b.cache_size) {
    return "cache_size " + std::to_string(a.cache_size) + " live, " + std::to_string(b.cache_size) + " rebuilt";
  }
  return "";
}

void print_state() {
  // Flushing first keeps earlier output ahead of the shell's. The listing is followed by the last
  // 400 trace lines, with routine chunk and signature lines filtered out.
  std::fflush(stdout);
  (void)std::system(
      "ls -lR /harddisk: 2>&1 | sed 's/^/  /'; grep -Ev \"Valid Chunk|sign_length|verified signature|Block not "
      "found|Seek to|BLOCKK|hash_length|ima_block present|BLOCK |dup name|total event|oper_data|Validation done\" "
      "/var/log/tolva/attestation.trace | tail -n 400 2>/dev/null");
}

}  // namespace crash
