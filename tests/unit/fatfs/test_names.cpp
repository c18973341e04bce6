// Names: 8.3 forms, long names, GBK names, case-insensitive lookup, numeric tails.
#include "fat_fixture.h"

#include <set>

namespace {

using namespace fattest;

// GBK spellings (the API takes GBK bytes)
#define GBK_ZHONGWEN "\xD6\xD0\xCE\xC4"  // two Chinese characters
#define GBK_LONG "\xB2\xE2\xCA\xD4\xCE\xC4\xBC\xFE\xC3\xFB\xBA\xDC\xB3\xA4\xB5\xC4\xC3\xFB\xD7\xD6"  // ten
#define GBK_E5 "\xE5\xEB"  // a character whose lead byte is 0xE5
// Upper and lower case differ in the second byte of each pair: 0x20 apart in Greek and fullwidth,
// 0x30 in Cyrillic. Folding must therefore work on the whole two-byte code, not byte by byte with
// one fixed offset.
#define GBK_GREEK_LOWER "\xA6\xC1\xA6\xC2\xA6\xC3"
#define GBK_GREEK_UPPER "\xA6\xA1\xA6\xA2\xA6\xA3"
#define GBK_CYRILLIC_LOWER "\xA7\xD1\xA7\xD2\xA7\xD3"
#define GBK_CYRILLIC_UPPER "\xA7\xA1\xA7\xA2\xA7\xA3"
#define GBK_FULLWIDTH_LOWER "\xA3\xE1\xA3\xE2"
#define GBK_FULLWIDTH_UPPER "\xA3\xC1\xA3\xC2"

struct NameCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters and
  // digits.
  const char* label;
  const char* api;  // name given to f_open
  const char* sfn;  // 8.3 name as f_readdir gives it
  // An empty string also tells the test to expect the 8.3 entry alone in the directory.
  const char* lfn;  // long name as f_readdir gives it ("" when none is stored)
};

// A long name is stored when the 8.3 form can't give the name back: "readme.TXT" needs none, as
// body and extension are each in one case, but "Readme.txt" does. For "a very long file name.jpeg"
// the spaces go, the body is cut to AVERYL plus ~1 and the extension to JPE. The GBK body keeps
// three whole characters, six bytes, so that ~1 fits in eight without splitting one.
const NameCase kNameCases[] = {
    {"UpperCase83", "README.TXT", "README.TXT", ""},
    {"LowerCase83", "readme.txt", "readme.txt", ""},
    {"LowerBodyUpperExt", "readme.TXT", "readme.TXT", ""},
    {"MixedCase", "Readme.txt", "README.TXT", "Readme.txt"},
    {"NoExtension", "makefile", "makefile", ""},
    {"Long", "a very long file name.jpeg", "AVERYL~1.JPE", "a very long file name.jpeg"},
    {"ManyDots", "name.with.dots.txt", "NAMEWI~1.TXT", "name.with.dots.txt"},
    {"LeadingSpaces", "  lead.txt", "LEAD~1.TXT", "  lead.txt"},
    {"SfnOnlyCharacter", "x+y.txt", "X_Y~1.TXT", "x+y.txt"},
    {"TrailingDotsDropped", "trailing dots...", "TRAILI~1", "trailing dots"},
    {"Gbk", GBK_ZHONGWEN ".txt", GBK_ZHONGWEN ".TXT", GBK_ZHONGWEN ".txt"},
    {"GbkLong", GBK_LONG ".bmp", "\xB2\xE2\xCA\xD4\xCE\xC4~1.BMP", GBK_LONG ".bmp"},
    {"GbkLeadByteE5", GBK_E5 ".txt", GBK_E5 ".TXT", GBK_E5 ".txt"},
};

// A fresh volume per row leaves the tested file as the sole root entry, which the byte offsets
// below rely on.
class Names : public ::testing::TestWithParam<NameCase> {
 protected:
  FATFS fs_{};
  void SetUp() override { ASSERT_EQ(format_and_mount(&fs_, 4 * kMiB), FR_OK); }
  // The mount keeps a pointer to fs_, so it is undone before the fixture is destroyed.
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

TEST_P(Names, StoredFormsAndLookup) {
  const NameCase& c = GetParam();
  ASSERT_EQ(write_file(c.api, pattern(10)), FR_OK);
  std::vector<Entry> e;
  ASSERT_EQ(list_dir("/", &e), FR_OK);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].sfn, c.sfn);
  EXPECT_EQ(e[0].lfn, c.lfn);
  // Found by its own name and by its 8.3 name.
  FILINFO fi{};
  // Lookup has to trim as creation did: "trailing dots..." must find the entry stored without its
  // dots.
  EXPECT_EQ(f_stat(c.api, &fi), FR_OK);
  EXPECT_EQ(f_stat(c.sfn, &fi), FR_OK);
  EXPECT_EQ(fi.fsize, 10u);
  // The on-card entries: long-name entries (if any) with the right checksum, then the 8.3 entry.
  const uint64_t root = static_cast<uint64_t>(fs_.dirbase) * fs_.ssize;
  const bool has_lfn = c.lfn[0] != 0;
  // Without a long name the 8.3 entry is in slot 0. The root offset counts dirbase as a sector, as
  // on FAT12/16; on FAT32 it is a cluster number, so a much larger volume would break this.
  uint64_t sfn_at = root;
  if (has_lfn) {
    EXPECT_EQ(ramdisk::peek(0, root + 11), AM_LFN);
    EXPECT_EQ(ramdisk::peek(0, root) & 0x40, 0x40) << "first stored entry carries the last-entry flag";
    // The low bits count the long-name entries, 13 characters each. "a very long file name.jpeg"
    // has 26, so the first byte is 0x42, n is 2 and the 8.3 entry lies 64 bytes in.
    const int n = ramdisk::peek(0, root) & 0x3F;
    sfn_at = root + 32ull * n;
    // Rotate right by one, add the next byte, drop the carry. The sum runs over the 11 bytes as
    // stored, so a leading 0xE5 enters it as 0x05.
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++)
      sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + ramdisk::peek(0, sfn_at + i));
    for (int i = 0; i < n; i++) EXPECT_EQ(ramdisk::peek(0, root + 32ull * i + 13), sum);
  }
  EXPECT_NE(ramdisk::peek(0, sfn_at + 11), AM_LFN);
  // In the first byte of an entry 0xE5 marks a deleted file, hence the substitute. The cast
  // matters where char is signed and the byte would compare as negative.
  if (static_cast<uint8_t>(c.sfn[0]) == 0xE5) {
    EXPECT_EQ(ramdisk::peek(0, sfn_at), 0x05) << "0xE5 lead byte is stored as 0x05";
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Names, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.label); });

class NameRules : public ::testing::Test {
 protected:
  FATFS fs_{};
  void SetUp() override { ASSERT_EQ(format_and_mount(&fs_, 4 * kMiB), FR_OK); }
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

TEST_F(NameRules, LookupIgnoresCaseInEveryScriptThatHasIt) {
  const std::pair<const char*, const char*> pairs[] = {
      {"Readme.TXT", "README.txt"},
      {GBK_GREEK_LOWER ".txt", GBK_GREEK_UPPER ".TXT"},
      {GBK_CYRILLIC_LOWER, GBK_CYRILLIC_UPPER},
      {GBK_FULLWIDTH_LOWER, GBK_FULLWIDTH_UPPER},
      {GBK_ZHONGWEN "abc", GBK_ZHONGWEN "ABC"},
  };
  for (auto [made, asked] : pairs) {
    SCOPED_TRACE(made);
    ASSERT_EQ(write_file(made, pattern(3)), FR_OK);
    FILINFO fi{};
    EXPECT_EQ(f_stat(asked, &fi), FR_OK);
    FIL f;
    // If folding failed here, a second file would be made; FR_EXIST shows that creation uses the
    // same comparison as lookup.
    EXPECT_EQ(f_open(&f, asked, FA_WRITE | FA_CREATE_NEW), FR_EXIST);
  }
}

TEST_F(NameRules, InvalidNamesAreRefused) {
  // The GBK rows are a lead byte with nothing after it, a lead byte with a bad second byte, and
  // 0x80 and 0xFF, which can't lead a character.
  const char* bad[] = {"a*b",  "a?b",      "a<b",   "a>b",   "a|b", "a\"b", "a\x7F", "a:b/c",
                       "\x81", "\x81\x20", "\x80x", "\xFFx", ".",   "..",   "   ",   "../x"};
  for (const char* name : bad) {
    FIL f;
    FRESULT r = f_open(&f, name, FA_WRITE | FA_CREATE_ALWAYS);
    // A colon can be taken as the end of a drive prefix, so either code counts as a refusal.
    EXPECT_TRUE(r == FR_INVALID_NAME || r == FR_INVALID_DRIVE) << name << " gave " << r;
  }
  std::string longest(255, 'n');
  EXPECT_EQ(write_file(longest, pattern(1)), FR_OK);
  std::vector<Entry> e;
  ASSERT_EQ(list_dir("/", &e), FR_OK);
  // A count of one also proves that no refused name left an entry behind.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].lfn, longest);
  EXPECT_EQ(write_file(longest + "n", pattern(1)), FR_INVALID_NAME);
}

TEST_F(NameRules, NumericTailsStayUniqueAndFree) {
  std::set<std::string> sfns;
  const int kFiles = 12;
  for (int i = 0; i < kFiles; i++) {
    // The seed i gives each file its own byte, so the read-back below shows that a long name
    // reaches its own data and not a neighbour's.
    ASSERT_EQ(write_file("long file name " + std::to_string(i) + ".txt", pattern(1, i)), FR_OK);
  }
  std::vector<Entry> e;
  ASSERT_EQ(list_dir("/", &e), FR_OK);
  ASSERT_EQ(e.size(), static_cast<size_t>(kFiles));
  for (auto& x : e) sfns.insert(x.sfn);
  EXPECT_EQ(sfns.size(), static_cast<size_t>(kFiles));
  // Just the first five tails are pinned to ~1 to ~5; for later files uniqueness alone is
  // required.
  for (int t = 1; t <= 5; t++) EXPECT_TRUE(sfns.count("LONGFI~" + std::to_string(t) + ".TXT")) << t;
  for (int i = 0; i < kFiles; i++) {
    std::vector<uint8_t> back;
    ASSERT_EQ(read_file("long file name " + std::to_string(i) + ".txt", &back), FR_OK);
    EXPECT_EQ(back, pattern(1, i));
  }
  // A freed tail is reused.
  ASSERT_EQ(f_unlink("LONGFI~2.TXT"), FR_OK);
  // This name shortens to LONGFI too. Tail 1 is still taken and 2 has just been freed, so 2 must
  // come out.
  ASSERT_EQ(write_file("long file name again.txt", {}), FR_OK);
  FILINFO fi{};
  char lfn[256];
  // The caller supplies the long-name buffer and its size before the call; 256 bytes hold 255
  // characters and the terminator.
  fi.lfname = lfn;
  fi.lfsize = sizeof lfn;
  ASSERT_EQ(f_stat("LONGFI~2.TXT", &fi), FR_OK);
  EXPECT_STREQ(lfn, "long file name again.txt");
}

TEST_F(NameRules, ShortLongNameBufferFallsBackToThe83Name) {
  ASSERT_EQ(write_file("a long name here.txt", {}), FR_OK);
  DIR d;
  ASSERT_EQ(f_opendir(&d, "/"), FR_OK);
  FILINFO fi{};
  // The name needs 21 bytes with its terminator. It is not cut to fit: the buffer comes back empty
  // and the caller has to use fname.
  char small[8];
  fi.lfname = small;
  fi.lfsize = sizeof small;
  ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
  EXPECT_STREQ(fi.fname, "ALONGN~1.TXT");
  EXPECT_STREQ(small, "");
  f_closedir(&d);
}

}  // namespace
