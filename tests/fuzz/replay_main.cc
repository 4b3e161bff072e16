// Replays saved fuzz inputs through a fuzz target without libFuzzer, so the
// normal builds (the sanitizer one above all) run every corpus file:
//   <target>_replay FILE_OR_DIR...
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_env.h"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!fs::exists(argv[i])) continue;  // a target without regressions yet
    if (fs::is_directory(argv[i])) {
      for (const fs::directory_entry &entry : fs::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const fs::path &input : inputs) {
    const std::vector<uint8_t> bytes = imafuzz::read_bytes(input.string());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
