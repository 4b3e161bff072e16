// Chip client: contexts and application logins, and verification through
// them.
//
// Handles are ids into this process's registries, tagged by kind and never
// reused, so a stale or foreign handle names nothing. A login records the
// chip's reset counter; verification compares it with the current one. A
// login also keeps the key it last verified with, parsed, for as long as the
// key file stays the same.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qom/chip_store.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace {

constexpr uint64_t kDevice = 0x514F4D0000000001ull;  // "QOM", unit 1
constexpr uint64_t kContextTag = 0x51C0ull << 48;
constexpr uint64_t kLoginTag = 0x51A0ull << 48;
constexpr size_t kNameLimit = 64;

struct Login {
  uint64_t context;
  uint64_t generation;
  tolva::qom::KeyCache key;
};

std::mutex g_mutex;
std::map<uint64_t, std::string> g_contexts;  // id -> application name
std::map<uint64_t, Login> g_logins;
uint64_t g_serial = 0;

bool chip_present() {
  struct stat st {};
  return stat(QOM_SIM_KEY_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

// The reset counter a login was made at and its key cache (a copy: the
// verification runs outside the lock); nullopt when `app` names no login.
std::optional<uint64_t> login_generation(uint64_t app, tolva::qom::KeyCache &key) {
  std::lock_guard<std::mutex> hold(g_mutex);
  auto it = g_logins.find(app);
  if (it == g_logins.end()) return std::nullopt;
  key = it->second.key;
  return it->second.generation;
}

// Keeps what the verification parsed, unless the login went meanwhile.
void keep_key(uint64_t app, tolva::qom::KeyCache &&key) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (auto it = g_logins.find(app); it != g_logins.end()) it->second.key = std::move(key);
}

}  // namespace

extern "C" int platform_get_qom_device_info(uint64_t *device, uint32_t *info) {
  if (device == nullptr || !chip_present()) return -1;
  *device = kDevice;
  if (info != nullptr) *info = 0;
  return 0;
}

extern "C" uint32_t qomc_init_context(uint64_t *context, const char *name, uint32_t flags) {
  if (context == nullptr || name == nullptr || flags != 0) return QOM_STATUS_INVALID_ARGUMENT;
  const size_t length = strnlen(name, kNameLimit);
  if (length == 0 || length == kNameLimit) return QOM_STATUS_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_mutex);
  const uint64_t id = kContextTag | ++g_serial;
  g_contexts.emplace(id, std::string(name, length));
  *context = id;
  return QOM_STATUS_OK;
}

extern "C" uint32_t qomc_app_login(uint64_t context, uint64_t device, const qom_credential *credential,
                                   uint64_t *app) {
  if (credential == nullptr || app == nullptr || credential->kind != QOM_CREDENTIAL_PASSWORD) {
    return QOM_STATUS_INVALID_ARGUMENT;
  }
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_contexts.count(context) == 0) return QOM_STATUS_BAD_CONTEXT;
  }
  if (device != kDevice || !chip_present()) return QOM_STATUS_NO_DEVICE;
  // Read the counter before checking the credential: a reset that lands in
  // between expires this login rather than being missed by it.
  const std::optional<uint64_t> generation = tolva::qom::read_generation();
  if (!generation) return QOM_STATUS_DEVICE_ERROR;
  if (const uint32_t status = tolva::qom::check_credential(*credential); status != QOM_STATUS_OK) return status;

  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_contexts.count(context) == 0) return QOM_STATUS_BAD_CONTEXT;  // deleted meanwhile
  const uint64_t id = kLoginTag | ++g_serial;
  g_logins.emplace(id, Login{context, *generation, {}});
  *app = id;
  return QOM_STATUS_OK;
}

extern "C" uint32_t qomc_verify_digest(uint64_t app, uint32_t flags, const char *key_name, uint32_t scheme,
                                       const uint8_t *digest, uint32_t digest_len, const uint8_t *signature,
                                       uint32_t signature_len) {
  if (flags != 0 || key_name == nullptr || digest == nullptr || digest_len != 32 ||
      (signature == nullptr && signature_len != 0)) {
    return QOM_STATUS_INVALID_ARGUMENT;
  }
  const std::string_view name(key_name, strnlen(key_name, kNameLimit + 1));
  if (!tolva::qom::valid_key_name(name)) return QOM_STATUS_INVALID_ARGUMENT;

  tolva::qom::KeyCache key;
  const std::optional<uint64_t> since = login_generation(app, key);
  if (!since) return QOM_STATUS_SESSION_CLOSED;
  const std::optional<uint64_t> now = tolva::qom::read_generation();
  if (!now) return QOM_STATUS_DEVICE_ERROR;
  if (*now != *since) return QOM_STATUS_LOGIN_EXPIRED;

  if (scheme != QOM_SCHEME_ECDSA_P256_SHA256) return QOM_STATUS_BAD_SCHEME;
  const uint32_t status = tolva::qom::verify_p256(name, std::span<const uint8_t, 32>(digest, 32),
                                                  std::span<const uint8_t>(signature, signature_len), key);
  keep_key(app, std::move(key));
  return status;
}

extern "C" uint32_t qomc_app_logout(uint64_t *app) {
  if (app == nullptr) return QOM_STATUS_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_logins.erase(*app) == 0) return QOM_STATUS_SESSION_CLOSED;
  *app = 0;
  return QOM_STATUS_OK;
}

extern "C" uint32_t qomc_delete_context(uint64_t *context) {
  if (context == nullptr) return QOM_STATUS_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_contexts.erase(*context) == 0) return QOM_STATUS_BAD_CONTEXT;
  std::erase_if(g_logins, [&](const auto &entry) { return entry.second.context == *context; });
  *context = 0;
  return QOM_STATUS_OK;
}

extern "C" uint32_t qom_sim_install_key(const char *name, const char *pem, size_t pem_len) {
  if (name == nullptr || pem == nullptr) return QOM_STATUS_INVALID_ARGUMENT;
  return tolva::qom::store_key(name, std::string_view(pem, pem_len));
}

extern "C" uint32_t qom_sim_set_credential(const char *user, const char *password) {
  if (user == nullptr || password == nullptr) return QOM_STATUS_INVALID_ARGUMENT;
  return tolva::qom::store_credential(user, password);
}

extern "C" uint32_t qom_sim_reset_chip(void) { return tolva::qom::bump_generation(); }
