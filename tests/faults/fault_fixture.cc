/*
 * Reads the cache under test through the reader and reports what came back. read_at and
 * served_chunks keep their cursor and decoded record in an OpenRead, whose destructor frees the
 * record and calls at_ima_cache_read_done on whatever path the method leaves by. chunk_number
 * turns each decoded record into its kernel block, or -1. served folds the chunk list into runs,
 * locks_free reads the semaphores the meta block names, and messages returns the syslog lines
 * captured since mark_messages.
 */
#include "fault_fixture.h"

#include <sys/sem.h>

#include <ostream>

#include "cache/cache_lock.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "reader/event_reader.h"
#include "reader/lookup.h"

namespace faulttest {
namespace {

// A cursor and record as the agent holds them, released on every path.
struct OpenRead {
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  IMACacheChunk record{};
  // Frees the record's decoded contents and resets it, so the next record can be decoded into the
  // same struct.
  void release_record() {
    tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
    record = IMACacheChunk{};
  }
  ~OpenRead() {
    release_record();
    at_ima_cache_read_done(&block, &offset, &fd);
  }
};

}  // namespace

std::ostream &operator<<(std::ostream &out, const ReadBack &read) {
  return out << "{result " << read.result << ", chunk " << read.chunk << "}";
}

FaultFixture::FaultFixture(bool sign) {
  // Without signing, login_ stays value-initialized, yet the destructor calls logout on it all the
  // same.
  cache_.emplace(sign);
  if (sign) {
    imatest::install_chip_credentials();
    EXPECT_EQ(attestation_agent_qomc_app_login_internal(&login_), 0u);
  }
}

FaultFixture::~FaultFixture() { attestation_agent_qomc_app_logout(&login_); }

ReadBack FaultFixture::read_at(uint64_t event) {
  OpenRead read;
  ReadBack out;
  out.result = at_ima_cache_read_start(event, &read.record, &read.block, &read.offset, &read.fd, &login_);
  // Only a result of 1 is decoded into a chunk number; any other result leaves chunk at -1.
  if (out.result == 1) out.chunk = chunk_number(read.record);
  return out;
}

std::vector<int32_t> FaultFixture::served_chunks() {
  check_signing_enable();
  std::vector<int32_t> out;
  OpenRead read;
  if (at_ima_cache_find_block(1, &read.block, &read.offset, &read.fd) != 1) return out;
  // Steps on after a record that fails, as the agent may; a cursor that
  // fails three times running goes no further.
  int failures = 0;
  // E.g. results 1, 2, 2, 2 give [n, -1, -1, -1] and then stop; a 1 between failures resets the
  // count.
  for (int steps = 0; steps < 20100 && failures < 3; ++steps) {
    if (steps > 0 && imacache::at_ima_cache_find_next_block(&read.block, &read.offset, &read.fd) != 1) break;
    const int got = imacache::read_events(read.offset, read.fd, &read.record, &login_);
    if (got == 0) break;
    out.push_back(got == 1 ? chunk_number(read.record) : -1);
    failures = got == 1 ? 0 : failures + 1;
    read.release_record();
  }
  return out;
}

std::string FaultFixture::served() {
  const std::vector<int32_t> list = served_chunks();
  std::string out;
  for (size_t i = 0; i < list.size();) {
    size_t j = i;
    while (list[i] > 0 && j + 1 < list.size() && list[j + 1] == list[j] + 1) ++j;
    if (!out.empty()) out += ' ';
    out += std::to_string(list[i]);
    if (j > i) out += '-' + std::to_string(list[j]);
    i = j + 1;
  }
  return out;
}

bool FaultFixture::locks_free() {
  // The set the meta block names: a start-up may have made it again.
  const int set = static_cast<int>(meta().sem_id);
  for (int n = 0; n < 4; ++n) {
    // semctl returns -1 on error, so a set it cannot read counts as not free; GETNCNT and GETZCNT
    // count the processes waiting on each semaphore.
    if (semctl(set, n, GETVAL) != 0 || semctl(set, n, GETNCNT) != 0 || semctl(set, n, GETZCNT) != 0) return false;
  }
  return true;
}

uint64_t FaultFixture::last_recorded_event() { return cache_->last_recorded_event(); }

std::vector<std::string> FaultFixture::messages() {
  syslog_.settle();
  std::vector<std::string> out;
  const std::vector<std::string> all = syslog_.messages();
  for (size_t i = marked_; i < all.size(); ++i) {
    const std::string &m = all[i];
    const size_t at = m.find("MGBL-");
    out.push_back(at == std::string::npos ? m : m.substr(at));
  }
  return out;
}

void FaultFixture::mark_messages() {
  syslog_.settle();
  marked_ = syslog_.messages().size();
}

size_t traced(const std::string &text) { return imatest::trace_matching(text).size(); }

int32_t chunk_number(const IMACacheChunk &chunk) {
  const imatest::ChunkContent c = imatest::content_of(chunk);
  if (c.records != 1000 || c.block_number < 1) return -1;
  // E.g. block 3 must start at sequence number 2001, and the chunk's start_event must be 2001 too.
  if (c.first_seqno != 1000u * static_cast<uint32_t>(c.block_number - 1) + 1) return -1;
  if (chunk.start_event != static_cast<int64_t>(c.first_seqno)) return -1;
  return c.block_number;
}

}  // namespace faulttest
