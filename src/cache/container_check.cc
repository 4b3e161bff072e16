// check_lc_running_as_container: a line card in an lxc container keeps no
// cache of its own to validate or rebuild.
#include <cstring>

#include "cache/thinzq_marker.h"
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "tolva/node.h"

extern "C" int check_lc_running_as_container(void) {
  return imacache::c_call(__func__, 0, [&]() -> int {
    if (platform_get_type() == PLATFORM_TYPE_LC && !imacache::thinzq_marker_present()) {
      const char *method = platform_get_virt_method();
      // Compared over the method's own length: any leading part of "lxc" counts.
      if (method != nullptr && std::strncmp(method, "lxc", std::strlen(method)) == 0) {
        IMA_LOG_AS(attest_dbg_flag_agent, "check_lc_running_as_container", "Platform is lxc based");
        return 1;
      }
      return 0;
    }
    IMA_LOG_AS(attest_dbg_flag_agent, "check_lc_running_as_container", "Not a LC/Not EZq");
    return 0;
  });
}
