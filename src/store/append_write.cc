// write_chunk_to_cache: one chunk record at the block's used_size. Readers
// find records through used_size, which only the header rewrite after a
// complete record advances; a record that is not complete is zeroed again,
// so its slot reads as the end of the data.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>

#include "diag/log.h"
#include "store/append_steps.h"
#include "store/block_path.h"
#include "store/file_io.h"

namespace imacache {

bool write_chunk_to_cache(AppendTarget &target, std::span<const uint8_t> record, uint64_t chunk_seq,
                          uint32_t dup_name_count, uint64_t start_event, bool &starts_block) {
  block_header &header = target.header;
  const int fd = target.fd.get();
  if (record.size() > std::numeric_limits<uint32_t>::max() - header.used_size) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kWriteStep, "Chunk record of %zu bytes does not fit block %d",
               record.size(), target.block);
    return false;
  }
  starts_block = header.used_size == BLOCK_HEADER_SIZE;
  if (starts_block) {
    header.start_event = start_event;
    header.start_time = time(nullptr);
  }

  const off_t position = lseek(fd, 0, SEEK_CUR);
  const uint64_t written = position >= 0 ? write_full(fd, record) : 0;
  if (written < record.size()) {
    const int err = errno;
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kWriteStep, "Unable to write to fd %d", fd);
    // A block that outgrows its reservation can fill the disk too: the
    // operator hears of it as of a block that cannot be made.
    std::array<char, kPathSize> path{};
    if (err == ENOSPC && block_path(target.block, path)) IMA_RAISE(ima_disk_cache_full, path.data());
    if (position < 0 || lseek(fd, position, SEEK_SET) != position) return false;
    (void)write_zeros(fd, written);
    return false;
  }

  count_record(header, record.size(), chunk_seq, dup_name_count);
  return true;
}

}  // namespace imacache
