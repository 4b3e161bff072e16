/*
 * Replaces semop for the test program. Each call's entries are recorded, and a queued plan can
 * make the next calls fail with a chosen errno before the set is touched.
 */
#include "semop_seam.h"

#include <sys/sem.h>

#include <cerrno>
#include <deque>

#include "support/seam.h"

namespace seam {
namespace {

std::vector<Call> g_calls;
std::deque<int> g_plan;

}  // namespace

std::ostream &operator<<(std::ostream &os, const Op &op) {
  return os << "(" << op.sem << ", " << op.op << ", " << op.flags << ")";
}

void reset() {
  g_calls.clear();
  g_plan.clear();
}

void clear_calls() { g_calls.clear(); }

const std::vector<Call> &calls() { return g_calls; }

void plan(std::vector<int> outcomes) { g_plan.assign(outcomes.begin(), outcomes.end()); }

}  // namespace seam

extern "C" int semop(int set, struct sembuf *ops, size_t count) {
  // The real semop is looked up once, on the first call.
  static const auto real = imatest::real_function<int(int, struct sembuf *, size_t)>("semop");

  seam::Call call;
  for (size_t i = 0; i < count; ++i) call.push_back({ops[i].sem_num, ops[i].sem_op, ops[i].sem_flg});
  // The call is recorded before the plan is consulted, so planned failures appear in calls() too.
  seam::g_calls.push_back(std::move(call));
  if (!seam::g_plan.empty()) {
    const int outcome = seam::g_plan.front();
    seam::g_plan.pop_front();
    if (outcome != 0) {
      errno = outcome;
      return -1;
    }
  }
  return real(set, ops, count);
}
