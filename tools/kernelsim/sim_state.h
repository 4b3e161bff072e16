// The simulator's progress in kStateFile, so that another process (a test's
// child, the next run of the command-line tool, the control device) can take
// up the same boot.
#pragma once

#include "kernelsim.h"
#include "records.h"

namespace kernelsim {

struct SavedState {
  Options options;  // creation_seconds is not kept: block 0 is written once
  int32_t next_block = 1;
  Bytes prev_hash;
};

void save_state(const SavedState &state);
SavedState load_state();  // throws when there is no usable state

}  // namespace kernelsim
