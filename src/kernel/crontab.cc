// get_periodicity_from_cron_file: the drain period configured in the
// crontab, from the minute and hour fields of its first line.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/kernel.h"
#include "kernel/kernel_block.h"

namespace {

constexpr const char *kCrontab = "/etc/cron.d/attestation_ima.crontab";
constexpr size_t kFieldSize = 5;  // four characters and the terminator

// The next whitespace-separated field of `file`, cut to its first four
// characters (the rest of a longer field is skipped, not taken for the next
// field). False at the end of the file.
bool next_field(FILE *file, char (&field)[kFieldSize]) {
  int c = std::fgetc(file);
  while (c != EOF && std::isspace(c)) c = std::fgetc(file);
  if (c == EOF) return false;
  size_t length = 0;
  for (; c != EOF && !std::isspace(c); c = std::fgetc(file)) {
    if (length < kFieldSize - 1) field[length++] = static_cast<char>(c);
  }
  return true;
}

// The first run of characters other than '*' and '/': "*/5" gives "5",
// "*" gives none.
const char *first_token(char (&field)[kFieldSize]) {
  char *rest = nullptr;
  return strtok_r(field, "*/", &rest);
}

uint32_t minutes_of(const char *token, uint32_t factor) {
  const int value = std::atoi(token);
  return value > 0 ? static_cast<uint32_t>(value) * factor : 0;
}

}  // namespace

extern "C" uint32_t get_periodicity_from_cron_file(void) {
  return imacache::c_call(__func__, 0u, [&]() -> uint32_t {
    imacache::UniqueFile file(std::fopen(kCrontab, "re"));
    if (!file) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "get_periodicity_from_cron_file", "Error! opening file");
      return 0;
    }
    char minute[kFieldSize] = {};
    char hour[kFieldSize] = {};
    if (!next_field(file.get(), minute)) return 0;
    (void)next_field(file.get(), hour);
    file.reset();

    const char *minute_token = first_token(minute);
    const char *hour_token = first_token(hour);
    if (hour_token != nullptr) return minutes_of(hour_token, 60);
    if (minute_token != nullptr) return minutes_of(minute_token, 1);
    return 0;
  });
}
