// String functions: formatted output and line input, bytes unchanged.
#include "fat_fixture.h"

#include <functional>

namespace {

using namespace fattest;

class StrFunc : public FatTest {
 protected:
  void SetUp() override { format(2 * kMiB); }
  // EXPECT is used because ASSERT can't return from a function that yields a value; a failed read
  // shows up as a content mismatch as well.
  std::string content(const char* path) {
    std::vector<uint8_t> back;
    EXPECT_EQ(read_file(path, &back), FR_OK);
    return std::string(back.begin(), back.end());
  }
};

TEST_F(StrFunc, PrintfConversions) {
  struct Case {
    const char* fmt;
    std::string want;
    // The format is passed in, so each row states it once while the lambda supplies arguments of
    // the matching types.
    std::function<int(FIL*, const char*)> call;
  };
  const Case cases[] = {
      {"%d|%5d|%-5d|%05d", "-42|   42|42   |-0042",
       [](FIL* f, const char* fm) { return f_printf(f, fm, -42, 42, 42, -42); }},
      {"%u %x %X %o %b", "4294967295 ff FF 17 101",
       [](FIL* f, const char* fm) { return f_printf(f, fm, 0xFFFFFFFFu, 255u, 255u, 15u, 5u); }},
      {"%ld %lu %lx", "-2147483648 4294967295 deadbeef",
       [](FIL* f, const char* fm) { return f_printf(f, fm, static_cast<long> INT32_MIN, 4294967295ul, 0xDEADBEEFul); }},
      {"[%s][%8s][%-8s][%c]", "[ab][      ab][ab      ][Z]",
       [](FIL* f, const char* fm) { return f_printf(f, fm, "ab", "ab", "ab", 'Z'); }},
      {"100%% \xD6\xD0\r\n", "100% \xD6\xD0\r\n", [](FIL* f, const char* fm) { return f_printf(f, fm); }},
      {"%d", "0", [](FIL* f, const char* fm) { return f_printf(f, fm, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    FIL f;
    // Every row reuses the file, so it must be truncated or a shorter result would keep the old
    // tail.
    ASSERT_EQ(f_open(&f, "p.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    // The result counts bytes, not characters: the GBK row gives 9, two of them for one character
    // and two for the untouched line end.
    EXPECT_EQ(c.call(&f, c.fmt), static_cast<int>(c.want.size()));
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(content("p.txt"), c.want);
  }
}

TEST_F(StrFunc, PutsPutcAndLongOutput) {
  FIL f;
  ASSERT_EQ(f_open(&f, "q.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  // Unlike putc of the C library, this returns the number of bytes written, not the character.
  EXPECT_EQ(f_putc('x', &f), 1);
  EXPECT_EQ(f_puts("line one\n", &f), 9);
  std::string big(300, 'b');  // more than the output chunk
  EXPECT_EQ(f_puts(big.c_str(), &f), 300);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(content("q.txt"), "xline one\n" + big);
  // On a read-only handle nothing is written and EOF is returned.
  ASSERT_EQ(f_open(&f, "q.txt", FA_READ), FR_OK);
  EXPECT_EQ(f_puts("nope", &f), EOF);
  EXPECT_EQ(f_printf(&f, "%d", 1), EOF);
  f_close(&f);
}

TEST_F(StrFunc, GetsSplitsLinesAndHonoursTheBufferSize) {
  ASSERT_EQ(write_file("l.txt", {'a', 'b', '\r', '\n', 'c', 'd', 'e', 'f', 'g', '\n', 'h'}), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "l.txt", FA_READ), FR_OK);
  // Room for four characters and the terminator. "ab\r\n" just fits; "cdefg\n" is split into
  // "cdef" and "g\n", so nothing is lost at the cut.
  char buf[5];
  ASSERT_NE(f_gets(buf, sizeof buf, &f), nullptr);
  EXPECT_STREQ(buf, "ab\r\n") << "no line-end conversion";
  ASSERT_NE(f_gets(buf, sizeof buf, &f), nullptr);
  EXPECT_STREQ(buf, "cdef") << "cut at the buffer size";
  ASSERT_NE(f_gets(buf, sizeof buf, &f), nullptr);
  EXPECT_STREQ(buf, "g\n");
  ASSERT_NE(f_gets(buf, sizeof buf, &f), nullptr);
  // A last line without a newline is still returned; null comes on the call after it.
  EXPECT_STREQ(buf, "h");
  EXPECT_EQ(f_gets(buf, sizeof buf, &f), nullptr) << "end of file";
  f_close(&f);
}

}  // namespace
