/*
 * Test helpers for the tool tests. run_tool forks and execs the tool with its output and error
 * captured through pipes, and turns how the child ended into one status number. make_node writes
 * the node's files, then boots a kernel simulator that publishes blocks, and cache_dir reads the
 * meta file to find where the cache lives. BlockEdit loads a block file's bytes and indexes its
 * length-prefixed records. Each remove or replace rewrites the header and rescans, so the record
 * offsets stay in step with the bytes until save writes them back and fixes the digest. The chunk
 * helpers decode an IMACacheChunk, swap its block_data and encode it again, and edit_chunk adds
 * unpacking and repacking of the signed block on top of them.
 */
#include "tool_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "imacache/meta.h"
#include "store/block_format.h"
#include "support/cache/test_cache.h"
#include "support/sandbox.h"
#include "tolva/chunk_codec.h"
#include "tolva/qom_sim.h"

namespace tooltest {
namespace {

// Reads until read returns 0 (end of file) or -1; on an error it stops quietly with what it has
// gathered. End of file comes only once every write end of the pipe is closed.
std::string drain_fd(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string> &args, const std::string &out_path) {
  int out[2], err[2];
  // If a pipe cannot be made, the result is a default ToolRun, so status is -1.
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  // In the child, standard output goes to the pipe, or to out_path (created or truncated, mode
  // 0644) when one is given. Standard error always goes to its pipe.
  if (pid == 0) {
    if (out_path.empty()) {
      dup2(out[1], 1);
    } else {
      const int file = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(file, 1);
    }
    dup2(err[1], 2);
    // After dup2 the original descriptors are closed, so the child holds no pipe ends beyond fds 1
    // and 2.
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    // argv[0] is the tool's path. The const_casts are needed because execv takes char *const[],
    // and the strings are only read until the exec.
    std::vector<char *> argv{const_cast<char *>(IMACACHE_TOOL)};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(IMACACHE_TOOL, argv.data());
    // Reached only when execv fails; _exit avoids running the forked test process's atexit
    // handlers.
    _exit(127);
  }
  // The parent must drop its write ends, or drain_fd would never see end of file.
  close(out[1]);
  close(err[1]);
  ToolRun run;
  // Standard error stays small: read it after the output.
  run.out = drain_fd(out[0]);
  run.err = drain_fd(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Follows the shell convention: the exit code for a normal exit, else 128 plus the signal, so a
  // child killed by SIGKILL (9) reports 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Splits on '\n'. A trailing newline adds no empty last element, while "a\n\nb" gives "a", "",
// "b".
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

kernelsim::KernelSim make_node(uint32_t blocks, bool sign, bool small_records, uint64_t seed) {
  // The node's files and chip credentials are written before boot, so the simulator and the tool
  // find them.
  imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
  imatest::write_file("/pkg/lib/libsysdb.so", "");
  imatest::install_chip_credentials();
  mkdir("/harddisk:", 0755);
  kernelsim::Options options;
  options.seed = seed;
  options.sign = sign;
  // small_records picks the small record shape; otherwise records are mixed.
  options.records = small_records ? kernelsim::RecordShape::small : kernelsim::RecordShape::mixed;
  kernelsim::KernelSim kernel(options);
  kernel.boot();
  kernel.publish(blocks);
  return kernel;
}

std::string cache_dir() {
  // A missing meta file gives an empty string. So does a read shorter than the whole struct;
  // otherwise meta.cache_dir is taken as a C string.
  const int fd = open(IMA_CACHE_META_PATH, O_RDONLY);
  if (fd < 0) return {};
  ima_cache_meta meta{};
  const bool read_all = pread(fd, &meta, sizeof meta, 0) == static_cast<ssize_t>(sizeof meta);
  close(fd);
  return read_all ? std::string(meta.cache_dir) : std::string();
}

BlockEdit::BlockEdit(std::string path) : path_(std::move(path)) {
  imatest::make_mutable(path_);
  bytes_ = imatest::read_part(path_);
  scan();
}

// Walks the records from BLOCK_HEADER_SIZE up to the header's used_size. Each record is a 4-byte
// length (native byte order, through memcpy) followed by that many bytes. For example, with a
// header of H bytes and records of 10 and 20 bytes, the offsets are H and H+14, and the walk stops
// at H+38.
void BlockEdit::scan() {
  offsets_.clear();
  imacache::block_header header{};
  std::memcpy(&header, bytes_.data(), sizeof header);
  for (uint32_t offset = imacache::BLOCK_HEADER_SIZE; offset < header.used_size;) {
    uint32_t length = 0;
    std::memcpy(&length, bytes_.data() + offset, sizeof length);
    offsets_.push_back(offset);
    offset += 4 + length;
  }
}

// offsets_.at throws on a bad index. The returned bytes leave out the 4-byte length prefix.
imatest::Bytes BlockEdit::record(size_t index) const {
  uint32_t length = 0;
  std::memcpy(&length, bytes_.data() + offsets_.at(index), sizeof length);
  const auto begin = bytes_.begin() + offsets_[index] + 4;
  return imatest::Bytes(begin, begin + length);
}

// Removes the length prefix and the payload together. used_size drops by their total and
// event_count drops by one chunk's worth of events. The rescan is needed because every later
// offset has shifted.
void BlockEdit::remove(size_t index) {
  const uint32_t length = static_cast<uint32_t>(record(index).size()) + 4;
  bytes_.erase(bytes_.begin() + offsets_[index], bytes_.begin() + offsets_[index] + length);
  imacache::block_header header{};
  std::memcpy(&header, bytes_.data(), sizeof header);
  header.used_size -= length;
  header.event_count -= IMA_CACHE_EVENTS_PER_CHUNK;
  std::memcpy(bytes_.data(), &header, sizeof header);
  scan();
}

// Writes the new record in place of the old one at the same offset; event_count is left as it was.
// For example, an old 100-byte payload (104 with its prefix) replaced by 120 bytes (124) makes
// used_size grow by 20.
void BlockEdit::replace(size_t index, const imatest::Bytes &encoded) {
  const uint32_t old_length = static_cast<uint32_t>(record(index).size()) + 4;
  imatest::Bytes with_length(4);
  const auto length = static_cast<uint32_t>(encoded.size());
  std::memcpy(with_length.data(), &length, 4);
  with_length.insert(with_length.end(), encoded.begin(), encoded.end());
  const uint32_t at = offsets_[index];
  bytes_.erase(bytes_.begin() + at, bytes_.begin() + at + old_length);
  bytes_.insert(bytes_.begin() + at, with_length.begin(), with_length.end());
  imacache::block_header header{};
  std::memcpy(&header, bytes_.data(), sizeof header);
  header.used_size = header.used_size - old_length + static_cast<uint32_t>(with_length.size());
  std::memcpy(bytes_.data(), &header, sizeof header);
  scan();
}

// O_TRUNC without O_CREAT, so the file must already exist. A failed ASSERT returns from save
// before the digest is fixed.
void BlockEdit::save() const {
  const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path_;
  ASSERT_EQ(write(fd, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
  close(fd);
  imatest::fix_block_digest(path_);
}

// Decodes with malloc as the allocator, copies block_data out, then frees the decoded chunk with
// free. A decode failure is only reported through EXPECT_EQ.
imatest::Bytes block_data_of(const imatest::Bytes &encoded) {
  IMACacheChunk chunk{};
  EXPECT_EQ(tidl_IMACacheChunk_decode_ext(&chunk, encoded.data(), encoded.size(), std::malloc, nullptr, 0), TIDL_OK);
  imatest::Bytes data(chunk.block_data.data, chunk.block_data.data + chunk.block_data.len);
  tidl_IMACacheChunk_free_ext(&chunk, std::free, 0, nullptr);
  return data;
}

// changed is a shallow copy whose block_data points at the caller's data. A start_event of 0 means
// "keep the chunk's own", so 0 itself cannot be set.
imatest::Bytes chunk_with_data(const imatest::Bytes &encoded, const imatest::Bytes &data, int64_t start_event) {
  IMACacheChunk chunk{};
  EXPECT_EQ(tidl_IMACacheChunk_decode_ext(&chunk, encoded.data(), encoded.size(), std::malloc, nullptr, 0), TIDL_OK);
  IMACacheChunk changed = chunk;
  changed.block_data.data = const_cast<uint8_t *>(data.data());
  changed.block_data.len = data.size();
  if (start_event != 0) changed.start_event = start_event;
  // The buffer allows 1024 bytes beyond the data for the chunk's other fields. A length that is
  // not positive leaves an empty result.
  imatest::Bytes out(data.size() + 1024);
  const int length = tidl_IMACacheChunk_encode_ext(&changed, out.data(), out.size(), nullptr, nullptr, 0);
  EXPECT_GT(length, 0);
  out.resize(length > 0 ? static_cast<size_t>(length) : 0);
  // Only the decoded chunk is freed, because changed's block_data belongs to the caller's data.
  tidl_IMACacheChunk_free_ext(&chunk, std::free, 0, nullptr);
  return out;
}

imatest::Bytes edit_chunk(const imatest::Bytes &encoded, void (*edit)(TolvaIma__ImaSignedBlock &)) {
  imatest::SignedBlock message = imatest::unpack_block(block_data_of(encoded));
  EXPECT_TRUE(message);
  // When the block does not unpack, the chunk comes back unchanged after the failure is recorded.
  if (!message) return encoded;
  edit(*message);
  return chunk_with_data(encoded, imatest::pack_signed(*message));
}

}  // namespace tooltest
