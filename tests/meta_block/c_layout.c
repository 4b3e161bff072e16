/* The public layout as a C11 compiler sees it (its offset checks run here
 * too), for comparison with the C++ view. */
#include <stddef.h>

#include "imacache/cache_lock.h"
#include "imacache/meta.h"

size_t c_meta_size(void);
size_t c_cache_size_offset(void);

size_t c_meta_size(void) { return sizeof(ima_cache_meta); }
size_t c_cache_size_offset(void) { return offsetof(ima_cache_meta, cache_size); }
