// The chip login that signature verification needs: a context and an
// application login of the user "Init", with the password from its setting.
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/kernel.h"
#include "kernel/chip_password.h"
#include "tolva/zq.h"

namespace {

// The login's result codes: 0 on success and 8 on every failure, the same 8 that is handed to
// c_call.
constexpr uint32_t kLoginDone = 0;
constexpr uint32_t kLoginFailed = 8;
constexpr const char *kChipUser = "Init";

// The credential record wiped on every way out: it holds the password.
struct WipedCredential {
  // Value-initialised, so the unused bytes of the user and password fields start zeroed; the
  // destructor wipes the whole record whichever return runs.
  qom_credential record{};
  ~WipedCredential() { imacache::wipe_secret(&record, sizeof record); }
};

}  // namespace

extern "C" {

// Fills login->context and then login->app, in this order: device info, context, password,
// credential, application login. A failure after the context is made returns with the context
// still set in login, so attestation_agent_qomc_app_logout is what releases it.
uint32_t attestation_agent_qomc_app_login_internal(qom_login *login) {
  return imacache::c_call(__func__, 8u, [&]() -> uint32_t {
    if (login == nullptr) return kLoginFailed;
    // Zeroed first, so a later logout, which skips zero handles, leaves alone whatever was never
    // made.
    login->context = 0;
    login->app = 0;

    uint64_t device = 0;
    uint32_t unused = 0;
    if (platform_get_qom_device_info(&device, &unused) != 0) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "attestation_agent_qomc_app_login_internal",
                 "Failed to initilize platform_get_qom_device_info");
      return kLoginFailed;
    }
    const uint32_t context_status = qomc_init_context(&login->context, kChipUser, 0);
    if (context_status != QOM_STATUS_OK) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "attestation_agent_qomc_app_login_internal",
                 "Failed to initilize  qomc_init_context %s", qom_status_string(context_status));
      return kLoginFailed;
    }

    // Read at each login and wiped when `password` leaves scope, after the credential has taken
    // its copy.
    imacache::ChipPassword password;
    if (!imacache::read_chip_password(password)) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "attestation_agent_qomc_app_login_internal",
                 "Failed to read the chip password setting %s", imacache::kChipPasswordSetting);
      return kLoginFailed;
    }
    WipedCredential credential;
    credential.record.kind = QOM_CREDENTIAL_PASSWORD;
    // Each copy is bounded to one byte less than its field, which leaves room for the terminator;
    // a nonzero result from either copy fails the login before any login call is made.
    if (strncpy_s(credential.record.user, sizeof credential.record.user, kChipUser,
                  sizeof credential.record.user - 1) != 0 ||
        strncpy_s(credential.record.password, sizeof credential.record.password, password.c_str(),
                  sizeof credential.record.password - 1) != 0) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "attestation_agent_qomc_app_login_internal",
                 "Failed to fill the qom login credential");
      return kLoginFailed;
    }

    const uint32_t login_status = qomc_app_login(login->context, device, &credential.record, &login->app);
    if (login_status != QOM_STATUS_OK) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "attestation_agent_qomc_app_login_internal", "Failed to login to qom %s",
                 qom_status_string(login_status));
      return kLoginFailed;
    }
    return kLoginDone;
  });
}

// Releases the application login before its context and skips a handle that is zero; a failed
// release is only logged, so the other release still runs.
void attestation_agent_qomc_app_logout(qom_login *login) {
  imacache::c_call(__func__, [&] {
    if (login == nullptr) return;
    if (login->app != 0) {
      const uint32_t status = qomc_app_logout(&login->app);
      if (status != QOM_STATUS_OK)
        IMA_LOG_AS(attest_dbg_flag_cache_lib, "attestation_agent_qomc_app_logout", "Failed to qomc app logout %s",
                   qom_status_string(status));
    }
    if (login->context != 0) {
      const uint32_t status = qomc_delete_context(&login->context);
      if (status != QOM_STATUS_OK)
        IMA_LOG_AS(attest_dbg_flag_cache_lib, "attestation_agent_qomc_app_logout", "Failed to delete qomc context %s",
                   qom_status_string(status));
    }
  });
}

}  // extern "C"
