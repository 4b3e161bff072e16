/*
 * Reads two things from the kernel's security filesystem. The first is whether it signs, taken
 * from the number in sign_enabled. The second is kernel block 0, which is size-checked, unpacked
 * and hashed with SHA-256. Each file is opened through KernelFile, which closes its descriptor
 * when it goes out of scope.
 */
#include "inspect/kernel_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/file_io.h"
#include "tolva/zq.h"

namespace imacache {
namespace {

constexpr const char *kSignEnabled = "/sys/kernel/security/tolva_ima/sign_enabled";

// The kernel's files, opened without following a link or blocking on a FIFO.
class KernelFile {
 public:
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO. A
  // failed open leaves fd_ negative, which valid() reports.
  explicit KernelFile(const char *path) : fd_(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {}
  ~KernelFile() {
    if (fd_ >= 0) close(fd_);
  }
  KernelFile(const KernelFile &) = delete;
  KernelFile &operator=(const KernelFile &) = delete;
  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<bool> kernel_signs() {
  const KernelFile fd(kSignEnabled);
  if (!fd.valid()) return std::nullopt;
  std::array<char, 32> text{};
  // One byte fewer than the buffer is read, so the zero-filled last byte always terminates the
  // text for sscanf.
  const uint64_t got = read_full(fd.get(), {reinterpret_cast<uint8_t *>(text.data()), text.size() - 1});
  int value = 0;
  // An empty file, or text such as "x", gives nothing. "1\n" gives true and "0" gives false.
  if (got == 0 || std::sscanf(text.data(), "%d", &value) != 1) return std::nullopt;
  return value != 0;
}

std::optional<BootAggregateBlock> read_boot_aggregate_block(std::string &why) {
  const KernelBlockPath path = kernel_block_path(0);
  const KernelFile fd(path.text);
  struct stat st {};
  if (!fd.valid()) {
    // errno still holds the open's error here, because no call comes between the open and this
    // line.
    why = std::string(path.text) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = std::string(path.text) + ": not a regular file";
    return std::nullopt;
  }
  BootAggregateBlock block;
  block.bytes.resize(kBlockBufferSize);
  // The buffer is shrunk to the bytes actually read. If the read filled it completely, the file
  // may be longer, so only files strictly smaller than kBlockBufferSize are accepted.
  block.bytes.resize(read_full(fd.get(), block.bytes));
  if (block.bytes.size() >= kBlockBufferSize) {
    why = std::string(path.text) + ": larger than a kernel block may be";
    return std::nullopt;
  }
  block.message = unpack_signed_block(block.bytes);
  if (!block.message || block_with_records(*block.message) == nullptr) {
    why = std::string(path.text) + ": not a kernel block with records";
    return std::nullopt;
  }
  zq_SHA256_CTX context{};
  zq_SHA256_Init(&context);
  // The hash covers exactly the bytes read, the same bytes that were unpacked above.
  zq_SHA256_Update(&context, block.bytes.data(), block.bytes.size());
  zq_SHA256_Final(block.digest.data(), &context);
  return block;
}

}  // namespace imacache
