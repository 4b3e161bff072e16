// Node information from the settings files and the host name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/sandbox.h"
#include "tolva/cerr.h"
#include "tolva/node.h"

namespace {

// Every settings file in these tests is written under this directory.
const std::string kDir = TOLVA_NODE_SETTINGS_DIR;

class NodeName : public ::testing::Test {
 protected:
  // The sandbox has its own UTS namespace: the host name is ours to set.
  void SetUp() override { ASSERT_EQ(sethostname("sandbox-host", 12), 0) << std::strerror(errno); }
};

TEST_F(NodeName, SettingsFirstLineTrimmed) {
  // Only the first line is used, with spaces, tabs and the CR trimmed from both ends.
  imatest::write_file(kDir + "/node_name", " \tlc1 \r\nsecond line\n");
  char buf[32];
  ASSERT_EQ(platform_get_node_name(buf, sizeof buf), CERR_OK);
  EXPECT_STREQ(buf, "lc1");
}

TEST_F(NodeName, HostNameWithoutSetting) {
  char buf[32];
  ASSERT_EQ(platform_get_node_name(buf, sizeof buf), CERR_OK);
  EXPECT_STREQ(buf, "sandbox-host");
  // A missing file, or a first line that is only blanks, falls back to the host name.
  imatest::write_file(kDir + "/node_name", "  \n");  // an empty first line is no setting
  ASSERT_EQ(platform_get_node_name(buf, sizeof buf), CERR_OK);
  EXPECT_STREQ(buf, "sandbox-host");
}

TEST_F(NodeName, NameMustFitWithItsNul) {
  imatest::write_file(kDir + "/node_name", "abcdef\n");
  char buf[8] = "junk";
  // "abcdef" needs 7 bytes with its NUL, so a size of 6 gives ENAMETOOLONG and leaves the buffer
  // empty. A size of 7 succeeds.
  EXPECT_EQ(platform_get_node_name(buf, 6), CERR_ERRNO(ENAMETOOLONG));
  EXPECT_STREQ(buf, "");
  ASSERT_EQ(platform_get_node_name(buf, 7), CERR_OK);
  EXPECT_STREQ(buf, "abcdef");
}

TEST_F(NodeName, BadBufferOrUnreadableSettingFails) {
  char buf[32];
  EXPECT_NE(platform_get_node_name(nullptr, 32), CERR_OK);
  EXPECT_NE(platform_get_node_name(buf, 0), CERR_OK);
  std::filesystem::create_directories(kDir + "/node_name");  // exists, cannot be read as a file
  EXPECT_NE(platform_get_node_name(buf, sizeof buf), CERR_OK) << "no silent fall-back to the host name";
}

TEST(NodeType, OnlyLcIsALineCard) {
  // With no node_type file the type is UNKNOWN. Only an exact, upper-case "LC" after trimming is a
  // line card, an empty file is UNKNOWN, and any other text is OTHER.
  EXPECT_EQ(platform_get_type(), PLATFORM_TYPE_UNKNOWN);
  const struct {
    const char *text;
    int type;
  } cases[] = {
      {"LC\n", PLATFORM_TYPE_LC}, {"  LC \n", PLATFORM_TYPE_LC}, {"RP\n", PLATFORM_TYPE_OTHER},
      {"lc\n", PLATFORM_TYPE_OTHER}, {"LCX", PLATFORM_TYPE_OTHER}, {"", PLATFORM_TYPE_UNKNOWN},
  };
  for (const auto &c : cases) {
    imatest::write_file(kDir + "/node_type", c.text);
    EXPECT_EQ(platform_get_type(), c.type) << c.text;
  }
}

TEST(VirtMethod, TrimmedSettingOrNull) {
  // A missing or empty setting gives null. A pointer returned earlier must keep its text after the
  // file changes and a later call.
  EXPECT_EQ(platform_get_virt_method(), nullptr);
  imatest::write_file(kDir + "/virt_method", "");
  EXPECT_EQ(platform_get_virt_method(), nullptr);
  imatest::write_file(kDir + "/virt_method", " lxc \n");
  const char *first = platform_get_virt_method();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "lxc");
  imatest::write_file(kDir + "/virt_method", "kvm\n");
  const char *second = platform_get_virt_method();
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "kvm");
  EXPECT_STREQ(first, "lxc") << "an earlier result stays valid";
}

}  // namespace
