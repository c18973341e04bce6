// qor-card as its users drive it, with mtools as the reader that is not ours:
// help and version, folders as targets, several sources and -r, cat and mv,
// free space, create over an existing image, pictures under .bmp names, time
// stamps, lock waits, names the card would store differently or that only
// escapes reach, and pictures read only as far as their headers say.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "peer_tools.h"

namespace {

using namespace peer_tools;
namespace fs = std::filesystem;

// The trailing space lets arguments follow directly. The time tests also put "TZ=UTC " in front of
// it to set the tool's time zone.
const std::string kCard = std::string(QOR_CARD_TOOL) + " ";

// The arguments go into the shell line as they are, so callers quote their own paths. An empty
// string runs the tool with no command at all.
CmdResult card(const std::string& args) { return run(kCard + args); }

// Counts newline characters, so a last line that lacks one does not count. A test that expects 1
// therefore also demands that the message ends its line.
long lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// A fresh volume-only card of 8 MiB (mtools and fsck.fat read it directly).
std::string new_card(const std::string& name) {
  // Each test passes a name of its own, so no test works on another's image. With --force, an
  // image already there under that name is replaced.
  std::string image = tmpdir() + "/" + name + ".img";
  const CmdResult r = card("create --force " + quote(image) + " --size 8M --no-partition");
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which a function
  // returning a string cannot do. The test goes on with the image path even after a failure here.
  EXPECT_EQ(r.status, 0) << r.out;
  return image;
}

// The name may hold folders, as in "trees/tree/deeper/two.txt"; the missing ones are made first.
// The text is written byte for byte with no newline added, so sizes on the card follow from the
// literal: "22" is 2 bytes.
std::string host_file(const std::string& name, const std::string& text) {
  std::string path = tmpdir() + "/" + name;
  fs::create_directories(fs::path(path).parent_path());
  write_host(path, std::vector<uint8_t>(text.begin(), text.end()));
  return path;
}

// Reads a file off the card with mcopy instead of qor-card, so a mistake that put and get share
// would still show. A failed mcopy gives an empty string, which looks the same as an empty file;
// for that reason callers should expect text that is not empty.
std::string mtools_text(const std::string& image, const std::string& card_path) {
  const std::vector<uint8_t> d = [&] {
    const std::string out = tmpdir() + "/mtools-text";
    // Every call uses the same host file, so the copy from the call before is removed first.
    std::remove(out.c_str());
    const CmdResult r =
        run(std::string(kEnv) + "mcopy -n -i " + quote(image) + " " + quote("::" + card_path) + " " + quote(out));
    return r.status == 0 ? read_host(out) : std::vector<uint8_t>{};
  }();
  return std::string(d.begin(), d.end());
}

std::string read_text(const std::string& path) {
  const std::vector<uint8_t> d = read_host(path);
  return std::string(d.begin(), d.end());
}

// --- Help and version -------------------------------------------------------------------------------------------

TEST(QorCardHelp, EveryCommandHasItsHelpBothWays) {
  for (const char* command :
       {"create", "put", "get", "cat", "mv", "ls", "rm", "mkdir", "bmp", "demo", "check", "fsck"}) {
    SCOPED_TRACE(command);
    const CmdResult asked = card(std::string("help ") + command);
    const CmdResult flag = card(std::string(command) + " --help");
    EXPECT_EQ(asked.status, 0) << asked.out;
    EXPECT_EQ(flag.status, 0) << flag.out;
    EXPECT_EQ(asked.out, flag.out);
    // rfind with a start of 0 can match only at position 0, so this is a "starts with" test, used
    // in this way throughout. The space after the command keeps a longer word from passing.
    EXPECT_EQ(asked.out.rfind(std::string("usage: qor-card ") + command + " ", 0), 0u) << asked.out;
  }
  const CmdResult overview = card("--help");
  EXPECT_EQ(overview.status, 0);
  EXPECT_NE(overview.out.find("  mv IMAGE SRC... DEST"), std::string::npos) << overview.out;
  const CmdResult version = card("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("qor-card ", 0), 0u) << version.out;
  EXPECT_EQ(lines(version.out), 1);
}

TEST(QorCardHelp, CommandLineErrorsAreOneLineAndExitTwo) {
  const std::string image = new_card("usage");
  // Each text is only the start of the expected message; more may follow on the line, and the line
  // count below holds it to one. In the last case the image exists and --force is missing, yet the
  // complaint is about --fat: options are judged before the image is looked at.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no command given"},
      {"frobnicate", "unknown command 'frobnicate'"},
      {"help frobnicate", "help: unknown command 'frobnicate'"},
      {"put " + image + " -x a /b", "put: unknown option '-x' (qor-card help put)"},
      {"put " + image + " a", "put: expects IMAGE [-r] [--raw] SRC... DEST"},
      {"mkdir " + image + " -p -p /a", "mkdir: -p given twice"},
      {"fsck " + image + " --timeout soon", "--timeout soon: expects a number of seconds"},
      {"--lock-wait -1 ls " + image, "--lock-wait -1: expects a number of seconds"},
      {"create " + image + " --size 3M --fat 64", "--fat 64: use 12, 16 or 32"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(args);
    const CmdResult r = card(args);
    // Status 2 stands for a command line that cannot be understood. Commands that are understood
    // but refused by what is on the card give 1 in the tests below.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.rfind("qor-card: " + says, 0), 0u) << r.out;
    EXPECT_EQ(lines(r.out), 1) << r.out;
  }
}

// --- Folders, several sources, -r, cat, mv, free space ------------------------------------------------------------

TEST(QorCardFolders, MkdirNamesTheMissingPartAndDashPMakesIt) {
  const std::string image = new_card("mkdir");
  const std::string file = host_file("mkdir-src", "x");
  ASSERT_EQ(card("put " + quote(image) + " " + quote(file) + " /f.txt").status, 0);
  // These cases need /f.txt from the put above and no /x yet, so they must run before the mkdir -p
  // calls.
  const std::pair<std::string, std::string> cases[] = {
      {"/x/y", "/x/y: no such folder /x (mkdir -p makes it)"},
      {"/f.txt/y", "/f.txt/y: /f.txt is a file, not a folder (mkdir -p makes it)"},
      {"/f.txt", "/f.txt: already exists"},
  };
  for (const auto& [path, says] : cases) {
    const CmdResult r = card("mkdir " + quote(image) + " " + path);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "qor-card: " + says + "\n");
  }
  // The first path makes three levels, /x, /x/y and /x/y/z; the second finds /x already there and
  // adds only /x/w.
  EXPECT_EQ(card("mkdir " + quote(image) + " -p /x/y/z /x/w").status, 0);
  EXPECT_EQ(card("mkdir " + quote(image) + " -p /x/y").status, 0) << "a folder that exists is no error with -p";
  const CmdResult in_the_way = card("mkdir " + quote(image) + " -p /f.txt/y");
  EXPECT_EQ(in_the_way.out, "qor-card: /f.txt: a file is in the way of the folder\n");
  const CmdResult listed = run(std::string(kEnv) + "mdir -b -i " + quote(image) + " ::/x/y");
  EXPECT_NE(listed.out.find("::/x/y/z"), std::string::npos) << listed.out;
  // The 0 places the volume at the very start of the image, which holds because new_card makes it
  // without a partition.
  expect_fsck_clean(Image{image, 0});
}

TEST(QorCardFolders, PutAndGetIntoFoldersKeepNamesAndCopyTrees) {
  const std::string image = new_card("trees");
  const std::string a = host_file("trees/a.txt", "alpha"), b = host_file("trees/b.txt", "beta");
  host_file("trees/tree/one.txt", "1");
  host_file("trees/tree/deeper/two.txt", "22");
  const std::string tree = tmpdir() + "/trees/tree";
  ASSERT_EQ(card("mkdir " + quote(image) + " /in").status, 0);
  // One put and what the card must hold after it. The word IMAGE in args is swapped for the quoted
  // image path when the step runs.
  struct Step {
    std::string args;
    std::vector<std::pair<std::string, std::string>> then;  // card path and its text, read by mtools
  };
  // The steps share one card, and the target decides the result. /in exists, so sources go inside
  // it and the tree becomes /in/tree. Several sources, or a trailing slash as in /new/, make the
  // missing folder. One source with a plain missing target takes that name, and with -r the
  // missing /copy takes what the tree holds, without a "tree" level.
  const Step steps[] = {
      {"put IMAGE " + quote(a) + " /in", {{"/in/a.txt", "alpha"}}},
      {"put IMAGE " + quote(a) + " " + quote(b) + " /several",
       {{"/several/a.txt", "alpha"}, {"/several/b.txt", "beta"}}},
      {"put IMAGE " + quote(b) + " /new/", {{"/new/b.txt", "beta"}}},
      {"put IMAGE " + quote(b) + " /renamed.txt", {{"/renamed.txt", "beta"}}},
      {"put IMAGE -r " + quote(tree) + " /copy", {{"/copy/one.txt", "1"}, {"/copy/deeper/two.txt", "22"}}},
      {"put IMAGE -r " + quote(tree) + " /in", {{"/in/tree/one.txt", "1"}, {"/in/tree/deeper/two.txt", "22"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args);
    std::string args = step.args;
    args.replace(args.find("IMAGE"), 5, quote(image));
    const CmdResult r = card(args);
    // ASSERT, because the get commands further down read files that these steps stored.
    ASSERT_EQ(r.status, 0) << r.out;
    for (const auto& [path, text] : step.then) EXPECT_EQ(mtools_text(image, path), text) << path;
  }
  const CmdResult folder_without_r = card("put " + quote(image) + " " + quote(tree) + " /x");
  EXPECT_EQ(folder_without_r.out, "qor-card: " + tree + ": a folder (put -r copies it with what it holds)\n");

  const std::string out = tmpdir() + "/trees-out";
  // Cleared first, so each file read below must come from the get commands of this run.
  fs::remove_all(out);
  fs::create_directories(out);
  EXPECT_EQ(card("get " + quote(image) + " /in/a.txt /renamed.txt " + quote(out)).status, 0);
  EXPECT_EQ(read_text(out + "/a.txt"), "alpha");
  EXPECT_EQ(read_text(out + "/renamed.txt"), "beta");
  // The host target follows the same rule as the card: the existing folder receives /copy as
  // "copy", while "as-named", which does not exist, becomes the copy itself.
  EXPECT_EQ(card("get " + quote(image) + " -r /copy " + quote(out)).status, 0);
  EXPECT_EQ(read_text(out + "/copy/deeper/two.txt"), "22");
  EXPECT_EQ(card("get " + quote(image) + " -r /copy " + quote(out + "/as-named")).status, 0);
  EXPECT_EQ(read_text(out + "/as-named/one.txt"), "1");
  // The target a.txt is a plain file left by the first get, and two sources cannot both go into
  // it.
  const CmdResult not_a_folder = card("get " + quote(image) + " /in/a.txt /renamed.txt " + quote(out + "/a.txt"));
  EXPECT_EQ(not_a_folder.status, 1);
  EXPECT_NE(not_a_folder.out.find("not a folder (several files go into a folder that exists)"), std::string::npos);
  EXPECT_EQ(card("check " + quote(image)).status, 0);
  expect_fsck_clean(Image{image, 0});
}

TEST(QorCardFolders, CatMvAndFreeSpace) {
  const std::string image = new_card("catmv");
  const std::string a = host_file("catmv/a.txt", "alpha\n"), b = host_file("catmv/b.txt", "beta\n");
  ASSERT_EQ(card("put " + quote(image) + " " + quote(a) + " " + quote(b) + " /").status, 0);
  // The files come out in the order given with nothing between them, so the output is exactly the
  // two texts joined.
  const CmdResult cat = card("cat " + quote(image) + " /a.txt /b.txt");
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out, "alpha\nbeta\n");
  ASSERT_EQ(card("mkdir " + quote(image) + " /box").status, 0);
  // With an existing folder as the last argument mv keeps the names; the next call gives a missing
  // last name and so renames within /box.
  EXPECT_EQ(card("mv " + quote(image) + " /a.txt /b.txt /box").status, 0);
  EXPECT_EQ(card("mv " + quote(image) + " /box/a.txt /box/first.txt").status, 0);
  EXPECT_EQ(mtools_text(image, "/box/first.txt"), "alpha\n");
  EXPECT_EQ(mtools_text(image, "/box/b.txt"), "beta\n");
  // Needs the state the moves left: /box holds first.txt and b.txt, and the root holds only /box.
  const std::pair<std::string, std::string> refused[] = {
      {"/box/first.txt /box/b.txt", "/box/b.txt: already exists"},
      {"/box /box/inner", "/box: a folder cannot move into itself"},
      {"/gone.txt /box", "/gone.txt: no such file"},
  };
  for (const auto& [args, says] : refused) {
    const CmdResult r = card("mv " + quote(image) + " " + args);
    EXPECT_EQ(r.out, "qor-card: " + says + "\n") << args;
  }
  // The free space as mtools counts it.
  const CmdResult listed = card("ls " + quote(image));
  const CmdResult mdir = run(std::string(kEnv) + "mdir -i " + quote(image) + " ::/");
  // mdir ends with the free space in digit groups. From "   8 339 456 bytes free" the cut drops
  // the words, the text after the last newline is kept, and removing the spaces leaves 8339456,
  // the form qor-card prints.
  std::string free_bytes = mdir.out.substr(0, mdir.out.find(" bytes free"));
  free_bytes = free_bytes.substr(free_bytes.find_last_of('\n') + 1);
  free_bytes.erase(std::remove(free_bytes.begin(), free_bytes.end(), ' '), free_bytes.end());
  // The counts cover the listed folder alone: the root holds /box and no files, and the two files
  // inside /box do not count.
  EXPECT_NE(listed.out.find("0 files, 1 folders, 0 bytes; " + free_bytes + " bytes free of "), std::string::npos)
      << listed.out << mdir.out;
  expect_fsck_clean(Image{image, 0});
}

TEST(QorCardCreate, RefusesAnExistingImageWithoutForce) {
  const std::string image = new_card("create-exists");
  const std::vector<uint8_t> before = read_host(image);
  // Asks for 4 MiB where the image has 8 MiB, so a replacement would show in the size as well as
  // in the bytes.
  const CmdResult refused = card("create " + quote(image) + " --size 4M");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "qor-card: create: " + image + " exists (--force replaces it)\n");
  EXPECT_TRUE(read_host(image) == before);
  EXPECT_EQ(card("create " + quote(image) + " --size 4M --force").status, 0);
  EXPECT_EQ(fs::file_size(image), 4u << 20);
}

// --- Pictures under .bmp names -----------------------------------------------------------------------------------

std::string write_png(const std::string& name, int w, int h) {
  // Three bytes per pixel, rows packed without padding: 7x5 gives 105 bytes. The cast widens the
  // product before it can overflow an int.
  std::vector<uint8_t> rgb((size_t)w * h * 3);
  // 29 is odd, so the first 256 bytes all differ (0, 29, 58 and so on, wrapping at 256). In a 7x5
  // picture no two bytes are alike, and swapped channels, rows or columns would change the result.
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (uint8_t)(i * 29);
  png_image img;
  // libpng's simplified interface wants the structure zeroed and its version set before use. In
  // the write call the first 0 asks for no conversion to 8 bits, and the second, the row stride,
  // means tightly packed rows.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = (png_uint_32)w;
  img.height = (png_uint_32)h;
  img.format = PNG_FORMAT_RGB;
  std::string path = tmpdir() + "/" + name;
  EXPECT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), 0, nullptr));
  return path;
}

std::vector<uint8_t> card_bytes(const std::string& image, const std::string& path) {
  const std::string out = tmpdir() + "/card-bytes";
  // Called once per stored picture with the same host file; without the removal a failed get could
  // hand back the bytes of the case before.
  std::remove(out.c_str());
  EXPECT_EQ(card("get " + quote(image) + " " + path + " " + quote(out)).status, 0);
  return read_host(out);
}

TEST(QorCardPictures, APictureUnderABmpNameIsConvertedUnlessRaw) {
  const std::string image = new_card("pictures");
  const std::string png = write_png("picture.png", 7, 5);
  const std::string converted = tmpdir() + "/picture-converted.bmp";
  // The expected bytes come from the bmp command at the picture's own size, 7x5. The test thus
  // demands that put converts as bmp does, not that the conversion itself is right.
  ASSERT_EQ(card("bmp " + quote(png) + " " + quote(converted) + " --size 7x5").status, 0);
  const std::string text = host_file("not-a-picture.bmp", "hello");
  struct Case {
    const char* name;
    std::string args;
    std::vector<uint8_t> stored;  // empty: refused, nothing stored
  };
  const Case cases[] = {
      {"PngConverted", quote(png) + " /p.bmp", read_host(converted)},
      {"UpperCaseName", quote(png) + " /P2.BMP", read_host(converted)},
      {"FirmwareBmpAsItIs", quote(converted) + " /same.bmp", read_host(converted)},
      {"RawKeepsThePng", "--raw " + quote(png) + " /raw.bmp", read_host(png)},
      {"OtherNamesAsTheyAre", quote(png) + " /p.png", read_host(png)},
      {"NoPictureRefused", quote(text) + " /t.bmp", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CmdResult r = card("put " + quote(image) + " " + c.args);
    // The card path is whatever follows the last space, so each case must end with an unquoted
    // card path that holds no space.
    const std::string dest = c.args.substr(c.args.rfind(' ') + 1);
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "qor-card: " + text + ": neither a PNG nor a BMP file (put --raw stores it as it is)\n");
      EXPECT_NE(card("ls " + quote(image) + " " + dest).status, 0) << "nothing was stored";
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(card_bytes(image, dest) == c.stored) << dest;
  }
}

// --- Time stamps and lock waits ----------------------------------------------------------------------------------

TEST(QorCardTimes, PutKeepsTheSourcesTimeAndGetDashMGivesItBack) {
  const std::string image = new_card("times");
  const std::string src = host_file("times-src.txt", "dated");
  // FAT stores a local time with no zone, so each command whose dates are checked runs in UTC;
  // otherwise the result would depend on the machine. The seconds are even because FAT keeps them
  // in steps of two: 31 would come back as 30.
  ASSERT_EQ(run("TZ=UTC touch -d '2021-06-15 10:20:30' " + quote(src)).status, 0);
  ASSERT_EQ(run("TZ=UTC " + kCard + "put " + quote(image) + " " + quote(src) + " /dated.txt").status, 0);
  const CmdResult listed = run("TZ=UTC " + kCard + "ls " + quote(image));
  EXPECT_NE(listed.out.find(" 2021-06-15 10:20 dated.txt"), std::string::npos) << listed.out;
  const CmdResult mdir = run(std::string(kEnv) + "TZ=UTC mdir -i " + quote(image) + " ::/dated.txt");
  EXPECT_NE(mdir.out.find("2021-06-15  10:20"), std::string::npos) << mdir.out;
  const std::string kept = tmpdir() + "/times-kept", fresh = tmpdir() + "/times-fresh";
  ASSERT_EQ(run("TZ=UTC " + kCard + "get -m " + quote(image) + " /dated.txt " + quote(kept)).status, 0);
  ASSERT_EQ(run("TZ=UTC " + kCard + "get " + quote(image) + " /dated.txt " + quote(fresh)).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1623752430) << "2021-06-15 10:20:30 UTC, to FAT's two seconds";
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A day of margin after the source's date is enough to tell a copy stamped now from one that
  // carries the old time.
  EXPECT_GT(st.st_mtime, 1623752430 + 86400) << "without -m the copy is new, as mcopy makes it";
}

TEST(QorCardLocks, AWaitSaysThatItIsWaiting) {
  const std::string image = new_card("lock-wait");
  // A flock belongs to the open file, and a child that inherited the descriptor would keep the
  // lock after the thread closes it here. O_CLOEXEC drops it when a program is started.
  const int holder = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);  // qor-card must not hold it too
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // Lets go after 400 ms, far inside the 20 s that qor-card may wait, so the command first meets
  // the lock and then succeeds.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::close(holder);
  });
  const CmdResult r = card("--lock-wait 20 ls " + quote(image));
  // Joined before any check, since destroying a thread that is still joinable ends the whole
  // program.
  release.join();
  EXPECT_EQ(r.status, 0) << r.out;
  // Only the start is compared, because the listing follows once the lock is free.
  EXPECT_EQ(r.out.rfind("qor-card: " + image + ": in use by another program; waiting up to 20 s for it\n", 0), 0u)
      << r.out;
}

// --- Names ---------------------------------------------------------------------------------------------------------

TEST(QorCardNames, NamesTheCardWouldStoreDifferentlyAreRefusedBeforeAnythingIsMade) {
  const std::string image = new_card("stored-forms");
  const std::string src = host_file("stored-src", "x");
  // /NAME must exist: with its trailing dot dropped, '/NAME.' would land on this file.
  ASSERT_EQ(card("put " + quote(image) + " " + quote(src) + " /NAME").status, 0);
  const std::vector<uint8_t> before = read_host(image);
  // The doubled backslashes are C++ spelling; the tool receives \x07 as four characters and reads
  // them as one byte. In '/e\x07.txt' the slash is byte 1, e is byte 2 and the control character
  // byte 3, which the message names.
  const std::pair<std::string, std::string> cases[] = {
      {"put IMAGE SRC /NAME.",
       "card path '/NAME.': the card drops a name's trailing dots and spaces and would store "
       "'NAME.' as 'NAME'"},
      {"put IMAGE SRC '/NAME  '", "would store 'NAME  ' as 'NAME'"},
      {"put IMAGE SRC '/new/dir./f'", "would store 'dir.' as 'dir'"},
      {"put IMAGE SRC '/a\\b.txt'", "the card takes '\\' for a folder separator and would store it as '/a/b.txt'"},
      {"put IMAGE SRC /q/../z.txt", "card path '/q/../z.txt': '..' is no name on the card"},
      {"mkdir IMAGE -p /p/./q", "'.' is no name on the card"},
      {"put IMAGE SRC '/e\\x07.txt'", "\\x07 at byte 3 would not be stored as that byte"},
      {"mv IMAGE /NAME /NAME..", "would store 'NAME..' as 'NAME'"},
  };
  for (const auto& [command, says] : cases) {
    SCOPED_TRACE(command);
    std::string args = command;
    args.replace(args.find("IMAGE"), 5, quote(image));
    if (args.find("SRC") != std::string::npos) args.replace(args.find("SRC"), 3, quote(src));
    const CmdResult r = card(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    EXPECT_EQ(lines(r.out), 1) << r.out;
  }
  // Several refused paths have a good folder before the bad part, such as /new, /q and /p.
  // Comparing the whole image shows that not even those were made.
  EXPECT_TRUE(read_host(image) == before) << "no folder on the way was made";
  // A put -r checks every name in the tree before it writes.
  host_file("stored-tree/good.txt", "g");
  host_file("stored-tree/zz bad./x", "b");
  const CmdResult tree = card("put -r " + quote(image) + " " + quote(tmpdir() + "/stored-tree") + " /tree");
  EXPECT_EQ(tree.status, 1);
  EXPECT_NE(tree.out.find("would store 'zz bad.' as 'zz bad'"), std::string::npos) << tree.out;
  EXPECT_TRUE(read_host(image) == before);
}

// Overwrites the 8.3 name of a file on the card, as a card made elsewhere may hold it.
void rename_raw(const std::string& image, const std::string& card_path, const char (&raw_name)[12]) {
  // Declared outside the block because the position of the directory entry is needed after
  // `mounted` is gone; the bytes are changed only then. The array type of raw_name admits only
  // literals of 11 characters plus the closing null, the exact size of the field.
  FIL f{};
  {
    FatFile mounted(Image{image, 0});
    // In a helper a failing ASSERT leaves only the helper; the calling test goes on.
    ASSERT_EQ(f_open(&f, ("0:" + card_path).c_str(), FA_READ), FR_OK);
    f_close(&f);
  }
  const int fd = ::open(image.c_str(), O_RDWR);
  // The entry's byte offset is its sector times the sector size plus its place in that sector:
  // sector 100, place 64 and 512-byte sectors give 51264. The name field is its first 11 bytes, 8
  // for the name and 3 for the extension, padded with spaces and without a dot.
  ASSERT_EQ(pwrite(fd, raw_name, 11, (off_t)f.dir_sect * kSector + f.dir_ofs), 11);
  ::close(fd);
}

TEST(QorCardNames, EscapedNamesAsLsShowsThemAreFetchedAndRemoved) {
  const std::string image = new_card("escaped");
  const std::string src = host_file("escaped-src", "bell");
  ASSERT_EQ(card("mkdir " + quote(image) + " /dir").status, 0);
  ASSERT_EQ(card("put " + quote(image) + " " + quote(src) + " /dir/BELL.TXT").status, 0);
  ASSERT_EQ(card("put " + quote(image) + " " + quote(src) + " /dir/TAB.TXT").status, 0);
  // BELL.TXT fits the 8.3 form in capitals and needs no long-name entry, so the changed field is
  // the name that ls shows. B, the bell byte, L, L and four spaces fill the 8 places before TXT.
  rename_raw(image, "/dir/BELL.TXT", "B\aLL    TXT");
  // Spelled \t because in "T\x09B" C++ would take the B as a further hex digit.
  rename_raw(image, "/dir/TAB.TXT", "T\tB     TXT");
  const CmdResult listed = card("ls " + quote(image) + " /dir");
  ASSERT_NE(listed.out.find(" B\\x07LL.TXT\n"), std::string::npos) << listed.out;
  const std::string out = tmpdir() + "/escaped-out";
  std::remove(out.c_str());
  EXPECT_EQ(card("get " + quote(image) + " '/dir/B\\x07LL.TXT' " + quote(out)).status, 0);
  EXPECT_EQ(read_text(out), "bell");
  EXPECT_EQ(card("cat " + quote(image) + " '/dir/b\\x07ll.txt'").out, "bell") << "as case-blind as FAT";
  // The tool reads exactly two hex digits after \x, so the B that follows 09 belongs to the name.
  EXPECT_EQ(card("ls " + quote(image) + " '/dir/T\\x09B.TXT'").status, 0);
  // mv reaches an entry by its 8.3 name; where that holds the control character too, it says so.
  const CmdResult unmovable = card("mv " + quote(image) + " '/dir/B\\x07LL.TXT' /moved.txt");
  EXPECT_EQ(unmovable.out,
            "qor-card: /dir/B\\x07LL.TXT: its 8.3 name holds a control character too; mv cannot name it\n");
  EXPECT_EQ(card("rm " + quote(image) + " '/dir/B\\x07LL.TXT' '/dir/T\\x09B.TXT'").status, 0);
  const CmdResult after = card("ls " + quote(image) + " /dir");
  EXPECT_EQ(after.out.find("\\x"), std::string::npos) << after.out;
  EXPECT_EQ(card("rm " + quote(image) + " /dir").status, 0) << "the folder is empty again";
  EXPECT_EQ(card("check " + quote(image)).status, 0);
  expect_fsck_clean(Image{image, 0});
  // /dir itself was removed above, so the message names the missing folder and not the file.
  const CmdResult missing = card("get " + quote(image) + " '/dir/B\\x07LL.TXT' " + quote(out));
  EXPECT_EQ(missing.out, "qor-card: /dir/B\\x07LL.TXT: no such folder /dir\n");
}

TEST(QorCardNames, ALongNameWithAControlCharacterIsMovedByItsShortName) {
  const std::string image = new_card("escaped-long");
  const std::string src = host_file("escaped-long-src", "tabbed");
  ASSERT_EQ(card("put " + quote(image) + " " + quote(src) + " '/tab name.txt'").status, 0);
  // "tab name.txt" holds a space and so needs a long name; its 12 characters fit the 13 that one
  // long-name entry holds. That makes the entry directly before the 8.3 one the whole long name.
  FIL f{};
  {
    FatFile mounted(Image{image, 0});
    ASSERT_EQ(f_open(&f, "0:/tab name.txt", FA_READ), FR_OK);
    f_close(&f);
  }
  // The one long-name entry sits just before the 8.3 entry; its fourth character (the space) becomes a TAB.
  const uint8_t tab[2] = {0x09, 0};
  const int fd = ::open(image.c_str(), O_RDWR);
  // Entries are 32 bytes, so minus 32 reaches the long-name entry. Its characters are two bytes
  // each from byte 1, which puts the fourth at 1 + 3 * 2 = 7. The checksum in that entry covers
  // the 8.3 name and not the long text, so the two still belong together.
  ASSERT_EQ(pwrite(fd, tab, 2, (off_t)f.dir_sect * kSector + f.dir_ofs - 32 + 7), 2);
  ::close(fd);
  ASSERT_NE(card("ls " + quote(image)).out.find(" tab\\x09name.txt\n"), std::string::npos);
  EXPECT_EQ(card("cat " + quote(image) + " '/tab\\x09name.txt'").out, "tabbed");
  // Unlike the file in the test above, this one keeps an untouched 8.3 name, and mv can reach it
  // by that.
  const CmdResult moved = card("mv " + quote(image) + " '/tab\\x09name.txt' /moved.txt");
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(mtools_text(image, "/moved.txt"), "tabbed");
  EXPECT_EQ(card("check " + quote(image)).status, 0);
}

TEST(QorCardNames, ADateOfZeroIsShownAsNone) {
  const std::string image = new_card("no-date");
  const std::string src = host_file("no-date-src", "x");
  ASSERT_EQ(card("put " + quote(image) + " " + quote(src) + " /f.txt").status, 0);
  FIL f{};
  {
    FatFile mounted(Image{image, 0});
    ASSERT_EQ(f_open(&f, "0:/f.txt", FA_READ), FR_OK);
    f_close(&f);
  }
  const uint8_t zero[4] = {};
  const int fd = ::open(image.c_str(), O_RDWR);
  // Bytes 22 to 25 of the entry hold the time and then the date, two bytes each. A zero date has
  // month 0 and day 0, which is no day, so ls prints dashes; a zero time is a real midnight and
  // prints as 00:00.
  ASSERT_EQ(pwrite(fd, zero, 4, (off_t)f.dir_sect * kSector + f.dir_ofs + 22), 4);  // DIR_WrtTime, DIR_WrtDate
  ::close(fd);
  const CmdResult listed = card("ls " + quote(image));
  EXPECT_NE(listed.out.find("-          1 ---------- 00:00 f.txt\n"), std::string::npos) << listed.out;
}

// --- Pictures read only as far as their headers say -----------------------------------------------------------------

struct Measured {
  // Stays -1 for a child that a signal ended, which no expected exit status equals.
  int status = -1;
  long max_rss_kib = 0;
  std::string err;
};

// Runs qor-card with `args` and measures the most memory it held.
Measured measured(const std::vector<std::string>& args) {
  // Forked here directly, since wait4 reports the usage of the very child it reaps. Only the error
  // stream goes to the file; standard output stays the test's own.
  const std::string err = tmpdir() + "/measured-err";
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // The pointers refer to strings the caller owns, which live until execv replaces the process.
    // execv needs the list to end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(QOR_CARD_TOOL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Freed memory that the sanitizer holds back would count as the tool's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appended to what is already set, so other sanitizer options stay in force.
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=0").c_str(), 1);
    execv(QOR_CARD_TOOL, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and 127 matches none of the statuses the tests expect.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  // On Linux ru_maxrss is in KiB, so the limit 64 * 1024 used below is 64 MiB.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss, read_text(err)};
}

// Builds the 14-byte file header and the 40-byte information header, with no pixels. Numbers go in
// low byte first: an offset of 54 becomes 36 00 00 00 in hex. Fields not set here, such as the
// file size, stay zero, so the reader must manage without them.
std::vector<uint8_t> bmp_header(int32_t w, int32_t h, uint16_t bpp, uint32_t compression, uint32_t offset) {
  std::vector<uint8_t> d(54, 0);
  auto p32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) d[at + i] = (uint8_t)(v >> (8 * i));
  };
  d[0] = 'B';
  d[1] = 'M';
  p32(10, offset);
  p32(14, 40);
  p32(18, (uint32_t)w);
  p32(22, (uint32_t)h);
  d[26] = 1;
  d[28] = (uint8_t)bpp;
  p32(30, compression);
  return d;
}

TEST(QorCardBmpInput, FilesThatAreNoPictureFilesAreRefusedBeforeReading) {
  const std::string out = tmpdir() + "/bounded-out.bmp";
  const std::string fifo = tmpdir() + "/bounded-fifo";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = tmpdir() + "/bounded-dir";
  fs::create_directories(dir);
  // Reading /dev/zero never ends, and opening a FIFO that has no writer blocks, so these sources
  // must be refused by their kind. The time limit below is generous and only tells a refusal from
  // a long read.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {fifo, fifo + ": not a regular file"},
      {dir, dir + ": not a regular file"},
  };
  for (const auto& [src, says] : cases) {
    SCOPED_TRACE(src);
    const auto start = std::chrono::steady_clock::now();
    const Measured m = measured({"bmp", src, out, "--size", "8x8"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "refused, not read";
    EXPECT_EQ(m.status, 2) << m.err;
    EXPECT_EQ(m.err.rfind("qor-card: " + says, 0), 0u) << m.err;
    EXPECT_EQ(lines(m.err), 1) << m.err;
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST(QorCardBmpInput, APictureIsReadOnlyAsFarAsItsHeaderSays) {
  // A 2x2 picture followed by 512 MiB of nothing: the tail is never read.
  const std::string big = tmpdir() + "/bounded-big.bmp", out = tmpdir() + "/bounded-small.bmp";
  std::vector<uint8_t> d = bmp_header(2, 2, 24, 0, 54);
  // Each row of two 24-bit pixels is 6 bytes, padded to 8, so two rows take 16 and the picture
  // ends at byte 70.
  d.resize(54 + 16, 0x40);
  write_host(big, d);
  // truncate lengthens the file with a hole, which takes up almost no disk space but reads as
  // zeros.
  ASSERT_EQ(truncate(big.c_str(), 512l << 20), 0);
  const Measured m = measured({"bmp", big, out, "--size", "2x2"});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LT(m.max_rss_kib, 64 * 1024) << "memory follows the picture, not the file";
  // A header that claims the largest picture, in a file that holds none of it.
  write_host(big, bmp_header(16384, 16384, 32, 0, 54));
  // The header claims 16384 x 16384 pixels of 4 bytes, 1 GiB, while the file stops after its 54
  // header bytes. The memory limit shows that the claim alone does not make the tool fill that
  // much.
  const Measured lying = measured({"bmp", big, out, "--size", "2x2"});
  EXPECT_EQ(lying.status, 1);
  EXPECT_EQ(lying.err, "qor-card: " + big + ": BMP pixel data is shorter than its header says\n");
  EXPECT_LT(lying.max_rss_kib, 64 * 1024);
}

// A BMP of 2x1 pixels, red then blue, as given bits per pixel and masks lay them out.
std::vector<uint8_t> masked_bmp(uint16_t bpp, uint32_t compression, const std::vector<uint32_t>& masks,
                                const std::vector<uint32_t>& pixels) {
  // The masks stand between the headers and the pixels: three masks move the pixels from 54 to 66.
  const uint32_t offset = 54 + (uint32_t)masks.size() * 4;
  std::vector<uint8_t> d = bmp_header(2, 1, bpp, compression, offset);
  for (uint32_t m : masks)
    for (int i = 0; i < 4; i++) d.push_back((uint8_t)(m >> (8 * i)));
  // Low byte first, so a 24-bit 0xFF0000 is stored as 00 00 FF, the blue, green, red order of BMP.
  // The padding after it is counted from the pixel offset, since 54 is no multiple of 4: two
  // 24-bit pixels grow from 6 to 8 bytes, two 16-bit ones stay at 4.
  for (uint32_t p : pixels)
    for (int i = 0; i < bpp / 8; i++) d.push_back((uint8_t)(p >> (8 * i)));
  while ((d.size() - offset) % 4) d.push_back(0);
  return d;
}

TEST(QorCardBmpInput, HeadersAreTakenAtTheirWord) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string says;  // empty: converts to red, blue
  };
  std::vector<uint8_t> offset_zero = masked_bmp(24, 0, {}, {0xFF0000, 0x0000FF});
  // Changing the lowest byte is enough, since the offset 54 fits in it and the three above are
  // zero.
  offset_zero[10] = 0;
  std::vector<uint8_t> offset_inside = masked_bmp(24, 0, {}, {0xFF0000, 0x0000FF});
  offset_inside[10] = 20;
  // The pixel values follow each layout: with red in the low byte, 0x0000FF is red; in 565 red is
  // 0xF800, in 555 it is 0x7C00. A full 5-bit channel, 31, must widen to 255 and not 248. In the
  // overlap case red and green share bits 8 to 15.
  const Case cases[] = {
      {"Plain24", masked_bmp(24, 0, {}, {0xFF0000, 0x0000FF}), ""},
      {"Bitfields32RedInTheLowByte", masked_bmp(32, 3, {0x000000FF, 0x0000FF00, 0x00FF0000}, {0x0000FF, 0xFF0000}), ""},
      {"Bitfields16Rgb565", masked_bmp(16, 3, {0xF800, 0x07E0, 0x001F}, {0xF800, 0x001F}), ""},
      {"Plain16Rgb555", masked_bmp(16, 0, {}, {0x7C00, 0x001F}), ""},
      {"PixelOffsetZero", offset_zero, "BMP pixel offset 0 lies inside its 54 bytes of headers"},
      {"PixelOffsetInsideTheHeader", offset_inside, "BMP pixel offset 20 lies inside its 54 bytes of headers"},
      {"MasksThatOverlap", masked_bmp(32, 3, {0x00FFFF00, 0x0000FF00, 0x000000FF}, {0, 0}),
       "BMP colour masks (red 0xFFFF00, green 0xFF00, blue 0xFF) are not three separate runs of bits"},
      {"MasksInsideThePixelData", masked_bmp(32, 0, {}, {0, 0}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = tmpdir() + "/masks.bmp", out = tmpdir() + "/masks-out.bmp";
    // The cases share both file names, so an output from the case before must not pass for this
    // one.
    std::remove(out.c_str());
    write_host(in, c.file);
    const CmdResult r = card("bmp " + quote(in) + " " + quote(out) + " --size 2x1");
    if (!c.says.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "qor-card: " + in + ": " + c.says + "\n");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<uint8_t> d = read_host(out);
    // 54 header bytes and two pixels of 3 bytes: the tool writes this row without padding it to a
    // multiple of 4.
    ASSERT_EQ(d.size(), 54u + 6);
    if (std::string(c.name) == "MasksInsideThePixelData") continue;  // black, but read
    // Bytes are in blue, green, red order: 0, 0, 255 is red and 255, 0, 0 is blue.
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 54, d.end()), (std::vector<uint8_t>{0, 0, 255, 255, 0, 0}))
        << "red, then blue";
  }
}

}  // namespace
