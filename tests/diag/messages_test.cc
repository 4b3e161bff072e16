// The syslog message catalogue: record bytes as the platform's syslog call
// reads them, and the messages as they reach /dev/log.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "diag/log.h"
#include "imacache/messages.h"
#include "support/syslog_capture.h"

namespace {

// Each row pairs a message's two accessors and its exported record with the mnemonic, severity and
// format that the record must hold.
struct Expected {
  const zef_msg_rec *(*record)();
  zef_msg_limit *(*limit)();
  const zef_msg_rec *exported;
  const char *mnemonic;
  uint16_t severity;
  const char *format;
};

// The name is pasted into the accessor and record symbol names; IMACACHE_MESSAGE_CATALOGUE expands
// this once per message in catalogue order, and the trailing comma builds the array.
#define EXPECTED(name, mnemonic, severity, format)                                                      \
  Expected{zef_msg_rec_attestation_agent_##name##_getfn, zef_msg_limit_attestation_agent_##name##_getfn, \
           &zef_msg_rec_attestation_agent_##name, mnemonic, severity, format},
const Expected kCatalogue[] = {IMACACHE_MESSAGE_CATALOGUE(EXPECTED)};
#undef EXPECTED

// The value is copied out with memcpy, so a field can be read at any offset without alignment or
// aliasing concerns.
template <typename T>
T field_at(const void *record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof value);
  return value;
}

// Checks the half-open range [from, to).
bool zero_bytes(const void *record, size_t from, size_t to) {
  const auto *bytes = static_cast<const unsigned char *>(record);
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(MessageCatalogue, HasElevenMessagesInOrder) {
  ASSERT_EQ(std::size(kCatalogue), 11u);
  // Pinning the first and the last mnemonic catches any reordering that would shift the indexes
  // used in the id check below.
  EXPECT_STREQ(kCatalogue[0].mnemonic, "EVENT_LOG_NOT_FOUND");
  EXPECT_STREQ(kCatalogue[10].mnemonic, "INIT_ERROR");
}

TEST(MessageCatalogue, RecordBytesFollowTheSharedLayout) {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    const Expected &e = kCatalogue[i];
    SCOPED_TRACE(e.mnemonic);
    const zef_msg_rec *rec = e.record();
    ASSERT_EQ(rec, e.exported);
    // Two calls returning one address show that the record has static storage rather than being
    // built on each call.
    EXPECT_EQ(rec, e.record()) << "accessor returns one address";
    EXPECT_EQ(e.limit(), e.limit());

    EXPECT_TRUE(zero_bytes(rec, 0, 8));
    EXPECT_STREQ(field_at<const char *>(rec, 8), e.format);
    EXPECT_EQ(field_at<zef_msg_limit *>(rec, 16), e.limit()) << "points at its own rate-limit record";
    EXPECT_STREQ(field_at<const char *>(rec, 24), "attestation_agent");
    EXPECT_STREQ(field_at<const char *>(rec, 32), "MGBL");
    EXPECT_STREQ(field_at<const char *>(rec, 40), e.mnemonic);
    EXPECT_TRUE(zero_bytes(rec, 48, 50));
    EXPECT_EQ(field_at<uint16_t>(rec, 50), e.severity);
    EXPECT_TRUE(zero_bytes(rec, 52, 64));
    // The id is the base plus the catalogue index, so the third entry, with i = 2, must hold
    // 0x1ca00002.
    EXPECT_EQ(field_at<uint32_t>(rec, 64), 0x1ca00000u + i);
    EXPECT_TRUE(zero_bytes(rec, 68, 72));

    const zef_msg_limit *limit = e.limit();
    // The rate-limit record starts with 300, matching the 300 messages that
    // RateLimitBoundsMessagesPerMinute sees pass; the rest of its 32 bytes are zero.
    EXPECT_EQ(field_at<uint32_t>(limit, 0), 300u);
    EXPECT_TRUE(zero_bytes(limit, 4, 32));
  }
}

TEST(MessageCatalogue, RaisedMessageReachesSyslogWithItsSeverity) {
  imatest::SyslogCapture syslog;
  IMA_RAISE(ima_disk_cache_full, "/harddisk:/ima/x/ima-cache-3");
  IMA_RAISE(ima_unexpected_block_found, 201, 300);
  IMA_RAISE(ima_disk_lost_block, "/harddisk:/ima/x/ima-cache-4", 7);  // extra argument is ignored

  ASSERT_TRUE(syslog.wait_for("MGBL-2-IMA_DISK_CACHE_FULL: Not enough space. Consider freeing disk space. "
                              "Disk Cache block cannot be allocated : /harddisk:/ima/x/ima-cache-3"));
  ASSERT_TRUE(syslog.wait_for("MGBL-6-IMA_UNEXPECTED_BLOCK_FOUND: Unexpected IMA kernel blocks found: 201 - 300"));
  ASSERT_TRUE(syslog.wait_for("MGBL-3-IMA_DISK_LOST_BLOCK: IMA disk block is missing. Run time integrity of the "
                              "system cannot be determined : /harddisk:/ima/x/ima-cache-4"));
  const std::vector<std::string> got = syslog.messages();
  ASSERT_EQ(got.size(), 3u);
  // The syslog priority is facility × 8 + severity, and the user facility is 1, so severity 2
  // gives 10 and severity 6 gives 14.
  EXPECT_EQ(got[0].rfind("<10>", 0), 0u) << "user facility, severity 2: " << got[0];
  EXPECT_EQ(got[1].rfind("<14>", 0), 0u) << got[1];
}

TEST(MessageCatalogue, RateLimitBoundsMessagesPerMinute) {
  imatest::SyslogCapture syslog;
  // 310 raises within one window: 300 reach syslog and the suppressed counter takes the other 10.
  for (int i = 0; i < 310; ++i) IMA_RAISE(ima_kernel_drain_success, i);
  EXPECT_EQ(syslog.settle(), 300u);
  EXPECT_EQ(zef_msg_limit_attestation_agent_ima_kernel_drain_success_getfn()->suppressed, 10u);
  // Another record keeps its own budget.
  IMA_RAISE(ima_kernel_drain_fail, 100);
  EXPECT_TRUE(syslog.wait_for("MGBL-6-IMA_KERNEL_DRAIN_FAIL: 100 IMA kernel blocks failed to drain"));
}

}  // namespace
