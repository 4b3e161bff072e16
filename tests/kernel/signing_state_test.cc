// Whether the kernel signs ("sign_enabled"), and the disabled state
// published for it (never on a line card in an lxc container).
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "imacache/kernel.h"
#include "kernel_test_support.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace {

// Checks check_signing_enable against the kernel's sign_enabled file. For each case the test
// writes that file and the node files, clears the database, seeds signing_enabled, and checks the
// flag after the call and whether sign_validation/is_disabled was stored as 1. It also checks that
// exactly one new trace line appears where the case names one. A 0 or an empty file clears the
// flag and stores the disabled state, except on an LC with virt_method lxc. Text that is not a
// number sets the flag but still stores the state, and a missing file changes nothing.
constexpr const char *kSignEnabled = "/sys/kernel/security/tolva_ima/sign_enabled";
constexpr const char *kDisabled = "sign_validation/is_disabled";

// Rewrites the two platform files the code reads. nullptr leaves a file absent, and each value is
// written with a trailing newline.
void set_node(const char *type, const char *virt_method) {
  unlink("/etc/tolva/platform/node_type");
  unlink("/etc/tolva/platform/virt_method");
  if (type != nullptr) imatest::write_file("/etc/tolva/platform/node_type", std::string(type) + "\n");
  if (virt_method != nullptr) imatest::write_file("/etc/tolva/platform/virt_method", std::string(virt_method) + "\n");
}

class SigningState : public testing::Test {
 protected:
  void SetUp() override { kerneltest::make_node_with_database(); }
  imatest::DiagSession diag_;
};

TEST_F(SigningState, FromTheKernelsFile) {
  struct Case {
    const char *what;
    std::optional<std::string> content;  // nullopt: no file
    const char *node_type;
    const char *virt_method;
    int32_t before;
    int32_t after;
    bool published;
    const char *line;
  };
  const Case cases[] = {
      {"1", "1\n", "LC", "lxc", 0, 1, false, "IMA Block signing is enabled"},
      {"0 elsewhere", "0\n", "RP", nullptr, 1, 0, true, nullptr},
      {"0 on a plain line card", "0\n", "LC", "kvm", 1, 0, true, nullptr},
      {"0 on an lxc line card", "0\n", "LC", "lxc", 1, 0, false, nullptr},
      {"an empty file", "", "RP", nullptr, 1, 0, true, nullptr},
      {"text", "yes\n", "RP", nullptr, 1, 1, true, "Error reading file:/sys/kernel/security/tolva_ima/sign_enabled"},
      {"missing", std::nullopt, "RP", nullptr, 7, 7, false,
       "/sys/kernel/security/tolva_ima/sign_enabled: File not found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kSignEnabled);
    if (c.content) imatest::write_file(kSignEnabled, *c.content);
    set_node(c.node_type, c.virt_method);
    // The database is removed per case, so stored_u32 sees only what this call stored.
    ASSERT_EQ(std::system("rm -f /var/lib/tolva/sysdb/sysdb.db*"), 0);
    // Counting matching lines before the call lets the check require exactly one new line, despite
    // earlier cases.
    const size_t lines_before = c.line ? imatest::trace_matching(c.line).size() : 0;

    // The seed differs from the expected result, so a pass shows the call set the flag. The
    // missing case seeds 7 to show the flag is left untouched.
    signing_enabled = c.before;
    check_signing_enable();
    EXPECT_EQ(signing_enabled, c.after);
    EXPECT_EQ(kerneltest::stored_u32(kDisabled), c.published ? std::optional<uint32_t>(1) : std::nullopt);
    if (c.line) {
      EXPECT_EQ(imatest::trace_matching(c.line).size(), lines_before + 1);
    }
  }
}

}  // namespace
