// Texts of the chip's statuses.
#include <cstdio>

#include "tolva/qom.h"

namespace {

struct Named {
  uint32_t status;
  const char *text;
};

// Scanned in order for the first matching status; a status not listed gets the formatted text
// below.
constexpr Named kNamed[] = {
    {QOM_STATUS_OK, "Success"},
    {QOM_STATUS_SESSION_CLOSED, "Application login not open"},
    {QOM_STATUS_INVALID_ARGUMENT, "Invalid argument"},
    {QOM_STATUS_NO_DEVICE, "No such security chip"},
    {QOM_STATUS_BAD_CONTEXT, "Context not open"},
    {QOM_STATUS_AUTH_FAILED, "Login refused"},
    {QOM_STATUS_NO_CREDENTIAL, "Chip credential not configured"},
    {QOM_STATUS_UNKNOWN_KEY, "No such key"},
    {QOM_STATUS_BAD_KEY, "Key unusable"},
    {QOM_STATUS_BAD_SCHEME, "Unsupported signature scheme"},
    {QOM_STATUS_BAD_SIGNATURE, "Signature not valid"},
    {QOM_STATUS_LOGIN_EXPIRED, "Application login expired"},
    {QOM_STATUS_DEVICE_ERROR, "Security chip error"},
};

}  // namespace

extern "C" const char *qom_status_string(uint32_t status) {
  for (const Named &n : kNamed) {
    if (n.status == status) return n.text;
  }
  // Each thread has its own buffer, so the returned text stays valid until that thread's next
  // unlisted status. Forty bytes holds the prefix and eight hex digits.
  thread_local char unknown[40];
  std::snprintf(unknown, sizeof unknown, "Unknown qom status 0x%x", status);
  return unknown;
}
