/*
 * Holds the bodies of the worker processes: readers follow the cache chunk by chunk, drainers run
 * drain jobs, a monitor samples the meta block, a lock holder sits on the meta write lock, and the
 * final check reads everything back. Each calls start_library first and beat() before each library
 * call, so the watchdog can name where a process is. Chunk n holds events (n - 1) * 1000 + 1 to n
 * * 1000, and check_chunk enforces this against the expected chunk number. Progress goes into the
 * board's atomic totals, and a failure returns through fail() with a distinct code for each check.
 */
#include "stress_workers.h"

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "kernel/drain_job.h"
#include "reader/lookup.h"
#include "store/block_format.h"
#include "store/validation.h"
#include "support/cache/test_cache.h"

namespace imastress {
namespace {

using Rng = std::mt19937_64;

constexpr uint32_t kEventsPerChunk = 1000;

struct MetaView {
  uint64_t last_event = 0;
  uint64_t cache_size = 0;
  uint8_t write_block = 0;
  uint8_t deleted = 0;
};

// Taken under the meta read lock, so the four fields come from one state of the block.
MetaView view_meta() {
  const imacache::MetaReadGuard hold;
  const ima_cache_meta &m = *imacache::g_meta;
  return {m.last_recorded_event, m.cache_size, m.cur_write_block, m.deleted_block_count};
}

// Sleeps a uniformly chosen whole number of milliseconds from low to high inclusive.
void pause_ms(Rng &rng, int low, int high) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(rng)));
}

bool should_go_on(const Board &board, int64_t until_ns) {
  return !board.stop.load() && monotonic_ns() < until_ns;
}

int start_library() {
  // The beat is set before the call, so a hang inside init is reported as that call.
  beat("at_ima_cache_lib_init");
  if (at_ima_cache_lib_init() != 1 || imacache::g_meta == nullptr) return fail(10, "at_ima_cache_lib_init failed");
  return 0;
}

// A decoded record, released before reuse and at the end.
struct Record {
  IMACacheChunk chunk{};
  ~Record() { reset(); }
  // Frees what the previous decode allocated before handing the struct out again.
  IMACacheChunk *fresh() {
    reset();
    return &chunk;
  }
  void reset() {
    tidl_IMACacheChunk_free_ext(&chunk, free, 0, nullptr);
    // Zeroed after freeing, so the next reset() and the destructor start from an empty struct.
    chunk = IMACacheChunk{};
  }
};

struct Cursor {
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  bool open = false;
  ~Cursor() { done(); }
  // Ends an open read and clears open.
  void done() {
    if (fd > 0 || open) at_ima_cache_read_done(&block, &offset, &fd);
    open = false;
  }
};

// 0 when the record is chunk `expected`, whole and in order.
int check_chunk(const IMACacheChunk &chunk, uint32_t expected, uint32_t started_at) {
  const imatest::ChunkContent c = imatest::content_of(chunk);
  // Chunk 2 where 3 was expected is reported as repeated; chunk 4 means chunk 3 was lost.
  if (c.block_number != static_cast<int32_t>(expected)) {
    return fail(20, "reader started at chunk %u expected chunk %u, got chunk %d (%s)", started_at, expected,
                c.block_number, c.block_number < static_cast<int32_t>(expected) ? "repeated" : "lost in between");
  }
  // Chunk 3 must hold 1000 records starting at seqno 2001; content_of reports 0 records when the
  // seqnos are not consecutive.
  if (c.records != kEventsPerChunk || c.first_seqno != (expected - 1) * kEventsPerChunk + 1) {
    return fail(21, "chunk %u: %zu records from seqno %u", expected, c.records, c.first_seqno);
  }
  if (chunk.start_event != static_cast<int64_t>((expected - 1) * kEventsPerChunk + 1)) {
    return fail(22, "chunk %u recorded with start event %ld", expected, static_cast<long>(chunk.start_event));
  }
  return 0;
}

}  // namespace

int run_reader(Board &board, const WorkerPlan &plan) {
  if (const int r = start_library(); r != 0) return r;
  Rng rng(plan.seed);
  const int64_t until = monotonic_ns() + plan.lifetime_ns;
  // From the first chunk, the last cached one or anywhere between.
  const uint64_t cached = view_meta().last_event / kEventsPerChunk;
  // A last event of 5000 gives cached 5 and a start chosen from 1..6, where 6 is the chunk not
  // written yet.
  const uint32_t started_at = static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(1, cached + 1)(rng));
  uint32_t expected = started_at;
  qom_login login{};
  Record record;
  Cursor cursor;
  while (should_go_on(board, until)) {
    int r = 0;
    // Once a start call was made, reads go on with read_next from the saved position until an
    // error closes the cursor.
    if (cursor.open) {
      beat("at_ima_cache_read_next");
      r = at_ima_cache_read_next(record.fresh(), &cursor.block, &cursor.offset, &cursor.fd, &login);
    } else {
      beat("at_ima_cache_read_start");
      r = at_ima_cache_read_start(uint64_t{expected - 1} * kEventsPerChunk + 1, record.fresh(), &cursor.block,
                                  &cursor.offset, &cursor.fd, &login);
      // Set whatever the start returned; a failed start is closed again below by cursor.done().
      cursor.open = true;
    }
    beat("reader: checking");
    if (r == 1) {
      if (record.chunk.block_data.len == 0) continue;  // the start met its record not written yet
      if (const int bad = check_chunk(record.chunk, expected, started_at); bad != 0) return bad;
      ++expected;
      board.totals.chunks_read.fetch_add(1);
    } else if (r == 0) {
      // Nothing new yet, so the reader waits and asks again from the same position.
      pause_ms(rng, 1, 5);
    } else {
      board.totals.read_restarts.fetch_add(1);
      // Any other result closes the cursor, so the next pass starts again at expected without
      // skipping a chunk.
      cursor.done();
      pause_ms(rng, 1, 5);
    }
  }
  // Names the read_done that the Cursor destructor makes on return.
  beat("at_ima_cache_read_done");
  return 0;
}

int run_drainer(Board &board, const WorkerPlan &plan) {
  if (const int r = start_library(); r != 0) return r;
  Rng rng(plan.seed);
  const int64_t until = monotonic_ns() + plan.lifetime_ns;
  while (should_go_on(board, until)) {
    beat("ima_cache_read_job");
    const uint32_t result = ima_cache_read_job(1);
    const imacache::DrainOutcome outcome = imacache::last_drain_outcome();
    // A busy lock counts as contention, not as a run, and is not a failure.
    if (outcome == imacache::DrainOutcome::busy) {
      board.totals.lock_contentions.fetch_add(1);
    } else {
      board.totals.drain_runs.fetch_add(1);
    }
    // Either a nonzero result or a failed outcome ends the process with code 30.
    if (result != 0 || outcome == imacache::DrainOutcome::failed) {
      return fail(30, "drain run failed: result %u", result);
    }
    beat("drainer: between runs");
    pause_ms(rng, 2, 20);
  }
  return 0;
}

int run_monitor(Board &board, const WorkerPlan &plan) {
  if (const int r = start_library(); r != 0) return r;
  Rng rng(plan.seed);
  const int64_t until = monotonic_ns() + plan.lifetime_ns;
  MetaView before = view_meta();
  // A close replaces a block's reserved size with its real one, after it
  // moved the write position: one fall of cache_size per block passed.
  uint64_t falls_allowed = 0;
  while (should_go_on(board, until)) {
    beat("monitor: sampling");
    const MetaView now = view_meta();
    board.totals.meta_samples.fetch_add(1);
    // Each sample is compared with the previous one: the last event and the write block may only
    // rise, and the deleted list must stay empty.
    if (now.last_event < before.last_event) {
      return fail(40, "last_recorded_event went down from %lu to %lu", before.last_event, now.last_event);
    }
    if (now.write_block < before.write_block) {
      return fail(41, "cur_write_block went down from %u to %u", before.write_block, now.write_block);
    }
    if (now.deleted != 0) return fail(42, "%u blocks on the deleted list", now.deleted);
    // Each step of the write block allows one later fall of cache_size.
    falls_allowed += now.write_block - before.write_block;
    board.totals.block_closes_seen.fetch_add(now.write_block - before.write_block);
    if (now.cache_size < before.cache_size) {
      // A fall passes only while a block close is still unused and the fall is smaller than a
      // whole block file. For example, write block 2 to 3 allows one fall, and a second fall
      // before the next close gives code 43.
      if (falls_allowed == 0 || before.cache_size - now.cache_size >= imacache::CACHE_BLOCK_FILE_SIZE) {
        return fail(43, "cache_size went down from %lu to %lu (write block %u)", before.cache_size, now.cache_size,
                    now.write_block);
      }
      --falls_allowed;
    }
    before = now;
    pause_ms(rng, 1, 3);
  }
  return 0;
}

int run_lock_holder(Board &board) {
  if (const int r = start_library(); r != 0) return r;
  const imacache::MetaWriteGuard hold;
  // Waits for stop regardless of any lifetime, so every process that needs the meta lock waits
  // behind this one.
  while (!board.stop.load()) {
    beat("lock holder: keeping the meta write lock");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

int run_final_check(Board &board) {
  (void)board;
  if (const int r = start_library(); r != 0) return r;
  // Taken before reading back: 100000 events make last_chunk 100, so the read must end after chunk
  // 100, with expected at 101.
  const uint64_t last_chunk = view_meta().last_event / kEventsPerChunk;
  Record record;
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  uint32_t expected = 1;
  beat("final: at_ima_chunk_read_start");
  int r = imacache::at_ima_chunk_read_start(record.fresh(), &block, &offset, &fd);
  // Reads from chunk 1 for as long as the calls return 1, and each chunk must be the next in
  // order.
  while (r == 1) {
    if (const int bad = check_chunk(record.chunk, expected, 1); bad != 0) return bad;
    ++expected;
    beat("final: at_ima_chunk_read_next");
    r = imacache::at_ima_chunk_read_next(record.fresh(), &block, &offset, &fd);
  }
  at_ima_cache_read_done(&block, &offset, &fd);
  // The read must end with 0, not an error, and must cover exactly the recorded chunks.
  if (r != 0 || expected != last_chunk + 1) {
    return fail(50, "the cache read back holds chunks 1 to %u (read ended with %d), %lu recorded", expected - 1, r,
                last_chunk);
  }
  beat("final: validate_all_chunks");
  // Runs only once the read-back has passed.
  if (imacache::validate_all_chunks() != 0) return fail(51, "validate_all_chunks failed");
  return 0;
}

}  // namespace imastress
