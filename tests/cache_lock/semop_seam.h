// A link seam over semop(2): this program's own definition records every
// call and can make chosen calls fail; all others go to the real semop.
#pragma once

#include <ostream>
#include <vector>

namespace seam {

struct Op {
  int sem;
  int op;
  int flags;
  bool operator==(const Op &) const = default;
};
using Call = std::vector<Op>;  // the entries of one semop call

std::ostream &operator<<(std::ostream &os, const Op &op);

// Forgets the recorded calls and the planned failures.
void reset();
// Forgets the recorded calls only.
void clear_calls();
const std::vector<Call> &calls();

// The next calls, one outcome each: an errno value makes the call fail
// with it and change nothing, 0 lets it through. Calls after the plan run.
void plan(std::vector<int> outcomes);

}  // namespace seam
