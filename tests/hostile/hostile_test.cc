// Objects another local user plants where the library looks, and evidence
// tampered with behind a fixed-up digest. The cache holds kernel blocks 1-5
// in block 0 (the write block), signing on. Each row: what was planted or
// changed, what the library does next (a later process's validation, a
// read, a chip login, a start-up), what that gives and raises, and the
// state it leaves. One row a line; a new kind of planted object is a new
// plant, act and state function and a row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "block_codec.h"
#include "fault_fixture.h"
#include "imacache/cache.h"
#include "imacache/diag.h"
#include "imacache/kernel.h"
#include "imacache/oper.h"
#include "imacache/reader.h"
#include "other_user.h"
#include "store/block_format.h"
#include "store/validation.h"
#include "support/cache/test_cache.h"
#include "support/sandbox.h"
#include "tolva/cerr.h"

namespace hostiletest {
namespace {

namespace fs = std::filesystem;
using faulttest::FaultFixture;
using imatest::Bytes;

const std::string kCacheDir = imatest::kTestCacheDir;
const std::string kBlock0 = kCacheDir + "/ima-cache-0";
const std::string kVictim = "/etc/tolva/victim";  // root's, where a planted link points
const std::string kPassword = "/etc/tolva/attestation/qom_credential";
const std::string kCredential = "/etc/tolva/qom/credential";
const std::string kTraceDir = "/var/log/tolva";
const std::string kLightTraceDir = "/var/log/tolva/ltrace";
const std::string kSysdbDir = "/var/lib/tolva/sysdb";
const std::string kImaDir = "/harddisk:/ima";

std::string corrupt_block(const std::string &path) {
  return "MGBL-2-IMA_DISK_CORRUPT_BLOCK: Runtime integrity measurement is corrupt. Run time integrity of the "
         "system cannot be determined : " + path;
}
std::string corrupt_events(const std::string &range) {
  return "MGBL-2-IMA_DISK_CORRUPT_CHUNK: Runtime integrity measurement is corrupt. Run time integrity of the "
         "system cannot be determined. Corrupted events: " + range;
}
const std::string kSignFailed =
    "MGBL-2-IMA_BLOCK_SIGN_VALIDATION_FAILED: Runtime integrity sign validation failed. Run time integrity of the "
    "system cannot be determined.";
const std::string kBlock0Corrupt = corrupt_block(kBlock0);

// --- Planted by the other user -------------------------------------------

void drop_block0() {
  imatest::make_mutable(kBlock0);
  ASSERT_EQ(unlink(kBlock0.c_str()), 0);
}

void link_as_block(FaultFixture &) {
  imatest::write_file(kVictim, "precious\n", 0600);
  drop_block0();
  as_other_user_in(kCacheDir, [] { return symlink(kVictim.c_str(), kBlock0.c_str()); });
}

void fifo_as_block(FaultFixture &) {
  drop_block0();
  as_other_user_in(kCacheDir, [] { return mkfifo(kBlock0.c_str(), 0666); });
}

void directory_as_block(FaultFixture &) {
  drop_block0();
  as_other_user_in(kCacheDir, [] {
    if (mkdir(kBlock0.c_str(), 0755) != 0) return 1;
    return creat((kBlock0 + "/inside").c_str(), 0644) < 0 ? 2 : 0;
  });
}

// A setting written by the other user in place of root's.
void other_users_file(const std::string &path, const std::string &text) {
  ASSERT_EQ(unlink(path.c_str()), 0) << path;
  as_other_user_in(fs::path(path).parent_path(), [&] {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return written && close(fd) == 0 ? 0 : 1;
  });
}
void password_of_other(FaultFixture &) { other_users_file(kPassword, "Hobraln728\n"); }
void credential_of_other(FaultFixture &) { other_users_file(kCredential, "Init\nHobraln728\n"); }
void password_readable(FaultFixture &) { ASSERT_EQ(chmod(kPassword.c_str(), 0644), 0); }
void credential_readable(FaultFixture &) { ASSERT_EQ(chmod(kCredential.c_str(), 0644), 0); }

// A directory the other user made, where root's was (kept aside) or none was.
void other_users_directory(const std::string &dir) {
  if (fs::exists(dir)) fs::rename(dir, dir + ".root");
  fs::create_directories(fs::path(dir).parent_path());
  as_other_user_in(fs::path(dir).parent_path(), [&] {
    if (mkdir(dir.c_str(), 0755) != 0) return 1;
    return creat((dir + "/bait").c_str(), 0644) < 0 ? 2 : 0;
  });
}
void trace_dir_of_other(FaultFixture &) { other_users_directory(kTraceDir); }
void light_trace_dir_of_other(FaultFixture &) {
  attestation_agent_ltrace_close();
  other_users_directory(kLightTraceDir);
}
void sysdb_dir_of_other(FaultFixture &) {
  imatest::write_file("/pkg/lib/libsysdb.so", "");
  other_users_directory(kSysdbDir);
}
void cache_dir_of_other(FaultFixture &) { other_users_directory(kCacheDir); }
void ima_dir_of_other(FaultFixture &) {
  imatest::write_file("/etc/tolva/platform/node_name", "node0\n");
  other_users_directory(kImaDir);
  // What a fresh start would remove: a cache directory of this node's from an earlier boot.
  as_other_user_in(kImaDir, [] { return mkdir((kImaDir + "/ima_cache_node0-1").c_str(), 0755); });
}

// The shared objects: the meta block and its lock set, made by the other
// user before the cache starts, or ours made open to others.
void meta_block_of_other(FaultFixture &) {
  ASSERT_EQ(shm_unlink(IMA_CACHE_META_NAME), 0);
  as_other_user_in("/dev/shm", [] {
    const int fd = shm_open(IMA_CACHE_META_NAME, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || ftruncate(fd, IMA_CACHE_META_SIZE) != 0) return 1;
    ima_cache_meta planted{};
    planted.meta_size = IMA_CACHE_META_SIZE;  // looks finished
    std::strcpy(planted.cache_dir, "/harddisk:/ima/theirs");
    planted.sem_id = static_cast<uint32_t>(semget(IPC_PRIVATE, 4, IPC_CREAT | 0666));
    return pwrite(fd, &planted, sizeof planted, 0) == static_cast<ssize_t>(sizeof planted) ? 0 : 2;
  });
}
void own_meta_block_open(FaultFixture &) { ASSERT_EQ(chmod(IMA_CACHE_META_PATH, 0666), 0); }
void lock_set_of_other(FaultFixture &f) {
  const key_t key = ftok(IMA_CACHE_META_PATH, 1);
  ASSERT_EQ(semctl(static_cast<int>(f.meta().sem_id), 0, IPC_RMID), 0);
  as_other_user_in("/dev/shm", [key] { return semget(key, 4, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; });
}
// Shared fields that lie: a later process refuses the block, never follows them.
void write_block_out_of_range(FaultFixture &f) { f.meta().cur_write_block = 250; }
void cache_dir_elsewhere(FaultFixture &f) { std::strcpy(f.meta().cache_dir, "/etc/tolva/theirs"); }
void deleted_list_overlong(FaultFixture &f) { f.meta().deleted_block_count = 250; }

// --- Tampered with behind a fixed-up digest ------------------------------

void reorder(const std::vector<size_t> &order) {
  const std::vector<Bytes> records = imatest::read_records(kBlock0);
  std::vector<Bytes> out;
  for (const size_t index : order) out.push_back(records.at(index));
  imatest::write_records(kBlock0, out);
}
void cut_record(FaultFixture &) { reorder({0, 1, 3, 4}); }
void moved_record(FaultFixture &) { reorder({0, 1, 3, 4, 2}); }
void swapped_records(FaultFixture &) { reorder({0, 1, 3, 2, 4}); }

// Chunk 2's kernel block, still signed, in another form.
template <kernelsim::FormAlteration kind>
void altered_chunk2(FaultFixture &) {
  std::vector<Bytes> records = imatest::read_records(kBlock0);
  const Bytes altered = kernelsim::altered_form(imatest::block_data_of(records[1]), kind);
  records[1] = imatest::with_block_data(records[1], altered);
  imatest::write_records(kBlock0, records);
}
// Kernel block 4, sound and signed, copied into chunk 2's place.
void block4_as_chunk2(FaultFixture &) {
  std::vector<Bytes> records = imatest::read_records(kBlock0);
  records[1] = imatest::with_block_data(records[1], imatest::block_data_of(records[3]));
  imatest::write_records(kBlock0, records);
}

void put_at(const std::string &path, off_t offset, const void *bytes, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes, size, offset), static_cast<ssize_t>(size));
  close(fd);
}
void forged_start_event(FaultFixture &) {
  const uint64_t forged = 100001;  // block 1's first event
  put_at(kBlock0, offsetof(imacache::block_header, start_event), &forged, sizeof forged);
  imatest::fix_block_digest(kBlock0);
}
void oversized_length(FaultFixture &) {
  const uint32_t length = imacache::kLargestChunkRecord + 1;  // within the used part: five chunks are larger
  put_at(kBlock0, imacache::BLOCK_HEADER_SIZE, &length, sizeof length);
  imatest::fix_block_digest(kBlock0);
}

// --- What the library does next ------------------------------------------

// A later process's start-up validation.
long walk(FaultFixture &) { return imacache::validate_all_chunks(); }
// The agent reads chunk 2, then the walk runs: what the reader said of it.
long read2_walk(FaultFixture &f) {
  IMACacheChunk record{};
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  const int read = at_ima_cache_read_start(1001, &record, &block, &offset, &fd, &f.login());
  const long verification = read == 1 ? at_ima_cache_read_verification() : -9;
  tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
  at_ima_cache_read_done(&block, &offset, &fd);
  (void)imacache::validate_all_chunks();
  return verification;
}
long log_in(FaultFixture &) {
  qom_login login{};
  const uint32_t result = attestation_agent_qomc_app_login_internal(&login);
  attestation_agent_qomc_app_logout(&login);
  return result;
}
long init_trace(FaultFixture &) { return static_cast<uint32_t>(attest_dbg_init()); }
long init_light_trace(FaultFixture &) {
  attestation_agent_ltrace_init();
  return attestation_agent_ltrace != 0 ? 1 : 0;
}
long publish_statistics(FaultFixture &) {
  return update_cache_oper_data(5000, 0, 0, imacache::CACHE_BLOCK_FILE_SIZE, nullptr) == 0 ? 0 : -1;
}
// Start-up in a process of its own: a later one (the meta block exists), or
// the first one after the meta block went.
long start_later(FaultFixture &) {
  imatest::Child next([] { return at_ima_cache_init() == 1 ? 0 : 1; });
  return next.wait() == 0 ? 1 : -1;
}
long start_first(FaultFixture &) {
  imatest::Child first([] {
    shm_unlink(IMA_CACHE_META_NAME);
    return at_ima_cache_init() == 1 ? 0 : 1;
  });
  return first.wait() == 0 ? 1 : -1;
}

// --- The state left --------------------------------------------------------

std::string mode_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "uid %u mode %o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 0777));
  return text;
}
// The meta block object now, and whether a directory its planted fields name was made.
std::string meta_object(FaultFixture &) {
  return "meta block " + mode_of(IMA_CACHE_META_PATH) + ", theirs " + object_at("/harddisk:/ima/theirs");
}
std::string lock_set(FaultFixture &f) {
  semid_ds status{};
  if (semctl(static_cast<int>(f.meta().sem_id), 0, IPC_STAT, &status) != 0) return "no set";
  char text[64];
  std::snprintf(text, sizeof text, "set of uid %u mode %o, the key's own %s", static_cast<unsigned>(status.sem_perm.uid),
                static_cast<unsigned>(status.sem_perm.mode & 0777),
                semget(ftok(IMA_CACHE_META_PATH, 1), 0, 0) == static_cast<int>(f.meta().sem_id) ? "yes" : "no");
  return text;
}
std::string elsewhere(FaultFixture &) { return "theirs " + object_at("/etc/tolva/theirs"); }

std::string counters(FaultFixture &f) { return "last " + std::to_string(f.last_recorded_event()); }
// The counters, then what the cache serves once the agent's next read has drained.
std::string drained(FaultFixture &f) {
  const std::string before = counters(f);
  (void)ima_cache_read_job(0);
  return before + ", then " + f.served();
}
std::string block_object(FaultFixture &f) {
  const std::string object = object_at(kBlock0);
  return object + "; " + drained(f);
}
std::string link_and_victim(FaultFixture &f) {
  const std::string victim = imatest::read_file(kVictim);
  return block_object(f) + "; victim " + victim;
}
std::string served(FaultFixture &f) { return counters(f) + ", " + f.served(); }
std::string no_login(FaultFixture &) {
  return std::to_string(imatest::trace_matching("Failed to read the chip password setting").size()) +
         " password refusals";
}
std::string bait_of(const std::string &dir) {
  return "their " + object_at(dir) + " kept, bait " + object_at(dir + "/bait");
}
std::string trace_dir(FaultFixture &) {
  return bait_of(kTraceDir) + ", " + object_at(kTraceDir + "/attestation.trace");
}
std::string light_trace_dir(FaultFixture &) {
  return bait_of(kLightTraceDir) + ", " + object_at(kLightTraceDir + "/attestation_agent");
}
std::string sysdb_dir(FaultFixture &) { return bait_of(kSysdbDir) + ", " + object_at(kSysdbDir + "/sysdb.db"); }
std::string cache_dir(FaultFixture &f) {
  return bait_of(kCacheDir) + ", cache_dir \"" + f.meta().cache_dir + "\"";
}
std::string ima_dir(FaultFixture &) {
  const std::string old = object_at(kImaDir + "/ima_cache_node0-1");
  return "their " + object_at(kImaDir) + " kept, old cache " + (old == "directory" ? "dir" : old);
}

struct HostileRow {
  const char *name;
  void (*plant)(FaultFixture &);
  long (*act)(FaultFixture &);
  long result;
  std::vector<std::string> messages;
  std::string (*state)(FaultFixture &);
  const char *left;
};

using FA = kernelsim::FormAlteration;
const std::vector<std::string> kChunk2Refused = {kSignFailed, corrupt_events("1001 - 2000")};
const std::string kInitTrace = "MGBL-3-INIT: Initialization failed: trace buffer";
const std::string kInitLightTrace =
    "MGBL-3-INIT_ERROR: Failed to register attestation agent trace: Operation not permitted";
const char *const kTheirsUntouched = "their directory kept, bait file, nothing";
const std::string kInitOpenMeta = "MGBL-3-INIT: Initialization failed: shared meta block open to other users";
const std::string kInitDamagedMeta = "MGBL-3-INIT: Initialization failed: shared meta block damaged";

const HostileRow kRows[] = {
    // In place of the write block: refused as damage, never opened through or waited on; the planted object
    // is removed (a link itself, never what it names) and the block drained again.
    {"LinkAsBlock", link_as_block, walk, 0, {kBlock0Corrupt}, link_and_victim,
     "nothing; last 0, then 1-5; victim precious\n"},
    {"FifoAsBlock", fifo_as_block, walk, 0, {kBlock0Corrupt}, block_object, "nothing; last 0, then 1-5"},
    // A directory holding files cannot go: the cache stays empty and says why at every try.
    {"DirectoryAsBlock", directory_as_block, walk, 0, {kBlock0Corrupt}, block_object, "directory; last 0, then "},
    // Records out of their place: each hole reported with the events missing there.
    {"CutRecord", cut_record, walk, 0, {corrupt_events("2001 - 3000")}, served, "last 5000, 1-2 4-5"},
    {"MovedRecord", moved_record, walk, 0, {corrupt_events("2001 - 3000")}, served, "last 5000, 1-2 4-5 3"},
    {"SwappedRecords", swapped_records, walk, 0, {corrupt_events("2001 - 3000"), corrupt_events("3001 - 4000")},
     served, "last 5000, 1-2 4 3 5"},
    // Chunk 2 in bytes that are not the kernel's packing of its signed block, or a sound block of another
    // place: the reader says -1 (the events still come), and the walk reports the chunk.
    {"UnknownField", altered_chunk2<FA::unknown_field>, read2_walk, -1, kChunk2Refused, served, "last 5000, 1-5"},
    {"RepeatedField", altered_chunk2<FA::repeated_field>, read2_walk, -1, kChunk2Refused, served, "last 5000, 1-5"},
    {"LongVarint", altered_chunk2<FA::long_varint>, read2_walk, -1, kChunk2Refused, served, "last 5000, 1-5"},
    {"NulInString", altered_chunk2<FA::nul_in_string>, read2_walk, -1, kChunk2Refused, served, "last 5000, 1-5"},
    {"TrailingBytes", altered_chunk2<FA::trailing_bytes>, read2_walk, -1, kChunk2Refused, served, "last 5000, 1-5"},
    {"FieldsOutOfOrder", altered_chunk2<FA::out_of_order>, read2_walk, -1, kChunk2Refused, served, "last 5000, 1-5"},
    {"SignedBlockElsewhere", block4_as_chunk2, read2_walk, -1, kChunk2Refused, served, "last 5000, 1 -1 3-5"},
    // Header and record fields that counters and allocations follow.
    {"ForgedStartEvent", forged_start_event, walk, 0, {kBlock0Corrupt}, block_object, "nothing; last 0, then 1-5"},
    {"OversizedRecordLength", oversized_length, walk, 0, {corrupt_events("1 - 5000")}, served, "last 5000, -1"},
    // Settings: used only when this user's alone.
    {"PasswordOfAnotherUser", password_of_other, log_in, 8, {}, no_login, "1 password refusals"},
    {"PasswordReadableByOthers", password_readable, log_in, 8, {}, no_login, "1 password refusals"},
    {"CredentialOfAnotherUser", credential_of_other, log_in, 8, {}, no_login, "0 password refusals"},
    {"CredentialReadableByOthers", credential_readable, log_in, 8, {}, no_login, "0 password refusals"},
    // Directories another user made first: refused, never written into or emptied.
    {"TraceDirOfAnotherUser", trace_dir_of_other, init_trace, CERR_ERRNO(EPERM), {kInitTrace}, trace_dir,
     kTheirsUntouched},
    {"LightTraceDirOfAnotherUser", light_trace_dir_of_other, init_light_trace, 0, {kInitLightTrace},
     light_trace_dir, kTheirsUntouched},
    {"SysdbDirOfAnotherUser", sysdb_dir_of_other, publish_statistics, -1, {}, sysdb_dir, kTheirsUntouched},
    {"CacheDirOfAnotherUser", cache_dir_of_other, start_later, -1, {}, cache_dir,
     "their directory kept, bait file, cache_dir \"\""},
    {"ImaDirOfAnotherUser", ima_dir_of_other, start_first, -1, {}, ima_dir, "their directory kept, old cache dir"},
    // Shared objects: another user's meta block is replaced by ours (it cannot be one of ours); ours open
    // to others is refused (processes of ours may use it); another user's lock set under our key is
    // removed and ours made; fields that lie are refused, not followed.
    {"MetaBlockOfAnotherUser", meta_block_of_other, start_later, 1, {}, meta_object,
     "meta block uid 0 mode 600, theirs nothing"},
    {"OwnMetaBlockOpenToOthers", own_meta_block_open, start_later, -1, {kInitOpenMeta}, meta_object,
     "meta block uid 0 mode 666, theirs nothing"},
    {"LockSetOfAnotherUser", lock_set_of_other, start_later, 1, {}, lock_set, "set of uid 0 mode 600, the key's own yes"},
    {"WriteBlockOutOfRange", write_block_out_of_range, start_later, -1, {kInitDamagedMeta}, elsewhere, "theirs nothing"},
    {"CacheDirElsewhere", cache_dir_elsewhere, start_later, -1, {kInitDamagedMeta}, elsewhere, "theirs nothing"},
    {"DeletedListOverlong", deleted_list_overlong, start_later, -1, {kInitDamagedMeta}, elsewhere, "theirs nothing"},
};

void PrintTo(const HostileRow &row, std::ostream *out) { *out << row.name; }

class Hostile : public testing::TestWithParam<HostileRow> {
 protected:
  void SetUp() override {
    f_.cache().add(5);
    ASSERT_EQ(f_.served(), "1-5");
  }
  FaultFixture f_{true};
};

TEST_P(Hostile, RefusedReportedAndLeftRepairable) {
  const HostileRow &row = GetParam();
  row.plant(f_);
  f_.mark_messages();
  EXPECT_EQ(row.act(f_), row.result);
  EXPECT_EQ(f_.messages(), row.messages);
  EXPECT_EQ(row.state(f_), row.left);
  EXPECT_TRUE(f_.locks_free());
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, testing::ValuesIn(kRows), faulttest::RowName());

}  // namespace
}  // namespace hostiletest
