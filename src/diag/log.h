// The one form of a debug log line and of a syslog message raise.
//
//   IMA_LOG("failed: %s", text)                    flag "cache-lib", named after the function
//   IMA_LOG_TO(attest_dbg_flag_agent, "...", ...)  another flag
//   IMA_LOG_AS(flag, "step_name", "...", ...)      a named step whose name is not the function's
//
// Each expansion owns its static filter cache (initialised to -1), passes the
// flag's and the buffer's current handles, and prefixes the format with
// "%s(): " and the name; the compiler checks the format against the
// arguments. A log line never changes control flow.
#pragma once

#include <cstdint>

#include "imacache/diag.h"
#include "imacache/messages.h"
#include "tolva/dt.h"
#include "tolva/ltrace.h"

#define IMA_LOG_AS(flag, name, format, ...)                                                                  \
  do {                                                                                                       \
    static int32_t ima_log_site_cache_ = -1;                                                                 \
    (void)_xos_dt_log_filter_adv((flag), attest_trc_buf, 0, 0, 0, 0, &ima_log_site_cache_, "%s(): " format, \
                                 (name)__VA_OPT__(, ) __VA_ARGS__);                                          \
  } while (0)

#define IMA_LOG_TO(flag, format, ...) IMA_LOG_AS(flag, __func__, format __VA_OPT__(, ) __VA_ARGS__)
#define IMA_LOG(format, ...) IMA_LOG_AS(attest_dbg_flag_cache_lib, __func__, format __VA_OPT__(, ) __VA_ARGS__)

// Raises catalogue message `name` with the record's own severity.
#define IMA_RAISE(name, ...)                                                              \
  (void)zef_errmsg(zef_msg_rec_attestation_agent_##name##_getfn(),                        \
                   zef_msg_rec_attestation_agent_##name##_getfn()->severity __VA_OPT__(, ) __VA_ARGS__)

namespace imacache {

// Light-trace point codes: the point number, and above it the argument count
// and the mask of string arguments.
constexpr uint64_t lt_point(uint32_t number) { return number; }
constexpr uint64_t lt_point_str(uint32_t number) { return 0x10100000000ull | number; }
constexpr uint64_t lt_point_int_str(uint32_t number) { return 0x20200000000ull | number; }
static_assert(lt_point_str(44) == 0x1010000002cull);
static_assert(lt_point_int_str(47) == 0x2020000002full);

}  // namespace imacache
