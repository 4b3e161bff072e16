/*
 * Runs a long-lived agent in a forked child connected by two close-on-exec pipes. The child starts
 * the cache library, logs in, sends "ready", and then answers each request line: it drains chunks
 * from its own cursor and sends one line per chunk, followed by "end". The parent checks those
 * lines in order against the digests World recorded. start must come before read_along, which
 * checks nothing while no child runs. stop kills and reaps the child and closes both pipes.
 */
#include "long_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "crash_checks.h"
#include "crypto.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"

namespace crash {
namespace {

std::string hex_of(const kernelsim::Digest &digest) {
  // Lowercase, high nibble first: byte 0x3a becomes "3a".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An error or a zero-byte write fails the whole send without retrying.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one byte at a time so nothing past the newline is consumed; at end of input a partial line
// is dropped and nullopt returned.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// The reader process: on each line from the harness it reads on to the end
// and answers one line per chunk ("<kernel block> <digest hex>"), then
// "end". A step that gives up its cursor (the next block has no file yet)
// is taken up again where it stopped, as an agent does ("restart").
[[noreturn]] void serve(int in, int out) {
  imatest::DiagSession diag(trace_flags());
  // Distinct exit codes tell the start-up failures apart; the parent, seeing no "ready", stops the
  // child.
  if (at_ima_cache_init() != 1) _exit(2);
  qom_login login{};
  if (attestation_agent_qomc_app_login_internal(&login) != 0) _exit(3);
  // Its start-up (and the validation it may run) is over: the harness goes on.
  if (!write_all(out, "ready\n")) _exit(4);
  // The cursor lives across requests, so each request reads on from where the last one stopped.
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  bool open = false;
  // The event a fresh read_start begins from once the cursor has been dropped.
  uint64_t next_event = 1;
  while (read_line(in)) {
    std::ostringstream answer;
    for (;;) {
      IMACacheChunk record{};
      int r = 0;
      if (!open) {
        r = at_ima_cache_read_start(next_event, &record, &block, &offset, &fd, &login);
        open = r == 1;
        // The cursor stays open, but the answer ends here; a later request continues with
        // read_next.
        if (r == 1 && record.block_data.len == 0) r = 0;  // nothing at that event yet
      } else {
        r = at_ima_cache_read_next(&record, &block, &offset, &fd, &login);
        // Any result other than 1 or 0 drops the cursor, reports "restart" and starts again from
        // next_event within the same request.
        if (r != 1 && r != 0) {
          at_ima_cache_read_done(&block, &offset, &fd);
          open = false;
          answer << "restart\n";
          tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
          continue;
        }
      }
      // 0 means no further chunk for now, which ends this answer.
      if (r != 1) {
        tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
        break;
      }
      const imatest::ChunkContent content = imatest::content_of(record);
      const kernelsim::Digest digest =
          kernelsim::sha256({record.block_data.data, static_cast<size_t>(record.block_data.len)});
      answer << content.block_number << " " << hex_of(digest) << "\n";
      // The first event of the following kernel block: after block 7 the restart point is event
      // 7001.
      next_event = static_cast<uint64_t>(content.block_number) * 1000 + 1;
      tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
    }
    answer << "end\n";
    if (!write_all(out, answer.str())) break;
  }
  // Reached when the harness closes its pipe or a reply cannot be written.
  _exit(0);
}

}  // namespace

LongReader::~LongReader() { stop(); }

void LongReader::start() {
  // Stopping first kills any earlier child and closes its pipes before new ones are made.
  stop();
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("crash: pipe");
  pid_ = fork();
  if (pid_ == 0) {
    close(down[1]);
    close(up[0]);
    serve(down[0], up[1]);
  }
  // Closing the child's ends here lets either side see end of input once the other exits.
  close(down[0]);
  close(up[1]);
  to_reader_ = down[1];
  from_reader_ = up[0];
  // A new reader begins at event 1, so kernel block 1 is due first.
  next_ = 1;
  // Anything but "ready", end of input included, stops the child, and running() then returns
  // false.
  if (read_line(from_reader_) != std::optional<std::string>("ready")) stop();
}

void LongReader::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (to_reader_ >= 0) close(to_reader_);
  if (from_reader_ >= 0) close(from_reader_);
  pid_ = -1;
  to_reader_ = from_reader_ = -1;
}

std::string LongReader::read_along(const World &world) {
  // With no reader running there is nothing to check, and the result is empty.
  if (pid_ <= 0) return "";
  if (!write_all(to_reader_, "read\n")) return "the long-lived reader is gone";
  for (;;) {
    const std::optional<std::string> line = read_line(from_reader_);
    if (!line) return "the long-lived reader died";
    if (*line == "end") return "";
    if (*line == "restart") {
      // Restarts are counted, not treated as faults.
      ++restarts_;
      continue;
    }
    std::istringstream fields(*line);
    int32_t number = -1;
    std::string hex;
    fields >> number >> hex;
    // A repeated or skipped block fails here; an unparsable line leaves number at -1 and fails
    // too.
    if (number != static_cast<int32_t>(next_)) {
      return "the long-lived reader got kernel block " + std::to_string(number) + " where " + std::to_string(next_) +
             " was due";
    }
    // The block must be one already published, with exactly the digest recorded when it was
    // published.
    if (next_ > world.published() || hex != hex_of(world.digest(next_))) {
      return "the long-lived reader got kernel block " + std::to_string(number) + " other than the kernel published";
    }
    ++next_;
    ++chunks_;
  }
}

}  // namespace crash
