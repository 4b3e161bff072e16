/*
 * Builds a meta block the way start-up would. It creates the shared-memory object exclusively,
 * sizes and maps it, opens the semaphore set, initialises the block and publishes it through
 * imacache::g_meta, and the destructor undoes each step. The semaphore accessors read the set
 * through semctl. eventually polls a condition every millisecond until a deadline.
 */
#include "support/shared_meta.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "cache/lock_set.h"
#include "cache/meta_block.h"

namespace imatest {

namespace {

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

SharedMeta::SharedMeta() {
  // O_EXCL makes construction fail when an object of that name already exists, so two live
  // SharedMeta objects cannot share one block.
  fd_ = shm_open(IMA_CACHE_META_NAME, O_RDWR | O_CREAT | O_EXCL, imacache::kMetaMode);
  if (fd_ < 0) fail("shm_open " IMA_CACHE_META_NAME);
  if (ftruncate(fd_, IMA_CACHE_META_SIZE) != 0) fail("ftruncate");
  void *map = mmap(nullptr, IMA_CACHE_META_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) fail("mmap");
  meta_ = static_cast<ima_cache_meta *>(map);
  set_ = imacache::open_or_create_lock_set();
  if (set_ < 0) fail("semaphore set");
  imacache::initialise_meta_block(*meta_, set_);
  meta_->meta_size = IMA_CACHE_META_SIZE;  // complete, as a finished start-up leaves it
  imacache::g_meta = meta_;
}

SharedMeta::~SharedMeta() {
  imacache::g_meta = nullptr;
  munmap(meta_, IMA_CACHE_META_SIZE);
  close(fd_);
  shm_unlink(IMA_CACHE_META_NAME);
  semctl(set_, 0, IPC_RMID);
}

std::span<const uint8_t> SharedMeta::bytes() const {
  return {reinterpret_cast<const uint8_t *>(meta_), IMA_CACHE_META_SIZE};
}

int SharedMeta::value(int n) const { return semctl(set_, n, GETVAL); }
int SharedMeta::waiting_to_rise(int n) const { return semctl(set_, n, GETNCNT); }
int SharedMeta::waiting_for_zero(int n) const { return semctl(set_, n, GETZCNT); }

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The deadline is checked only after the condition fails, so a condition that holds on its
    // first call succeeds even with a zero limit.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace imatest
