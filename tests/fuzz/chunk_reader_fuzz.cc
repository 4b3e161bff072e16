// The chunk record readers over a fuzzed cache block file (header
// included): read_chunk and read_events (signing on, with a real chip
// login) walk its records from the first on, as a cursor does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "fuzz_env.h"
#include "imacache/kernel.h"
#include "reader/event_reader.h"
#include "reader/record_io.h"
#include "reader/lookup.h"
#include "store/block_format.h"

namespace {

constexpr int kMostRecords = 64;

std::optional<imafuzz::FuzzCache> g_cache;
qom_login g_login{};

struct Record {
  IMACacheChunk chunk{};
  ~Record() { tidl_IMACacheChunk_free_ext(&chunk, nullptr, 0, nullptr); }
};

struct Descriptor {
  int fd;
  ~Descriptor() { close(fd); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  imafuzz::require_sandbox();
  g_cache.emplace(true);
  imafuzz::install_chip_credentials();
  if (attestation_agent_qomc_app_login_internal(&g_login) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_cache->reset();
  signing_enabled = 1;
  const std::string path = g_cache->block_path(0);
  imafuzz::write_bytes(path, {data, size});
  const Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 1) std::abort();

  uint32_t offset = imacache::BLOCK_HEADER_SIZE;
  for (int n = 0; n < kMostRecords; ++n) {
    Record chunk;
    const int read = imacache::read_chunk(offset, file.fd, &chunk.chunk);
    const off_t next = lseek(file.fd, 0, SEEK_CUR);
    Record events;
    const int verified = imacache::read_events(offset, file.fd, &events.chunk, &g_login);
    // The agent's reader reads nothing at or past used_size (a record may be
    // half written there); within the used part both agree.
    if (imacache::at_or_past_used_size(file.fd, offset)) {
      if (verified != 0) {
        std::fprintf(stderr, "read_events read at offset %u, past used_size\n", offset);
        std::abort();
      }
      break;
    }
    if (read != verified) {
      std::fprintf(stderr, "readers disagree at offset %u: read_chunk %d, read_events %d\n", offset, read, verified);
      std::abort();
    }
    if (read != 1) break;
    if (next <= static_cast<off_t>(offset) || next > static_cast<off_t>(size)) {
      std::fprintf(stderr, "record at offset %u leaves the cursor at %lld\n", offset, static_cast<long long>(next));
      std::abort();
    }
    offset = static_cast<uint32_t>(next);
  }
  return 0;
}
