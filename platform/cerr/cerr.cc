/*
 * Turns a platform status into text: named codes through the table, statuses built with CERR_ERRNO
 * through strerror of their low 16 bits, and anything else formatted into a per-thread buffer.
 */
#include "tolva/cerr.h"

#include <cstdio>
#include <cstring>

namespace {

struct Named {
  uint32_t code;
  const char *text;
};

constexpr Named kNamed[] = {
    {CERR_OK, "Success"},
    {CERR_INVALID_ARGUMENT, "Invalid argument"},
    {CERR_NO_MEMORY, "Out of memory"},
    {CERR_NOT_FOUND, "Item not found"},
    {CERR_EXISTS, "Item already exists"},
    {CERR_TYPE_MISMATCH, "Item has another type"},
    {CERR_DB_ERROR, "System database error"},
    {CERR_DB_UNAVAILABLE, "System database is not available"},
    {CERR_DB_BUSY, "System database is busy"},
    {CERR_DB_CORRUPT, "System database item is corrupt"},
};

}  // namespace

extern "C" const char *cerr_strerror(uint32_t status) {
  for (const Named &n : kNamed) {
    if (n.code == status) return n.text;
  }
  // CERR_ERRNO(13) is 0x8081000D: its top half equals the base, so strerror(13) is returned.
  if ((status & 0xFFFF0000u) == CERR_ERRNO_BASE) return std::strerror(static_cast<int>(status & 0xFFFFu));
  thread_local char unknown[32];
  std::snprintf(unknown, sizeof unknown, "Unknown status 0x%08x", status);
  return unknown;
}
