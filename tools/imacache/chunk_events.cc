/*
 * Decodes a chunk's block_data as the kernel's signed block and numbers its records; also formats
 * one record as a line of the IMA ASCII list.
 */
#include "chunk_events.h"

#include <span>

#include "cli.h"
#include "kernel/kernel_block.h"

namespace imacli {

bool for_each_event(const IMACacheChunk &chunk,
                    const std::function<void(uint64_t event, const TolvaIma__ImaRecord &record)> &each) {
  // A chunk with no data, or with a start below 1, cannot be numbered, so it gives false.
  if (chunk.block_data.data == nullptr || chunk.start_event < 1) return false;
  const imacache::UniqueSignedBlock message =
      imacache::unpack_signed_block(std::span<const uint8_t>(chunk.block_data.data, chunk.block_data.len));
  if (!message) return false;
  const TolvaIma__ImaBlock *block = imacache::block_with_records(*message);
  if (block == nullptr) return false;
  for (size_t i = 0; i < block->n_records; ++i) {
    // Null records are skipped but keep their index, so record i is always event start_event + i.
    if (block->records[i] != nullptr) each(static_cast<uint64_t>(chunk.start_event) + i, *block->records[i]);
  }
  return true;
}

std::string ima_ascii_line(const TolvaIma__ImaRecord &record) {
  std::string line = std::to_string(record.pcr);
  line += ' ';
  line += hex(record.template_hash.data, record.template_hash.len);
  line += ' ';
  // A null name leaves an empty field between the spaces.
  line += record.template_name != nullptr ? record.template_name : "";
  line += " sha256:";
  line += hex(record.file_hash.data, record.file_hash.len);
  line += ' ';
  line += record.file_name != nullptr ? record.file_name : "";
  return line;
}

}  // namespace imacli
