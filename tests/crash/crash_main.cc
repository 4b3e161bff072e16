// imacrash: kills the cron drain at named and at random moments, restarts
// with the meta block kept or gone, and checks that nothing was lost,
// repeated, served damaged or left locked. Runs inside imasandbox.
//
//   imacrash [--kills N] [--seed S] [--points a,b,...] [--round-blocks R] [--restart MODE]
//     --kills N         SIGKILLs to deliver (default 300)
//     --seed S          seed of every choice; printed, so a run can be repeated
//     --points LIST     kill points to use (default all; see kill_points.h)
//     --round-blocks R  kernel blocks per simulated node before a new one (default 400)
//     --restart MODE    kept, removed or both (default): the meta block after a kill
//     --keep-going      after a fault, report it and go on with a new node
//     --trace           every process traces all debug flags (slow; for following a fault)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_checks.h"
#include "crash_world.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "kill_points.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace crash {
namespace {

constexpr uint32_t kChunksPerBlock = 100;
constexpr auto kDrainLimit = std::chrono::seconds(300);

struct Settings {
  uint32_t kills = 300;
  uint64_t seed = 0;
  std::vector<KillPoint> points;
  uint32_t round_blocks = 400;
  bool keep_going = false;
  std::string restart = "both";
};

[[noreturn]] void usage(const std::string &why) {
  std::fprintf(stderr,
               "imacrash: %s\nusage: imacrash [--kills N] [--seed S] [--points a,b,...] [--round-blocks R]\n"
               "       [--restart kept|removed|both] [--keep-going] [--trace]\n",
               why.c_str());
  std::exit(2);
}

Settings parse(int argc, char **argv) {
  Settings s;
  s.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--trace") {
      trace_everything();
      continue;
    }
    if (arg == "--keep-going") {
      s.keep_going = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--kills") {
      s.kills = static_cast<uint32_t>(std::stoul(value));
    } else if (arg == "--seed") {
      s.seed = std::stoull(value);
    } else if (arg == "--restart") {
      if (value != "kept" && value != "removed" && value != "both") usage("--restart kept|removed|both");
      s.restart = value;
    } else if (arg == "--round-blocks") {
      s.round_blocks = static_cast<uint32_t>(std::stoul(value));
    } else if (arg == "--points") {
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) {
        const auto point = point_named(name);
        if (!point) usage("unknown kill point " + name);
        s.points.push_back(*point);
      }
    } else {
      usage("unknown option " + arg);
    }
  }
  if (s.points.empty()) {
    for (const PointName &p : point_names()) s.points.push_back(p.point);
  }
  if (s.round_blocks < kChunksPerBlock) usage("--round-blocks below one cache block");
  return s;
}

// One kill: where, and how much the kernel publishes first so the drain
// gets there.
struct Plan {
  KillPoint point = KillPoint::random;
  uint32_t publish = 1;
  uint32_t occurrence = 1;
  std::chrono::microseconds delay{0};
};

class Harness {
 public:
  explicit Harness(const Settings &settings) : settings_(settings), rng_(settings.seed) {}

  int run();

 private:
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  Plan plan();
  int killed_drain(const Plan &plan);
  bool restart_and_check(const Plan &plan, uint32_t kill);
  void calibrate();

  Settings settings_;
  std::mt19937_64 rng_;
  World world_;
  uint32_t round_ = 0;
  double init_us_ = 0;       // a drain process's start, from fork to its first block
  double per_block_us_ = 0;  // a drain's time per kernel block
  std::map<KillPoint, uint32_t> kills_, missed_, faults_;
  uint32_t kept_ = 0, removed_ = 0;
  uint64_t events_checked_ = 0;
  uint32_t extra_runs_ = 0;  // restarts whose cache took a second drain run
};

Plan Harness::plan() {
  Plan p;
  p.point = settings_.points[below(static_cast<uint32_t>(settings_.points.size()))];
  const uint32_t cached = world_.published();
  const uint32_t to_close = kChunksPerBlock - cached % kChunksPerBlock;  // the block that fills one
  const uint32_t to_create = cached % kChunksPerBlock == 0 ? 1 : to_close + 1;
  if (needs_close(p.point)) {
    p.publish = to_close + below(3);
  } else if (needs_creation(p.point)) {
    p.publish = to_create + below(3);
    if (p.point == KillPoint::zero_fill) p.occurrence = 1 + below(zero_fill_writes());
  } else {
    p.publish = 1 + below(20);
    p.occurrence = 1 + below(p.publish);
  }
  if (p.point == KillPoint::random) {
    const double span = init_us_ + per_block_us_ * p.publish;
    p.delay = std::chrono::microseconds(static_cast<int64_t>(span * (below(1000) / 1000.0)));
  }
  return p;
}

// The cron program's run, killed where the plan says: 128 + SIGKILL when it
// was, else its own status.
int Harness::killed_drain(const Plan &plan) {
  imatest::Child cron([&plan] {
    imatest::DiagSession diag(trace_flags());
    if (at_ima_cache_lib_init() != 1) return 10;
    if (plan.point != KillPoint::random) arm(plan.point, plan.occurrence);
    return ima_cache_read_job(1) == 0 ? 0 : 11;
  });
  if (plan.point == KillPoint::random) {
    std::this_thread::sleep_for(plan.delay);
    kill(cron.pid(), SIGKILL);
  }
  return cron.wait(kDrainLimit);
}

bool Harness::restart_and_check(const Plan &plan, uint32_t kill) {
  const bool keep = settings_.restart == "both" ? below(2) == 0 : settings_.restart == "kept";
  if (keep) {
    ++kept_;
  } else {
    ++removed_;
    World::remove_meta_object();
  }
  std::string fault = check_start_up();
  int runs = 0;
  if (fault.empty()) fault = check_full_drain(world_.published(), runs);
  if (runs > 1) ++extra_runs_;
  if (fault.empty()) fault = check_read_back(world_);
  if (fault.empty()) fault = check_locks_at_rest();
  if (fault.empty()) fault = check_kernel_freed(world_.published());
  if (fault.empty()) {
    events_checked_ += uint64_t{world_.published()} * 1000;
    return true;
  }
  std::printf("FAULT after kill %u: %s\n  point %.*s occurrence %u, published %u (round %u), meta block %s\n"
              "  repeat with: --seed %llu\n",
              kill, fault.c_str(), static_cast<int>(name_of(plan.point).size()), name_of(plan.point).data(),
              plan.occurrence, world_.published(), round_, keep ? "kept" : "removed",
              static_cast<unsigned long long>(settings_.seed));
  print_state();
  return false;
}

// How long a drain process takes, so random kills land inside one.
void Harness::calibrate() {
  constexpr uint32_t kBlocks = 20;
  world_.publish(kBlocks);
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  const std::string fault = check_full_drain(world_.published(), runs);
  const auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (!fault.empty()) throw std::runtime_error("crash: first drain: " + fault);
  init_us_ = took * 0.2;
  per_block_us_ = took * 0.8 / kBlocks * 2;  // later blocks digest more of their cache block
}

int Harness::run() {
  std::printf("imacrash: seed %llu, %u kills, %zu kill points, %u kernel blocks per node\n",
              static_cast<unsigned long long>(settings_.seed), settings_.kills, settings_.points.size(),
              settings_.round_blocks);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  world_.new_round(round_);
  calibrate();
  uint32_t done = 0;
  uint32_t faults = 0;
  while (done < settings_.kills) {
    if (world_.published() >= settings_.round_blocks) world_.new_round(++round_);
    const Plan p = plan();
    world_.publish(p.publish);
    const int status = killed_drain(p);
    bool sound = true;
    if (status == 128 + SIGKILL) {
      ++done;
      ++kills_[p.point];
    } else if (status == 0) {
      ++missed_[p.point];
    } else {
      std::printf("FAULT: the drain ended with status %d before point %.*s (seed %llu)\n", status,
                  static_cast<int>(name_of(p.point).size()), name_of(p.point).data(),
                  static_cast<unsigned long long>(settings_.seed));
      print_state();
      sound = false;
    }
    if (sound) sound = restart_and_check(p, done);
    if (!sound) {
      ++faults;
      ++faults_[p.point];
      if (!settings_.keep_going) return 1;
      world_.new_round(++round_);  // the damage stays with the node it was found on
    }
    if (done % 50 == 0 && status == 128 + SIGKILL) {
      std::printf("  %u kills, node %u at kernel block %u\n", done, round_, world_.published());
      std::fflush(stdout);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-18s %6s %8s %8s\n", "kill point", "kills", "missed", "faults");
  for (const PointName &p : point_names()) {
    if (kills_.count(p.point) == 0 && missed_.count(p.point) == 0) continue;
    std::printf("%-18.*s %6u %8u %8u\n", static_cast<int>(p.name.size()), p.name.data(), kills_[p.point],
                missed_[p.point], faults_[p.point]);
  }
  std::printf("kills %u; restarts with the meta block kept %u, removed %u (%u needed a second drain run); "
              "nodes %u; events read back and checked %llu; %.1f s\n",
              done, kept_, removed_, extra_runs_, round_ + 1, static_cast<unsigned long long>(events_checked_),
              seconds);
  if (tracing()) print_state();
  if (faults != 0) {
    std::printf("FAULTS: %u\n", faults);
    return 1;
  }
  std::printf("no fault: nothing lost, repeated, served damaged or left locked\n");
  return 0;
}

}  // namespace
}  // namespace crash

int main(int argc, char **argv) {
  try {
    crash::Harness harness(crash::parse(argc, argv));
    return harness.run();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "imacrash: %s\n", e.what());
    return 1;
  }
}
