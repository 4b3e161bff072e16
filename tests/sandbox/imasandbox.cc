// imasandbox: runs one command in private mount, IPC, UTS and PID namespaces
// on a throw-away overlay of the machine's root, so that a test may create,
// remove and lock the system paths the library uses without reaching the
// machine's own.
//
//   imasandbox [--bind DIR]... [--bind-rw DIR]... [--] COMMAND [ARG]...
//
// Inside: / is an overlay (lower: the real /, upper: tmpfs), /tmp, /dev,
// /dev/shm and /sys/kernel/security are fresh tmpfs, /proc belongs to the new
// PID namespace, /sys is read-only, and each --bind DIR is the real DIR,
// read-only, at the same path; each --bind-rw DIR likewise but writable (for
// a program's results, such as a fuzzer's corpus). "/.imasandbox" marks the
// inside.
//
// Exits with the command's status; 125 when the sandbox cannot be built, so
// a test that cannot get its namespaces fails, never skips.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kSetupFailed = 125;
constexpr const char *kStage = "/tmp";  // shadowed by a tmpfs in our namespace only
constexpr const char *kRoot = "/tmp/root";

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "imasandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stderr);
  _exit(kSetupFailed);
}

void must(int rc, const std::string &what) {
  if (rc != 0) die(what);
}

void mount_or_die(const char *src, const std::string &dst, const char *type, unsigned long flags,
                  const char *data = nullptr) {
  must(mount(src, dst.c_str(), type, flags, data), "mount " + dst);
}

void make_dirs(const std::string &path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    errno = ec.value();
    die("mkdir " + path);
  }
}

void write_file(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write " + path);
  close(fd);
}

// Bind the real file or directory `src` at `dst` inside the root.
void bind_tree(const std::string &src, const std::string &dst, bool is_dir, bool writable) {
  if (is_dir) {
    make_dirs(dst);
  } else {
    make_dirs(std::filesystem::path(dst).parent_path());
    write_file(dst, "");
  }
  mount_or_die(src.c_str(), dst, nullptr, MS_BIND | MS_REC);
  if (writable) return;
  mount_or_die(nullptr, dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV);
}

// Our own /dev: a tmpfs holding only the harmless character devices.
void build_dev(const std::string &root) {
  const std::string dev = root + "/dev";
  mount_or_die("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755");
  for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string target = dev + "/" + node;
    write_file(target, "");
    mount_or_die((std::string("/dev/") + node).c_str(), target, nullptr, MS_BIND);
  }
  make_dirs(dev + "/shm");
  mount_or_die("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  make_dirs(dev + "/pts");
  must(symlink("/proc/self/fd", (dev + "/fd").c_str()), "symlink /dev/fd");
  must(symlink("/proc/self/fd/0", (dev + "/stdin").c_str()), "symlink /dev/stdin");
  must(symlink("/proc/self/fd/1", (dev + "/stdout").c_str()), "symlink /dev/stdout");
  must(symlink("/proc/self/fd/2", (dev + "/stderr").c_str()), "symlink /dev/stderr");
}

// A tree to show inside, held open from before anything is mounted
// over the path it lies under (it may well lie under /tmp).
struct Bind {
  std::string path;
  int fd;
  bool is_dir;
  bool writable;
};

struct BindRequest {
  std::string path;
  bool writable;
};

std::vector<Bind> open_binds(const std::vector<BindRequest> &dirs) {
  std::vector<Bind> binds;
  for (const BindRequest &dir : dirs) {
    const int fd = open(dir.path.c_str(), O_PATH | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) die("open " + dir.path);
    binds.push_back({dir.path, fd, S_ISDIR(st.st_mode), dir.writable});
  }
  return binds;
}

void build_root(const std::vector<BindRequest> &dirs) {
  const std::vector<Bind> binds = open_binds(dirs);
  // Nothing we mount may propagate back to the machine.
  mount_or_die(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
  mount_or_die("tmpfs", kStage, "tmpfs", 0, "mode=0700");
  const std::string stage = kStage;
  make_dirs(stage + "/upper");
  make_dirs(stage + "/work");
  make_dirs(kRoot);
  const std::string options = "lowerdir=/,upperdir=" + stage + "/upper,workdir=" + stage + "/work";
  mount_or_die("overlay", kRoot, "overlay", 0, options.c_str());

  const std::string root = kRoot;
  mount_or_die("tmpfs", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  make_dirs(root + "/run");
  mount_or_die("tmpfs", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");

  // /sys read-only, with a private securityfs stand-in for the kernel's IMA export.
  mount_or_die("/sys", root + "/sys", nullptr, MS_BIND | MS_REC);
  mount_or_die(nullptr, root + "/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV);
  make_dirs(root + "/sys/kernel/security");  // exists on every kernel with sysfs
  mount_or_die("tmpfs", root + "/sys/kernel/security", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  make_dirs(root + "/sys/kernel/security/tolva_ima");

  build_dev(root);

  for (const Bind &b : binds) {
    bind_tree("/proc/self/fd/" + std::to_string(b.fd), root + b.path, b.is_dir, b.writable);
    close(b.fd);
  }
  write_file(root + "/.imasandbox", "1\n");

  must(chroot(kRoot), "chroot");
  must(chdir("/"), "chdir /");
  mount_or_die("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  // The tmpfs staging area stays mounted outside the new root; nothing can reach it.
}

void map_user_to_root(uid_t uid, gid_t gid) {
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
  write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

int wait_status_to_exit(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kSetupFailed;
}

// PID 1 of the namespace: runs the command and reaps every orphan until the
// command itself ends. When it returns, the kernel kills what is left.
int run_init(char **argv) {
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    execvp(argv[0], argv);
    std::fprintf(stderr, "imasandbox: exec %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      die("waitpid");
    }
    if (pid == child) return wait_status_to_exit(status);
  }
}

volatile pid_t g_init = 0;

void kill_namespace(int) {
  if (g_init > 0) kill(g_init, SIGKILL);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<BindRequest> binds;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--bind" || arg == "--bind-rw") && i + 1 < argc) {
      binds.push_back({std::filesystem::absolute(argv[++i]).lexically_normal().string(), arg == "--bind-rw"});
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: imasandbox [--bind DIR]... [--bind-rw DIR]... [--] COMMAND [ARG]...\n");
    return 2;
  }

  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid != 0) {
    must(unshare(CLONE_NEWUSER), "unshare user namespace");
    map_user_to_root(uid, gid);
  }
  must(unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWPID),
       "unshare mount, IPC, UTS and PID namespaces");

  pid_t init = fork();
  if (init < 0) die("fork");
  if (init == 0) {
    must(prctl(PR_SET_PDEATHSIG, SIGKILL), "prctl");
    build_root(binds);
    return run_init(argv + i);
  }
  // A timeout or Ctrl-C reaches us, not the namespace: end the namespace.
  g_init = init;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, kill_namespace);
  int status = 0;
  while (waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  return wait_status_to_exit(status);
}
