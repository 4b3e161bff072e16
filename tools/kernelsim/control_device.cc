// imakernelsim_ioctl: the control device for programs under test, where no
// driver exists. Linking this library defines ioctl(2) in the program: the
// free-blocks request is served as control_server.h says; every other call
// goes to the real ioctl.
#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>

#include "control_server.h"

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

}  // namespace

// Default visibility: shared libraries of the program (libimacache.so) must
// reach this definition too.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  if (int served = 0; kernelsim::serve_control_request(fd, request, arg, served)) return served;
  static const auto next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, arg);
}
