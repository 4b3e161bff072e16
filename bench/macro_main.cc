// The macro benchmarks: a node's cache filled from the simulated kernel,
// cache block by cache block, each library step timed in its own process
// beside its floor measured over the same bytes in the same run. Prints
// one table. Runs inside the namespace sandbox (scripts/bench).
//
//   imabench_macro [--cache-blocks N]   N full cache blocks, 100 kernel blocks each (default 10)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "floors.h"
#include "measure.h"
#include "node.h"
#include "stages.h"
#include "store/block_format.h"
#include "store/digest_threads.h"
#include "tolva/qom.h"
#include "imacache/kernel.h"

namespace imabench {
namespace {

constexpr uint32_t kChunksPerBlock = 100;

struct Row {
  std::string name;
  double figure;
  double floor;
  std::string unit;
  double target;  // ratio the figure may reach; 0 when none
};

void print_table(const std::vector<Row> &rows) {
  std::printf("\n%-44s %12s %12s %8s %8s  %s\n", "benchmark", "figure", "floor", "ratio", "target", "verdict");
  std::printf("%s\n", std::string(100, '-').c_str());
  for (const Row &row : rows) {
    const double ratio = row.floor > 0 ? row.figure / row.floor : 0;
    std::string target = "-";
    std::string verdict = "";
    if (row.target > 0) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2fx", row.target);
      target = text;
      if (ratio <= row.target) {
        verdict = "met";
      } else {
        std::snprintf(text, sizeof text, "missed by %.0f%%", (ratio / row.target - 1) * 100);
        verdict = text;
      }
    }
    std::printf("%-44s %9.3f %-2s %9.3f %-2s %7.2fx %8s  %s\n", row.name.c_str(), row.figure, row.unit.c_str(),
                row.floor, row.unit.c_str(), ratio, target.c_str(), verdict.c_str());
  }
}

// calculate_cache_block_hash on a full 65 MB block file against SHA-256 of
// the same bytes in memory, each the median of several runs.
Row block_digest_row(const std::vector<BlockImage> &blocks, const std::string &dir) {
  Bytes full(imacache::CACHE_BLOCK_FILE_SIZE);
  size_t at = 0;
  for (size_t i = 0; at < full.size(); i = (i + 1) % blocks.size()) {
    const size_t n = std::min(blocks[i].used.size(), full.size() - at);
    std::memcpy(full.data() + at, blocks[i].used.data(), n);
    at += n;
  }
  const uint32_t used = imacache::CACHE_BLOCK_FILE_SIZE;
  std::memcpy(full.data() + 36, &used, sizeof used);
  const std::string path = dir + "/digest-bench";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, full.data(), full.size()) != static_cast<ssize_t>(full.size())) {
    throw std::runtime_error("cannot write " + path);
  }
  close(fd);
  BlockImage image;
  image.used = std::move(full);
  std::vector<double> library;
  std::vector<double> floor;
  uint8_t digest[32];
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    if (imacache::calculate_cache_block_hash(path.c_str(), used, digest) != 1) throw std::runtime_error("digest");
    library.push_back(seconds_since(start) * 1000);
    floor.push_back(block_digest_floor(image) * 1000);
  }
  unlink(path.c_str());
  return Row{"block digest, full 65 MB block", median(library), median(floor), "ms", 1.15};
}

int run(uint32_t cache_blocks, bool one_thread) {
  // The library's digests on the caller's thread only, for comparison.
  if (one_thread) imacache::set_digest_threads(false);
  prepare_node();
  kernelsim::KernelSim kernel = boot_kernel();

  double drain_seconds = 0;
  double drain_cpu = 0;
  double drain_peak = 0;
  std::vector<std::vector<double>> appends;  // per stage
  std::vector<double> validation_seconds;    // by cache size
  std::vector<double> validation_cpu;        // by cache size
  std::vector<ReadResult> reads;              // by cache size
  for (uint32_t stage = 1; stage <= cache_blocks; ++stage) {
    std::fprintf(stderr, "cache block %u of %u: publishing, draining, validating, reading\n", stage, cache_blocks);
    kernel.publish(kChunksPerBlock);
    DrainResult drain = drain_stage();
    if (drain.append_seconds.size() != kChunksPerBlock) throw std::runtime_error("drain did not take 100 blocks");
    drain_seconds += drain.seconds;
    drain_cpu += drain.cpu_seconds;
    drain_peak = std::max(drain_peak, drain.peak_kib);
    appends.push_back(std::move(drain.append_seconds));
    const ValidationResult validation = validation_stage();
    validation_seconds.push_back(validation.seconds);
    validation_cpu.push_back(validation.cpu_seconds);
    reads.push_back(read_stage());
    if (reads.back().chunks != stage * kChunksPerBlock || reads.back().out_of_order != 0) {
      throw std::runtime_error("the reader did not return every chunk in order");
    }
  }

  std::fprintf(stderr, "measuring the floors\n");
  const std::string dir = find_cache_dir();
  std::vector<BlockImage> blocks;
  for (uint32_t b = 0; b < cache_blocks; ++b) blocks.push_back(load_block(dir + "/ima-cache-" + std::to_string(b)));

  qom_login login{};
  if (attestation_agent_qomc_app_login_internal(&login) != 0) throw std::runtime_error("chip login");
  std::vector<double> read_floor_by_block;
  std::vector<double> validation_floor_by_block;
  for (const BlockImage &block : blocks) {
    read_floor_by_block.push_back(read_floor(std::span(&block, 1), login.app));
    validation_floor_by_block.push_back(validation_floor(std::span(&block, 1)));
  }
  attestation_agent_qomc_app_logout(&login);
  auto prefix = [](const std::vector<double> &v, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += v[i];
    return sum;
  };
  // The fastest of three: a floor is what the machine can do, and one pass
  // slowed by the machine's other load would lift the ratio against it.
  double drain_floor_seconds = drain_floor(blocks, dir);
  for (int run = 1; run < 3; ++run) drain_floor_seconds = std::min(drain_floor_seconds, drain_floor(blocks, dir));

  std::vector<Row> rows;
  rows.push_back(block_digest_row(blocks, dir));
  const uint32_t kernel_blocks = cache_blocks * kChunksPerBlock;
  rows.push_back(Row{"drain, " + std::to_string(kernel_blocks) + " kernel blocks", drain_seconds, drain_floor_seconds,
                     "s", 1.3});
  rows.push_back(Row{"read-back, " + std::to_string(cache_blocks) + " blocks, signed", reads.back().seconds,
                     prefix(read_floor_by_block, cache_blocks), "s", 1.5});
  rows.push_back(Row{"start-up validation, " + std::to_string(cache_blocks) + " blocks", validation_seconds.back(),
                     prefix(validation_floor_by_block, cache_blocks), "s", 1.5});
  // The floors are one thread's work; these say what the second thread cost.
  rows.push_back(Row{"drain, CPU time of all threads", drain_cpu, drain_floor_seconds, "s", 0});
  // The drain's wall time within the appends; the rest is the drain job's
  // own (reading each kernel block file and checking it, starting the run).
  double in_appends = 0;
  for (const std::vector<double> &stage : appends) {
    for (const double seconds : stage) in_appends += seconds;
  }
  rows.push_back(Row{"drain, within at_ima_cache_add", in_appends, drain_floor_seconds, "s", 0});
  if (std::getenv("IMABENCH_APPENDS") != nullptr) {
    for (size_t k = 0; k < kChunksPerBlock; ++k) {
      std::fprintf(stderr, "fill %zu:", k + 1);
      for (const std::vector<double> &stage : appends) std::fprintf(stderr, " %.2f", stage[k] * 1000);
      std::fprintf(stderr, "\n");
    }
  }
  rows.push_back(Row{"start-up validation, CPU time of all threads", validation_cpu.back(),
                     prefix(validation_floor_by_block, cache_blocks), "s", 0});
  double read_peak = 0;
  for (const ReadResult &r : reads) read_peak = std::max(read_peak, r.peak_kib);
  rows.push_back(Row{"drain peak RSS above baseline (floor: limit)", drain_peak / 1024, 4.0, "Mi", 1.0});
  rows.push_back(Row{"reader peak RSS above baseline (floor: limit)", read_peak / 1024, 4.0, "Mi", 0});

  // Growth: one append at a given fill of its block, median over the
  // blocks; its floor is the digest of the used part after it.
  for (uint32_t fill : {1u, 25u, 50u, 75u, 100u}) {
    std::vector<double> figure;
    std::vector<double> floor;
    uint8_t digest[32];
    for (size_t b = 0; b < blocks.size(); ++b) {
      figure.push_back(appends[b][fill - 1] * 1000);
      const BlockImage &block = blocks[b];
      const auto start = std::chrono::steady_clock::now();
      sha256(std::span<const uint8_t>(block.used).subspan(32, block.record_ends[fill - 1] - 32), digest);
      floor.push_back(seconds_since(start) * 1000);
    }
    rows.push_back(Row{"append of chunk " + std::to_string(fill) + " of its block", median(figure), median(floor),
                       "ms", 0});
  }
  for (uint32_t size = 1; size <= cache_blocks; size = size < cache_blocks && size * 2 > cache_blocks ? cache_blocks : size * 2) {
    rows.push_back(Row{"read-back at " + std::to_string(size) + " blocks", reads[size - 1].seconds,
                       prefix(read_floor_by_block, size), "s", 0});
    if (size == cache_blocks) break;
  }
  for (uint32_t size = 1; size <= cache_blocks; size = size < cache_blocks && size * 2 > cache_blocks ? cache_blocks : size * 2) {
    rows.push_back(Row{"start-up validation at " + std::to_string(size) + " blocks", validation_seconds[size - 1],
                       prefix(validation_floor_by_block, size), "s", 0});
    if (size == cache_blocks) break;
  }

  uint64_t chunk_bytes = 0;
  for (const BlockImage &block : blocks) chunk_bytes += block.used.size();
  std::printf("cache: %u blocks, %u kernel blocks of 1000 records, %.1f MB used, %.2f GB digested by the appends; %s\n",
              cache_blocks, kernel_blocks, static_cast<double>(chunk_bytes) / 1e6,
              static_cast<double>(digested_bytes(blocks)) / 1e9,
              one_thread ? "digests on one thread" : "digests on two threads");
  print_table(rows);
  return 0;
}

}  // namespace
}  // namespace imabench

int main(int argc, char **argv) {
  uint32_t cache_blocks = 10;
  bool one_thread = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cache-blocks") == 0 && i + 1 < argc) {
      cache_blocks = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--one-thread") == 0) {
      one_thread = true;
    } else {
      std::fprintf(stderr, "usage: %s [--cache-blocks N] [--one-thread]\n", argv[0]);
      return 2;
    }
  }
  if (cache_blocks < 1 || cache_blocks > 199) {
    std::fprintf(stderr, "--cache-blocks: 1 to 199\n");
    return 2;
  }
  try {
    return imabench::run(cache_blocks, one_thread);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "imabench_macro: %s\n", e.what());
    return 1;
  }
}
