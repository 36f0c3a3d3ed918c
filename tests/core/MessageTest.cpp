/*
 * Checks the text that Kestrix_OutputMessageProc hands to its callbacks, along with the version
 * string, notice and byte order. The message tests let a kxtest::MessageLog collect what arrives,
 * send a format with its arguments, then compare the recorded text. secondSlot is installed as a
 * further callback and keeps its messages in s_second, which outlives a test and so has to be
 * cleared before use.
 */
#include "support/TestSupport.h"

#include <climits>
#include <string>
#include <vector>

namespace {

std::vector<std::string> s_second;
void secondSlot(KESTRIX_FORMAT fif, const char *message) {
  s_second.push_back(std::to_string(fif) + ":" + message);
}

struct FormatCase {
  const char *format;
  int number;
  const char *expected;
};

class Formatter : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formatter, ExpandsLikeTheChannelPromises) {
  kxtest::MessageLog log;
  const FormatCase c = GetParam();
  Kestrix_OutputMessageProc(KXF_UNKNOWN, c.format, c.number);
  // An empty format still counts as a message: the last case expects one entry with empty text.
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, c.expected);
}

// Hex digits come out in upper case for %x too, and -1 under %X gives "-1" rather than FFFFFFFF.
// An unknown conversion loses only its percent sign, so widths are not understood: "%5d" yields
// "5d".
INSTANTIATE_TEST_SUITE_P(
    Conversions, Formatter,
    ::testing::Values(FormatCase{"%d", -42, "-42"}, FormatCase{"%x", 255, "FF"},
                      FormatCase{"%X", -1, "-1"}, FormatCase{"%o", 8, "10"},
                      FormatCase{"%i", 0, "0"}, FormatCase{"%D!", 7, "7!"},
                      FormatCase{"%d", INT_MIN, "-2147483648"},
                      FormatCase{"100%", 0, "100%"}, FormatCase{"a%%d", 0, "a%d"},
                      FormatCase{"%q", 0, "q"}, FormatCase{"%5d", 3, "5d"},
                      FormatCase{"", 0, ""}));

TEST(Messages, TextArgumentsNullAndLongMessages) {
  kxtest::MessageLog log;
  Kestrix_OutputMessageProc(KXF_BMP, "Kestrix_Load: failed to open file %s", "abc");
  Kestrix_OutputMessageProc(KXF_BMP, "[%s]", static_cast<const char *>(nullptr));
  std::string longText(2000, 'y');
  // The two arguments add up to 4000 characters, of which the first 511 are delivered.
  Kestrix_OutputMessageProc(KXF_BMP, "%s%s", longText.c_str(), longText.c_str());
  ASSERT_EQ(log.entries().size(), 3u);
  EXPECT_EQ(log.entries()[0].text, "Kestrix_Load: failed to open file abc");
  EXPECT_EQ(log.entries()[0].fif, KXF_BMP);
  EXPECT_EQ(log.entries()[1].text, "[(null)]");
  EXPECT_EQ(log.entries()[2].text, std::string(511, 'y'));
}

TEST(Messages, BothSlotsReceiveTheSameMessagePlainFirst) {
  kxtest::MessageLog log;
  s_second.clear();
  Kestrix_SetOutputMessageStdCall(secondSlot);
  Kestrix_OutputMessageProc(KXF_PNG, "n=%d", 3);
  // Empties the slot again so that messages of later tests do not reach secondSlot.
  Kestrix_SetOutputMessageStdCall(nullptr);
  ASSERT_EQ(log.entries().size(), 1u);
  ASSERT_EQ(s_second.size(), 1u);
  EXPECT_EQ(s_second[0], "13:n=3");
  EXPECT_EQ(log.entries()[0].text, "n=3");
}

TEST(Identity, VersionNoticeByteOrder) {
  EXPECT_STREQ(Kestrix_GetVersion(), "3.15.3");
  EXPECT_TRUE(Kestrix_IsLittleEndian());
  EXPECT_NE(std::string(Kestrix_GetCopyrightMessage()).find("Kestrix"), std::string::npos);
  // No callback: nothing is read, nothing happens.
  Kestrix_OutputMessageProc(KXF_UNKNOWN, "%s", reinterpret_cast<const char *>(1));
}

}  // namespace
