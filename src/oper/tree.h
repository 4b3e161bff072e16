// The statistics tree in the system database: its roots, item names and the
// path of every item, formed in one place.
//
//   <root> = "/oper/attestation/gl/ima-cache-data/"
//   nodes/<node>/<leaf>                          Place::node()
//   nodes/<node>/blocks/ima-cache-<n>/<leaf>     Place::block(n)
//   nodes/<node>/<group>/<leaf>                  Place::group(g)
//   nodes/<node>/<group>/<key>/<leaf>            Place::keyed(g, key)
//
// <node> comes from the platform into a 32-byte buffer; paths are formed
// into 256-byte buffers and a path that does not fit is never used cut short.
#pragma once

#include <array>
#include <cstddef>

namespace imacache::oper {

inline constexpr const char *kTreeRoot = "/oper/attestation/gl/ima-cache-data/";
inline constexpr const char *kNodesRoot = "/oper/attestation/gl/ima-cache-data/nodes/";

inline constexpr size_t kNodeNameSize = 32;
inline constexpr size_t kPathSize = 256;
inline constexpr size_t kBlockNameSize = 50;

using NodeName = std::array<char, kNodeNameSize>;
using ItemPath = std::array<char, kPathSize>;
using BlockName = std::array<char, kBlockNameSize>;

namespace leaf {
inline constexpr const char *timestamp = "timestamp";
inline constexpr const char *cache_size = "cache_size";
inline constexpr const char *total_events = "total_events";
inline constexpr const char *total_dup_events = "total_dup_events";
inline constexpr const char *total_blocks = "total_blocks";
inline constexpr const char *c_time = "c_time";
inline constexpr const char *c_blocks = "c_blocks";
inline constexpr const char *c_timestamp = "c_timestamp";
inline constexpr const char *c_success = "c_success";
inline constexpr const char *c_fail = "c_fail";
inline constexpr const char *c_interval = "c_interval";
inline constexpr const char *c_without_update = "c_without_update";
inline constexpr const char *is_disabled = "is_disabled";
inline constexpr const char *start_event = "start_event";
inline constexpr const char *create_time = "create_time";
inline constexpr const char *block_exist = "block_exist";
inline constexpr const char *block_size = "block_size";
inline constexpr const char *end_event = "end_event";
inline constexpr const char *duplicate_count = "duplicate_count";
inline constexpr const char *end_time = "end_time";
}  // namespace leaf

namespace group {
inline constexpr const char *sign_validation = "sign_validation";
inline constexpr const char *corrupted_start_events = "corrupted_start_events";
}  // namespace group

// Where below nodes/<node>/ an item lives.
struct Place {
  enum class Form { node, block, group, keyed };
  Form form = Form::node;
  const char *group = nullptr;  // group and keyed forms
  int number = 0;               // the block number, or the key

  static constexpr Place node() { return {}; }
  static constexpr Place block(int n) { return {Form::block, nullptr, n}; }
  static constexpr Place in_group(const char *g) { return {Form::group, g, 0}; }
  static constexpr Place keyed(const char *g, int key) { return {Form::keyed, g, key}; }
};

// "ima-cache-<n>", the name of the block's file too. False if cut short.
bool format_block_name(BlockName &out, int block);

// The path of `leaf` at `place`, relative to kTreeRoot. False if cut short.
bool format_item_path(ItemPath &out, const char *node, const Place &place, const char *leaf);

// "nodes/<node>/blocks/ima-cache-<n>/": the subtree of one block's items,
// relative to kTreeRoot. False if cut short.
bool format_block_subtree(ItemPath &out, const char *node, int block);

// "<node>/": all of a node's items, relative to kNodesRoot. False if cut short.
bool format_node_subtree(ItemPath &out, const char *node);

}  // namespace imacache::oper
