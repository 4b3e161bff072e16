// imacache read: the agent's reading path (start, next, done: draining first
// and verifying each chunk when the kernel signs), printing the events.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "chunk_events.h"
#include "cli.h"
#include "commands.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache read --from EVENT [--count N] [--help]\n"
    "\n"
    "Reads events back as the attestation agent does: drains new kernel blocks,\n"
    "finds the chunk holding EVENT, verifies each chunk's kernel signature when\n"
    "the kernel signs, and goes on chunk by chunk. Prints the events from EVENT\n"
    "to the end of its chunk, or N events (crossing chunks) with --count, as\n"
    "  EVENT PCR template-hash template-name sha256:file-hash file-name\n"
    "after a '# chunk' line for each chunk, which ends with what verifying it\n"
    "gave: verified, signing off, verification failed or could not be verified.\n"
    "Failed verifications also go to the syslog and the debug trace, as for the\n"
    "agent.\n"
    "\n"
    "exit status: 0 read; 1 EVENT is not in the cache or a chunk would not read;\n"
    "2 the library would not start; 64 bad usage; 65 damaged meta block;\n"
    "69 no cache on this node; 77 permission denied\n";

// The agent's login, released on every path out.
struct Login {
  qom_login login{};
  bool logged_in = false;
  // Logs in only when the kernel signs. If the login fails, it is reported and reading still goes
  // on without it.
  Login() {
    check_signing_enable();
    if (signing_enabled == 0) return;
    logged_in = attestation_agent_qomc_app_login_internal(&login) == 0;
    if (!logged_in) std::fputs("imacache: security chip login failed: chunks cannot be verified\n", stderr);
  }
  // logout is called in every case, even when no login was attempted or it failed.
  ~Login() { attestation_agent_qomc_app_logout(&login); }
  Login(const Login &) = delete;
  Login &operator=(const Login &) = delete;
};

// A read opened by read_start, closed by read_done on every path out.
struct Read {
  // record, block, offset and fd are the read position the library hands back from read_start and
  // moves on with each read_next.
  IMACacheChunk record{};
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  // Frees the chunk's data and resets the record to empty, so the next read_next starts from a
  // blank record.
  void release_record() {
    tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
    record = IMACacheChunk{};
  }
  // The record is freed before read_done releases the read.
  ~Read() {
    release_record();
    at_ima_cache_read_done(&block, &offset, &fd);
  }
};

// What at_ima_cache_read_verification says of the chunk just handed back.
const char *verification_text(int32_t outcome) {
  // Any other outcome, 0 included, is taken to mean the chunk was not checked. When signing is
  // off, that is shown as "signing off".
  switch (outcome) {
    case 1:
      return "verified";
    case -1:
      return "verification failed";
    case -2:
      return "could not be verified";
    default:
      return signing_enabled != 0 ? "not checked" : "signing off";
  }
}

}  // namespace

int run_read(int argc, char **argv) {
  // Only --from and --count are accepted.
  const Args args = parse_args(argc, argv, 2, kFrom | kCount);
  if (args.help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  if (!args.from) throw UsageError("--from EVENT is required");
  const uint64_t from = *args.from;
  const Diagnostics diagnostics;
  if (const int status = open_cache(); status != kOk) return status;

  // Login is declared before Read, so Read is destroyed first and read_done runs before logout.
  Login login;
  Read read;
  // A start also counts as failed if the chunk it returns begins after EVENT or below 1, because
  // then EVENT is not in it.
  if (at_ima_cache_read_start(from, &read.record, &read.block, &read.offset, &read.fd, &login.login) != 1 ||
      read.record.start_event < 1 || static_cast<uint64_t>(read.record.start_event) > from) {
    std::fprintf(stderr, "imacache: event %" PRIu64 " is not in the cache\n", from);
    return kFailed;
  }
  // Without --count: the rest of the chunk holding EVENT.
  const uint64_t chunk_end = static_cast<uint64_t>(read.record.start_event) + IMA_CACHE_EVENTS_PER_CHUNK;
  // chunk_end is exclusive. Were a chunk 4 events, --from 6 would find the chunk starting at 5, so
  // chunk_end is 9 and events 6 to 8 print. --count can cross into further chunks.
  uint64_t left = args.count.value_or(chunk_end - from);
  while (left > 0) {
    // The chunk number is 1-based from the start event. The verification is asked for right after
    // start or next, so it describes the chunk just handed back.
    std::printf("# chunk %" PRId64 " (events %" PRId64 "-%" PRId64 ") in ima-cache-%u, %s\n",
                (read.record.start_event - 1) / IMA_CACHE_EVENTS_PER_CHUNK + 1, read.record.start_event,
                read.record.start_event + IMA_CACHE_EVENTS_PER_CHUNK - 1, unsigned{read.block},
                verification_text(at_ima_cache_read_verification()));
    const bool unpacked = for_each_event(read.record, [&](uint64_t event, const TolvaIma__ImaRecord &record) {
      // Events before EVENT are skipped, which matters only in the first chunk. Once the count is
      // used up, the rest of the chunk prints nothing.
      if (event < from || left == 0) return;
      std::printf("%" PRIu64 " %s\n", event, ima_ascii_line(record).c_str());
      --left;
    });
    if (!unpacked) {
      std::fprintf(stderr, "imacache: the chunk at event %" PRId64 " does not hold a kernel block\n",
                   read.record.start_event);
      return kFailed;
    }
    // On this exit the last record is freed by Read's destructor.
    if (left == 0) break;
    // The chunk just printed is freed before read_next fills the record again.
    read.release_record();
    const int next = at_ima_cache_read_next(&read.record, &read.block, &read.offset, &read.fd, &login.login);
    // The end of the cache still exits with kOk, even when fewer than --count events were printed.
    if (next == 0) break;  // the end of the cache, even after draining
    if (next != 1) {
      std::fputs("imacache: the next chunk would not read\n", stderr);
      return kFailed;
    }
  }
  return kOk;
}

}  // namespace imacli
