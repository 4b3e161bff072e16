// syslog(3) sender for message records, with the per-record rate limit.
#include "tolva/zef.h"

#include <syslog.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "tolva/cerr.h"

namespace {

std::mutex g_limit_mutex;  // the records are shared by every thread of the process

uint64_t monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

// True when one more message of this record may go out in the current minute.
bool take_budget(zef_msg_limit *limit) {
  if (limit == nullptr || limit->per_minute == 0) return true;
  std::lock_guard<std::mutex> hold(g_limit_mutex);
  const uint64_t now = monotonic_seconds();
  if (limit->window_start == 0 || now - limit->window_start >= 60) {
    limit->window_start = now == 0 ? 1 : now;
    limit->sent = 0;
    limit->suppressed = 0;
  }
  if (limit->sent >= limit->per_minute) {
    ++limit->suppressed;
    return false;
  }
  ++limit->sent;
  return true;
}

}  // namespace

extern "C" uint32_t zef_errmsg(const zef_msg_rec *record, int severity, ...) {
  if (record == nullptr || record->format == nullptr) return CERR_INVALID_ARGUMENT;
  if (!take_budget(record->limit)) return 1;

  char text[1024];
  va_list args;
  va_start(args, severity);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, record->format, args);
#pragma GCC diagnostic pop
  va_end(args);

  const int level = severity < LOG_EMERG ? LOG_EMERG : (severity > LOG_DEBUG ? LOG_DEBUG : severity);
  syslog(LOG_USER | level, "%s-%d-%s: %s", record->facility ? record->facility : "",
         level, record->mnemonic ? record->mnemonic : "", text);
  return 0;
}
