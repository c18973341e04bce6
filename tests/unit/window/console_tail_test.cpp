// The console pane's tail: lines and their times, bounds, the simulator's notes.

#include <gtest/gtest.h>

#include "sim/front/console_tail.h"

namespace qor::sim {
namespace {

// Feeds the text byte by byte, all at the same time, as if it came from the UART in one burst.
void put(ConsoleTail& tail, Ticks at, const std::string& text) {
  for (char byte : text) tail.put(at, byte);
}

std::vector<std::string> texts(const ConsoleTail& tail) {
  std::vector<std::string> out;
  for (const auto& line : tail.lines()) out.push_back(line.text);
  return out;
}

TEST(ConsoleTail, LinesKeepTheTimeOfTheirFirstByte) {
  // Room for 8 lines of 80 characters, so neither limit plays a part here.
  ConsoleTail tail(8, 80);
  put(tail, 100, "Run APP\r");
  put(tail, 150, "\n");
  put(tail, 200, "key ");
  put(tail, 300, "value 2 \r\n");
  put(tail, 400, "\n");
  put(tail, 500, "x = 30");  // still being written
  // The carriage returns are gone but the space before one stays. A lone newline makes an empty
  // line, and the unfinished line is listed too.
  ASSERT_EQ(texts(tail), (std::vector<std::string>{"Run APP", "key value 2 ", "", "x = 30"}));
  // The line keeps 100 although its newline came at 150. The empty line has no earlier byte, so it
  // takes the time of its newline, 400.
  EXPECT_EQ(tail.lines()[0].time, 100u);
  EXPECT_EQ(tail.lines()[1].time, 200u);
  EXPECT_EQ(tail.lines()[2].time, 400u);
  EXPECT_EQ(tail.lines()[3].time, 500u);
  put(tail, 600, " y = 450\n");
  EXPECT_EQ(tail.lines().back().text, "x = 30 y = 450");
  // The rest joined the open line, and its newline adds no empty fifth line until another byte
  // comes.
  EXPECT_EQ(tail.lines().size(), 4u);
}

TEST(ConsoleTail, KeepsOnlyTheLastLinesAndCutsLongOnes) {
  ConsoleTail tail(3, 10);
  for (int i = 1; i <= 5; ++i) put(tail, static_cast<Ticks>(i), "line " + std::to_string(i) + "\n");
  EXPECT_EQ(texts(tail), (std::vector<std::string>{"line 3", "line 4", "line 5"}));
  // Ten characters are kept and the rest of the line is dropped with the cut mark set. The mark
  // belongs to that line alone: the next one starts without it.
  put(tail, 9, "0123456789abcdef\tx\n");
  EXPECT_EQ(tail.lines().back().text, "0123456789");
  EXPECT_TRUE(tail.lines().back().cut);
  // A tab is kept as a single space.
  put(tail, 10, "a\tb\n");
  EXPECT_EQ(tail.lines().back().text, "a b");
  EXPECT_FALSE(tail.lines().back().cut);
}

TEST(ConsoleTail, NotesGoBeforeALineStillBeingWritten) {
  ConsoleTail tail(4, 80);
  put(tail, 1, "first\npartial");
  // The note slips in above the open line, which stays last so that the bytes that follow still
  // join it.
  tail.note(2, "qor-sim: picture put");
  put(tail, 3, " line\n");
  ASSERT_EQ(texts(tail), (std::vector<std::string>{"first", "qor-sim: picture put", "partial line"}));
  EXPECT_TRUE(tail.lines()[1].from_simulator);
  EXPECT_FALSE(tail.lines()[2].from_simulator);
  EXPECT_EQ(tail.lines()[1].time, 2u);
}

// The open line is the only one left when the tail holds one line: a note then takes its place.
TEST(ConsoleTail, ANoteInATailOfOneLine) {
  ConsoleTail tail(1, 80);
  put(tail, 1, "partial");
  tail.note(2, "note");
  // With its beginning gone, the text starts a new line, and that line in turn pushes the note
  // out.
  put(tail, 3, "next\n");
  EXPECT_EQ(texts(tail), (std::vector<std::string>{"next"}));
}

TEST(ConsoleTail, VersionCountsChangesOnly) {
  // Lines hold 4 characters, so "ab" and then "cdef" leave "abcd" with the cut mark.
  ConsoleTail tail(4, 4);
  const std::uint64_t start = tail.version();
  put(tail, 1, "ab");
  const std::uint64_t after_text = tail.version();
  EXPECT_GT(after_text, start);
  put(tail, 2, "\r");
  EXPECT_EQ(tail.version(), after_text) << "a carriage return changes nothing shown";
  put(tail, 3, "cdef");  // "ef" is past the length kept, but marks the line as cut
  EXPECT_GT(tail.version(), after_text);
}

}  // namespace
}  // namespace qor::sim
