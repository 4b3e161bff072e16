/*
 * Formats the tree's block names and paths into fixed std::array buffers with snprintf. Each
 * function first zeroes its output and returns false if snprintf fails or the text and its NUL
 * would not fit.
 */
#include "oper/tree.h"

#include <cstdio>

namespace imacache::oper {
namespace {

// Worked case: in a 256-byte buffer, 255 written characters fit, while 256 do not, because the NUL
// needs byte 257.
bool fits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

}  // namespace

bool format_block_name(BlockName &out, int block) {
  out = {};
  // A negative block is formatted with its sign; for example, -3 gives "ima-cache--3".
  return fits(std::snprintf(out.data(), out.size(), "%s%d", "ima-cache-", block), out.size());
}

bool format_item_path(ItemPath &out, const char *node, const Place &place, const char *leaf) {
  out = {};
  int written = -1;
  // A form matched by no case leaves written at -1, so the result is false.
  switch (place.form) {
    case Place::Form::node:
      written = std::snprintf(out.data(), out.size(), "nodes/%s/%s", node, leaf);
      break;
    case Place::Form::block: {
      BlockName block;
      if (!format_block_name(block, place.number)) return false;
      written = std::snprintf(out.data(), out.size(), "nodes/%s/blocks/%s/%s", node, block.data(), leaf);
      break;
    }
    case Place::Form::group:
      written = std::snprintf(out.data(), out.size(), "nodes/%s/%s/%s", node, place.group, leaf);
      break;
    case Place::Form::keyed:
      written = std::snprintf(out.data(), out.size(), "nodes/%s/%s/%d/%s", node, place.group, place.number, leaf);
      break;
  }
  return fits(written, out.size());
}

bool format_block_subtree(ItemPath &out, const char *node, int block) {
  out = {};
  BlockName name;
  if (!format_block_name(name, block)) return false;
  return fits(std::snprintf(out.data(), out.size(), "nodes/%s/blocks/%s/", node, name.data()), out.size());
}

bool format_node_subtree(ItemPath &out, const char *node) {
  out = {};
  return fits(std::snprintf(out.data(), out.size(), "%s/", node), out.size());
}

}  // namespace imacache::oper
