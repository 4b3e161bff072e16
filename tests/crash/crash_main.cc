// imacrash: kills the processes of the cache at named and at random
// moments (the cron drain, the builder of the meta block, a later process
// validating, an agent reading), restarts with the meta block kept or gone,
// and checks that nothing was lost, repeated, served damaged, reported
// damaged while intact, freed before it was safely on disk or left locked,
// and that the live meta block is the one the files rebuild. Runs inside
// imasandbox.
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
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_checks.h"
#include "crash_world.h"
#include "free_guard.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "kill_points.h"
#include "long_reader.h"
#include "support/diag_session.h"
#include "support/sandbox.h"
#include "support/syslog_capture.h"

namespace crash {
namespace {

constexpr uint32_t kChunksPerBlock = 100;
constexpr auto kLimit = std::chrono::seconds(300);
constexpr int kKilled = 128 + SIGKILL;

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

// One kill: where, and how much the kernel publishes first so the victim
// gets there.
struct Plan {
  KillPoint point = KillPoint::random;
  uint32_t publish = 1;
  uint32_t occurrence = 1;
  std::chrono::microseconds delay{0};
  uint64_t seed = 0;
};

class Harness {
 public:
  explicit Harness(const Settings &settings) : settings_(settings), rng_(settings.seed) {}

  int run();

 private:
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  Plan plan();
  int kill_drain(const Plan &plan);
  int kill_builder(const Plan &plan);
  int kill_validator(const Plan &plan);
  int kill_agent(const Plan &plan);
  int kill(const Plan &plan);
  std::string check(const Plan &plan, bool keep);
  bool restart_and_check(const Plan &plan, uint32_t kill);
  void calibrate();
  void new_round();

  Settings settings_;
  std::mt19937_64 rng_;
  World world_;
  imatest::SyslogCapture syslog_;
  size_t messages_seen_ = 0;
  LongReader reader_;
  DiskState damaged_earlier_;  // damage seen before the kill's own victim ran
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
  p.seed = rng_();
  const uint32_t cached = world_.published();
  const uint32_t to_close = kChunksPerBlock - cached % kChunksPerBlock;  // the block that fills one
  const uint32_t to_create = cached % kChunksPerBlock == 0 ? 1 : to_close + 1;
  switch (victim_of(p.point)) {
    case Victim::drain:
      if (needs_close(p.point)) {
        p.publish = to_close + below(3);
      } else if (needs_creation(p.point)) {
        p.publish = to_create + below(3);
        if (p.point == KillPoint::zero_fill) p.occurrence = 1 + below(zero_fill_writes());
      } else if (p.point == KillPoint::meta_write) {
        p.publish = 1 + below(20);
        p.occurrence = 1 + below(2 * p.publish + 2);  // two write sections an append, a few a run
      } else {
        p.publish = 1 + below(20);
        p.occurrence = 1 + below(p.publish);
      }
      break;
    case Victim::builder:
      // A rebuild needs a closed block the kernel has freed.
      p.publish = cached < kChunksPerBlock ? to_close + below(20) : 1 + below(20);
      if (p.point == KillPoint::rebuild_read) p.occurrence = 1 + below(3);
      break;
    case Victim::validator:
    case Victim::agent:
      p.publish = 1 + below(20);
      p.occurrence = 1 + below(p.publish);
      break;
  }
  if (p.point == KillPoint::random || p.point == KillPoint::agent_read) {
    const double span = init_us_ + per_block_us_ * p.publish;
    p.delay = std::chrono::microseconds(static_cast<int64_t>(span * (below(1000) / 1000.0)));
  }
  return p;
}

// The cron program's run, killed where the plan says: 128 + SIGKILL when it
// was, else its own status.
int Harness::kill_drain(const Plan &plan) {
  imatest::Child cron([&plan] {
    imatest::DiagSession diag(trace_flags());
    if (at_ima_cache_lib_init() != 1) return 10;
    if (plan.point != KillPoint::random) arm(plan.point, plan.occurrence, plan.seed);
    return ima_cache_read_job(1) == 0 ? 0 : 11;
  });
  if (plan.point == KillPoint::random) {
    std::this_thread::sleep_for(plan.delay);
    ::kill(cron.pid(), SIGKILL);
  }
  return cron.wait(kLimit);
}

// The cache drained whole, every process stopped and the meta block lost;
// the start-up that builds it again dies at the planned step.
int Harness::kill_builder(const Plan &plan) {
  // A fresh boot's builder makes the directory; any other rebuilds.
  if (plan.point != KillPoint::build_directory) {
    int runs = 0;
    if (const std::string fault = check_full_drain(world_.published(), runs); !fault.empty()) {
      std::printf("FAULT before the builder's kill: %s\n", fault.c_str());
      return 12;
    }
  }
  reader_.stop();
  World::remove_meta_object();
  imatest::Child builder([&plan] {
    imatest::DiagSession diag(trace_flags());
    arm(plan.point, plan.occurrence, plan.seed);
    return at_ima_cache_init() == 1 ? 0 : 10;
  });
  return builder.wait(kLimit);
}

// A drain dies after a header write, leaving its write block's digest
// stale; the next process's start-up validation, which drops that block,
// dies at the planned step.
int Harness::kill_validator(const Plan &plan) {
  imatest::Child cron([&plan] {
    imatest::DiagSession diag(trace_flags());
    if (at_ima_cache_lib_init() != 1) return 10;
    arm(KillPoint::after_header, plan.occurrence);
    return ima_cache_read_job(1) == 0 ? 0 : 11;
  });
  const int drained = cron.wait(kLimit);
  if (drained != kKilled) return drained;
  // The damage the validator is about to find (and report) before it dies.
  damaged_earlier_ = look_at_disk();
  imatest::Child validator([&plan] {
    imatest::DiagSession diag(trace_flags());
    arm(plan.point, 1, plan.seed);
    return at_ima_cache_init() == 1 ? 0 : 10;
  });
  return validator.wait(kLimit);
}

// An agent reading the cache from event 1 (draining at its end, as agents
// do), killed at a seeded moment.
int Harness::kill_agent(const Plan &plan) {
  imatest::Child agent([] {
    imatest::DiagSession diag(trace_flags());
    if (at_ima_cache_init() != 1) return 10;
    qom_login login{};
    (void)attestation_agent_qomc_app_login_internal(&login);
    IMACacheChunk record{};
    uint8_t block = 0;
    uint32_t offset = 0;
    int32_t fd = -1;
    for (int r = at_ima_cache_read_start(1, &record, &block, &offset, &fd, &login); r == 1;
         r = at_ima_cache_read_next(&record, &block, &offset, &fd, &login)) {
      tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
      record = IMACacheChunk{};
    }
    tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
    at_ima_cache_read_done(&block, &offset, &fd);
    return 0;
  });
  std::this_thread::sleep_for(plan.delay);
  ::kill(agent.pid(), SIGKILL);
  return agent.wait(kLimit);
}

int Harness::kill(const Plan &plan) {
  switch (victim_of(plan.point)) {
    case Victim::drain:
      return kill_drain(plan);
    case Victim::builder:
      return kill_builder(plan);
    case Victim::validator:
      return kill_validator(plan);
    case Victim::agent:
      return kill_agent(plan);
  }
  return 99;
}

// Everything that must hold after a kill and a restart; empty when it did.
std::string Harness::check(const Plan &plan, bool keep) {
  DiskState disk = look_at_disk();
  disk.damaged.insert(disk.damaged.end(), damaged_earlier_.damaged.begin(), damaged_earlier_.damaged.end());
  damaged_earlier_ = DiskState{};
  if (!keep) {
    reader_.stop();
    World::remove_meta_object();
  }
  std::string fault = check_start_up();
  int runs = 0;
  if (fault.empty()) fault = check_full_drain(world_.published(), runs);
  if (runs > 1) ++extra_runs_;
  if (fault.empty()) fault = check_read_back(world_);
  if (fault.empty()) fault = reader_.read_along(world_);
  if (fault.empty()) fault = check_locks_at_rest();
  if (fault.empty()) fault = check_kernel_freed(world_.published());
  if (fault.empty()) {
    for (const std::string &f : take_free_faults()) fault = f;
  }
  if (fault.empty()) {
    syslog_.settle();
    const std::vector<std::string> all = syslog_.messages();
    const std::vector<std::string> since(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(messages_seen_, all.size())), all.end());
    messages_seen_ = all.size();
    fault = check_damage_reports(world_, disk, since);
  }
  if (fault.empty()) {
    reader_.stop();
    fault = check_meta_as_rebuilt(world_.published());
  }
  // Every process stopped: the long-lived reader starts again, to stay
  // open across the next kill and the repairs after it.
  if (fault.empty()) reader_.start();
  (void)plan;
  return fault;
}

bool Harness::restart_and_check(const Plan &plan, uint32_t kill) {
  // The builder's half-built block must be met by the next start-up.
  const bool keep = victim_of(plan.point) == Victim::builder ||
                    (settings_.restart == "both" ? below(2) == 0 : settings_.restart == "kept");
  if (keep) {
    ++kept_;
  } else {
    ++removed_;
  }
  const std::string fault = check(plan, keep);
  if (fault.empty()) {
    events_checked_ += uint64_t{world_.published()} * 1000;
    return true;
  }
  std::printf(
      "FAULT after kill %u: %s\n  point %.*s occurrence %u, published %u (round %u), meta block %s\n"
      "  repeat with: --seed %llu\n",
      kill, fault.c_str(), static_cast<int>(name_of(plan.point).size()), name_of(plan.point).data(), plan.occurrence,
      world_.published(), round_, keep ? "kept" : "removed", static_cast<unsigned long long>(settings_.seed));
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

void Harness::new_round() {
  reader_.stop();
  world_.new_round(round_);
  (void)take_free_faults();
}

int Harness::run() {
  std::printf("imacrash: seed %llu, %u kills, %zu kill points, %u kernel blocks per node\n",
              static_cast<unsigned long long>(settings_.seed), settings_.kills, settings_.points.size(),
              settings_.round_blocks);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  new_round();
  calibrate();
  reader_.start();
  uint32_t done = 0;
  uint32_t faults = 0;
  while (done < settings_.kills) {
    Plan p = plan();
    if (world_.published() + p.publish > settings_.round_blocks || p.point == KillPoint::build_directory) {
      const KillPoint point = p.point;
      ++round_;
      new_round();
      p = plan();
      p.point = point;
      if (point != KillPoint::build_directory) reader_.start();
    }
    world_.publish(p.publish);
    const int status = kill(p);
    bool sound = true;
    if (status == kKilled) {
      ++done;
      ++kills_[p.point];
    } else if (status == 0 || (status == 11 && victim_of(p.point) != Victim::drain)) {
      ++missed_[p.point];  // the victim finished before the point
    } else {
      std::printf("FAULT: the victim ended with status %d before point %.*s (seed %llu)\n", status,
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
      ++round_;
      new_round();  // the damage stays with the node it was found on
    }
    if (done % 50 == 0 && status == kKilled) {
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
  std::printf(
      "kills %u; restarts with the meta block kept %u, removed %u (%u needed a second drain run); "
      "nodes %u; events read back and checked %llu; %llu chunks read by long-lived readers (%u restarted); "
      "%.1f s\n",
      done, kept_, removed_, extra_runs_, round_ + 1, static_cast<unsigned long long>(events_checked_),
      static_cast<unsigned long long>(reader_.chunks()), reader_.restarts(), seconds);
  if (tracing()) print_state();
  if (faults != 0) {
    std::printf("FAULTS: %u\n", faults);
    return 1;
  }
  std::printf(
      "no fault: nothing lost, repeated, served damaged, reported damaged while intact, freed before it "
      "was closed, or left locked; the live meta block was the one the files rebuild\n");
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
