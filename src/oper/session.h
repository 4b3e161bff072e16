// The frame every statistics call runs in: the node's name, the database's
// availability, a binding made and released within the call, and the debug
// lines each kind of caller reports its failures with.
//
//   1. node name        missing: "Unable to get platform node info", 0xFFFFFFFF
//   2. availability     "/pkg/lib/libsysdb.so" readable once, remembered;
//                       else CERR_DB_UNAVAILABLE and the kind's line
//   3. bind             failure: its status and the kind's line
//   4. body             the caller's reads, writes or deletes
//   5. unbind           always, once bound; then the kind's final line
//                       when the status is nonzero
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "oper/tree.h"
#include "tolva/sysdb.h"

namespace imacache::oper {

inline constexpr uint32_t kNoNodeStatus = 0xFFFFFFFFu;

// A debug line of the frame, under the cache library's flag.
enum class Line {
  none,
  no_node,       // "Unable to get platform node info"
  set_status,    // "Sysdb item set operation - %s" with the status text
  set_error,     // "error in sysdb_item_set"
  bind_failed,   // "Sysdb bind failed"
  clear_failed,  // "Unable to clear the oper data for node %s: %s"
};

// How one kind of caller reports.
struct Frame {
  const char *root;
  Line after_no_node;  // a second line when the node name is missing
  Line unavailable;
  Line bind_failure;
  Line item_failure;   // a write of the item list failed
  Line final_failure;  // after unbinding, for a nonzero status of the body
};

// Writers that return their status, several items or one.
inline constexpr Frame kStatusWriter{.root = kTreeRoot,
                                     .after_no_node = Line::none,
                                     .unavailable = Line::set_status,
                                     .bind_failure = Line::set_status,
                                     .item_failure = Line::set_error,
                                     .final_failure = Line::set_status};
// One item, and silence unless the write itself fails.
inline constexpr Frame kQuietItemWriter{.root = kTreeRoot,
                                        .after_no_node = Line::none,
                                        .unavailable = Line::none,
                                        .bind_failure = Line::none,
                                        .item_failure = Line::set_status,
                                        .final_failure = Line::none};
inline constexpr Frame kBlockSizeWriter{.root = kTreeRoot,
                                        .after_no_node = Line::none,
                                        .unavailable = Line::bind_failed,
                                        .bind_failure = Line::bind_failed,
                                        .item_failure = Line::set_status,
                                        .final_failure = Line::none};
inline constexpr Frame kCacheSizeWriter{.root = kTreeRoot,
                                        .after_no_node = Line::bind_failed,
                                        .unavailable = Line::bind_failed,
                                        .bind_failure = Line::bind_failed,
                                        .item_failure = Line::set_status,
                                        .final_failure = Line::none};
inline constexpr Frame kNodeClearer{.root = kNodesRoot,
                                    .after_no_node = Line::none,
                                    .unavailable = Line::clear_failed,
                                    .bind_failure = Line::clear_failed,
                                    .item_failure = Line::none,
                                    .final_failure = Line::clear_failed};
// Reading back reports its own lines; the frame says only a missing node.
inline constexpr Frame kReader{.root = kTreeRoot,
                               .after_no_node = Line::none,
                               .unavailable = Line::none,
                               .bind_failure = Line::none,
                               .item_failure = Line::none,
                               .final_failure = Line::none};

using Body = std::function<uint32_t(sysdb_handle_t handle, const char *node)>;

// Runs `body` inside the frame; `caller` names the lines. Returns the status.
uint32_t run_framed(const char *caller, const Frame &frame, const Body &body);

// Writes one of the frame's lines (nothing for Line::none).
void report(const char *caller, Line line, uint32_t status, const char *node);

}  // namespace imacache::oper
