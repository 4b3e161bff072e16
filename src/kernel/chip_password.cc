#include "kernel/chip_password.h"

#include <string.h>

#include <cstdio>

#include "kernel/kernel_block.h"

namespace imacache {

void wipe_secret(void *memory, size_t size) { explicit_bzero(memory, size); }

ChipPassword::~ChipPassword() { wipe_secret(text_.data(), text_.size()); }

bool read_chip_password(ChipPassword &password) {
  auto &text = password.storage();
  wipe_secret(text.data(), text.size());
  UniqueFile file(std::fopen(kChipPasswordSetting, "re"));
  if (!file) return false;
  std::setvbuf(file.get(), nullptr, _IONBF, 0);  // no stdio copy of the secret left behind

  // One byte more than the longest password and its newline tells an
  // oversized setting apart.
  char raw[kChipPasswordMax + 2] = {};
  const size_t got = std::fread(raw, 1, sizeof raw, file.get());
  const bool read_error = std::ferror(file.get()) != 0;
  size_t length = got;
  if (length > 0 && raw[length - 1] == '\n') --length;

  const bool usable = !read_error && length > 0 && length <= kChipPasswordMax &&
                      memchr(raw, '\n', length) == nullptr && memchr(raw, '\0', length) == nullptr;
  if (usable) memcpy(text.data(), raw, length);
  wipe_secret(raw, sizeof raw);
  return usable;
}

}  // namespace imacache
