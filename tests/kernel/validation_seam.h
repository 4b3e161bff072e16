#pragma once

namespace kerneltest {
// How many times the chunk chain walk ran in this process.
int chain_walks();
}  // namespace kerneltest
