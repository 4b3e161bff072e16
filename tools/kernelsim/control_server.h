// The simulated kernel's answer to requests on its control device, for the
// programs that define ioctl(2) themselves (see control_device.cc).
#pragma once

namespace kernelsim {

// True when `request` on `fd` is the free-blocks request on the control
// device, served with its ioctl result in `result` (errno set on -1); false
// for every other call, which belongs to the real ioctl.
bool serve_control_request(int fd, unsigned long request, const void *arg, int &result);

}  // namespace kernelsim
