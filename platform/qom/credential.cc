// The chip's credential setting: the one user and password it accepts.
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/private_files.h"
#include "qom/chip_store.h"
#include "tolva/qom_sim.h"

namespace tolva::qom {
namespace {

// Upper bound on how much of the credential file is read; the file only ever holds one user line
// and one password line.
constexpr size_t kFileLimit = 1024;

// Fixed-size, zero-padded copies, so that comparing them takes the same time
// whatever their contents.
struct Padded {
  std::array<char, sizeof(qom_credential::user)> user{};
  std::array<char, sizeof(qom_credential::password)> password{};
  ~Padded() { OPENSSL_cleanse(this, sizeof *this); }
};

// Strictly below capacity, so at least one zero byte stays as the terminator (capacity 32 allows
// 31 characters), and no newline, since a newline splits user from password in the file.
bool fits(std::string_view text, size_t capacity) {
  return text.size() < capacity && text.find('\0') == std::string_view::npos &&
         text.find('\n') == std::string_view::npos;
}

// "user\npassword\n", the last "\n" optional.
bool parse(std::string_view text, Padded &out) {
  // Splits at the first newline: "a\nb\n" gives user "a" and password "b". The password may be
  // empty but the user may not.
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) return false;
  const std::string_view user = text.substr(0, first);
  std::string_view password = text.substr(first + 1);
  if (!password.empty() && password.back() == '\n') password.remove_suffix(1);
  if (user.empty() || !fits(user, out.user.size()) || !fits(password, out.password.size())) return false;
  std::memcpy(out.user.data(), user.data(), user.size());
  std::memcpy(out.password.data(), password.data(), password.size());
  return true;
}

// Copies a NUL-terminated field; false when it has no NUL within its array.
template <size_t N>
bool copy_field(const char (&field)[N], std::array<char, N> &out) {
  // The search is bounded by N, so an unterminated field is never read past its array. Bytes after
  // the NUL stay zero in `out`.
  const void *nul = std::memchr(field, '\0', N);
  if (nul == nullptr) return false;
  std::memcpy(out.data(), field, static_cast<size_t>(static_cast<const char *>(nul) - field));
  return true;
}

}  // namespace

uint32_t check_credential(const qom_credential &given) {
  Padded offered;
  // Malformed offered fields are refused before the setting is read at all.
  if (!copy_field(given.user, offered.user) || !copy_field(given.password, offered.password)) {
    return QOM_STATUS_INVALID_ARGUMENT;
  }
  std::string text;
  // Only a setting no other user can have written or read.
  const int err = read_private_file_limited(QOM_SIM_CREDENTIAL_FILE, kFileLimit, text);
  Padded wanted;
  const bool usable = err == 0 && parse(text, wanted);
  // Wiped whether or not it parsed.
  OPENSSL_cleanse(text.data(), text.size());
  if (!usable) return QOM_STATUS_NO_CREDENTIAL;
  // Both comparisons run and are joined with |, so the time does not show which field differed.
  // Whole arrays are compared, zero padding included, so "ab" and "abc" differ.
  const int differ = CRYPTO_memcmp(offered.user.data(), wanted.user.data(), wanted.user.size()) |
                     CRYPTO_memcmp(offered.password.data(), wanted.password.data(), wanted.password.size());
  return differ == 0 ? QOM_STATUS_OK : QOM_STATUS_AUTH_FAILED;
}

uint32_t store_credential(std::string_view user, std::string_view password) {
  // The same limits `parse` applies, so whatever is written here reads back.
  if (user.empty() || !fits(user, sizeof(qom_credential::user)) ||
      !fits(password, sizeof(qom_credential::password))) {
    return QOM_STATUS_INVALID_ARGUMENT;
  }
  std::string text;
  text.reserve(user.size() + password.size() + 2);
  text.append(user).append("\n").append(password).append("\n");
  const std::string path = QOM_SIM_CREDENTIAL_FILE;
  // The file is written whole under mode 0600, so no other user can read the password.
  int err = make_directories(path.substr(0, path.rfind('/')), 0755);
  if (err == 0) err = write_file_atomically(path, text, 0600);
  OPENSSL_cleanse(text.data(), text.size());
  return err == 0 ? QOM_STATUS_OK : QOM_STATUS_DEVICE_ERROR;
}

}  // namespace tolva::qom
