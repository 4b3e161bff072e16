// Another local user, for real: a forked process switched to that user's
// uid and gid plants objects where the library will look.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace hostiletest {

inline constexpr uid_t kOtherUser = 1000;

// Runs `body` as kOtherUser in a child process; `dir` is opened to every
// user (sticky, as /tmp is) for the while and closed again after. A test
// failure when the switch or `body` fails (a nonzero result).
void as_other_user_in(const std::string &dir, const std::function<int()> &body);

// What stands at `path`, without following a link: "link", "FIFO",
// "directory", "file" or "nothing".
std::string object_at(const std::string &path);
// The owner's uid of `path` itself (a link's own), -1 when nothing is there.
long owner_of(const std::string &path);

}  // namespace hostiletest
