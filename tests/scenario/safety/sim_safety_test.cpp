// qor-sim never loses what the user owns: an output that is an input is
// refused, outputs replace their targets only when complete, a signal ends
// the run with every output written, and scenario names stay inside --out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/core/stop.h"
#include "sim/core/stop_signal.h"
#include "sim/front/panel_steps.h"
#include "sim/front/png_writer.h"
#include "sim/front/scenario.h"
#include "support/qor_sim_run.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using qor::test::read_all;

// Most tests here run qor-sim as a separate process and judge it by its exit status, its error
// text and the files it leaves. Runs that end by themselves go through the shell; where a test
// must act in the middle of a run, Child starts the program, await waits for a console text, the
// test sends a signal, and finish collects the rest. The last groups call the scenario parser and
// runner in process instead. Tests that touch the disk keep their files in a Scratch folder of
// their own.
constexpr int kRunBound = 300;  // seconds a child may take before the test gives up on it

// A fresh folder per test, removed at the end.
class Scratch : public qor::test::ScratchDir {
 public:
  explicit Scratch(const std::string& name) : ScratchDir("sim-safety-" + name) {}
};

// The temporary stream is closed at the end of the statement, so a program started next reads the
// whole text. An existing file is truncated; a missing parent folder is not created.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

fs::path write_file_at(const fs::path& path, const std::string& text) {
  write_file(path, text);
  return path;
}

// An ARM executable whose `count` PT_LOAD segments all load the file's first
// `bytes` bytes into SRAM.
std::string elf_with_segments(int count, std::uint32_t bytes) {
  std::string elf(std::max<std::size_t>(bytes, 52 + 32 * static_cast<std::size_t>(count)), '\0');
  auto put = [&elf](std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) elf[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  elf.replace(0, 7,
              "\x7F"
              "ELF\x01\x01\x01");
  put(16, 2, 2);   // executable
  put(18, 40, 2);  // ARM
  put(28, 52, 4);  // program headers right after the ELF header
  put(42, 32, 2);
  put(44, static_cast<std::uint32_t>(count), 2);
  for (int i = 0; i < count; ++i) {
    const std::size_t at = 52 + 32 * static_cast<std::size_t>(i);
    put(at, 1, 4);                // PT_LOAD from offset 0
    put(at + 12, 0x20000000, 4);  // at the start of SRAM
    put(at + 16, bytes, 4);
  }
  return elf;
}

// A card image with a byte pattern, so that any change shows.
std::string card_image(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 512 term shifts the pattern by one per sector: sectors 0, 1 and 2 begin with 0, 1 and
  // 2, since 512 * 7 is a multiple of 256. A sector written to the wrong place therefore shows as
  // well as a changed byte.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 512);
  write_file(path, bytes);
  return bytes;
}

// Temporary files an output left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  // Subfolders are searched too, because some tests put --out below the folder they pass here.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

struct Finished {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// qor-sim as a child whose stdout the test reads: `act` runs once `await`
// has appeared on it (the console), then the child runs to its end.
class Child {
 public:
  // The first argument is the program's path, which execv uses without a PATH search. Errors go to
  // a file rather than a second pipe, so stdout is the only stream the test has to keep drained.
  explicit Child(const std::vector<std::string>& args, const fs::path& errors) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, STDERR_FILENO);
      ::close(pipe_fds[0]);
      // The pointers refer to the strings in args, which the forked child has its own copy of and
      // which stay alive until execv replaces the process.
      std::vector<char*> argv;
      argv.reserve(args.size());
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      // execv takes no count and finds the end of the arguments by this null. If it fails, the
      // child leaves with 127 through _exit, so it neither runs the test program's exit handlers
      // nor flushes its copied buffers.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's write end had to be closed first: while it stayed open, read would not report
    // the end of output after the child exits.
    out_fd_ = pipe_fds[0];
  }
  // Covers a test that a failed ASSERT ends early: the child is killed and reaped, so it does not
  // run on after the test. Declare a Child after its Scratch, so that it is gone before the folder
  // is removed. After finish the pid may belong to another process and must not be signalled.
  ~Child() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Reads stdout until `text` appears; false at the end of output or the bound.
  bool await(const std::string& text) {
    while (out_.find(text) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }
  // Whether the child has ended within `bound`, reaping it if so.
  bool ends_within(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!reaped_) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
      } else if (std::chrono::steady_clock::now() >= until) {
        return false;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return true;
  }
  Finished finish() {
    while (read_some()) {
    }
    Finished done;
    if (!reaped_) ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    done.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    done.out = out_;
    return done;
  }

 private:
  // Appends one chunk to out_. False means that nothing more can be read: the end of output, an
  // error or a timeout, which the callers do not tell apart.
  bool read_some() {
    pollfd ready{out_fd_, POLLIN, 0};
    // The bound applies to each wait for data, 300 * 1000 ms, and starts afresh with every chunk.
    // A closed pipe also wakes poll, and read then returns 0.
    if (::poll(&ready, 1, kRunBound * 1000) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    out_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  // Shared by await and finish, so the final output includes what await has already consumed.
  std::string out_;
};

// --- An output that is an input, or another output ---------------------------------------------------------------

TEST(SimOutputs, AnOutputThatIsAnInputIsRefusedAndTheInputKept) {
  Scratch dir("same-file");
  const fs::path image = dir / "card.img";
  const std::string bytes = card_image(image, 64 * 1024);
  const fs::path script = dir / "s.scn";
  write_file(script, "run 1ms\n");
  // The symbolic link, and the hard link made below, give the card other names, so a comparison of
  // path strings would miss them; the check has to compare the files themselves.
  fs::create_symlink(image, dir / "link.img");
  fs::create_directories(dir / "out");
  // It lies inside the output folder because a screenshot's name in a scenario is relative to
  // --out.
  fs::create_hard_link(image, dir / "out" / "hard.png");
  // Refused before the image is read, so its bytes need not be an ELF file.
  const fs::path elf = dir / "firmware.elf";
  const std::string elf_bytes = card_image(elf, 4096);
  // Option strings begin with a space, as they are appended directly to the --out path when the
  // command is built.
  const std::string card = " --card " + image.string();
  struct Case {
    const char* name;
    std::string options;
    std::string scenario;  // empty: s.scn
    std::string message;
  };
  // In the last case the file x does not exist, so two outputs must be recognised as the same even
  // when there is no file yet to compare.
  const Case cases[] = {
      {"console log", card + " --console-log " + image.string(), "", "--console-log " + image.string()},
      {"link log", card + " --link-log " + image.string(), "", "--link-log"},
      {"stats", card + " --stats " + image.string(), "", "--stats"},
      {"vcd", card + " --vcd " + image.string(), "", "--vcd"},
      {"through a link", card + " --stats " + (dir / "link.img").string(), "", "is the same file as --card"},
      {"by another path", card + " --stats " + (dir / "." / "card.img").string(), "", "is the same file as --card"},
      {"the scenario itself", " --stats " + script.string(), "", "is the same file as SCRIPT"},
      {"the ARM image", " --image " + elf.string() + " --vcd " + elf.string(), "",
       "--vcd " + elf.string() + " is the same file as --image " + elf.string()},
      {"a screenshot onto a hard link of the card", card, "screenshot hard.png\n", "is the same file as --card"},
      {"two outputs", " --stats " + (dir / "x").string() + " --vcd " + (dir / "x").string(), "", "are the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path used = c.scenario.empty() ? script : dir / "other.scn";
    if (!c.scenario.empty()) write_file(used, c.scenario);
    const std::string command = std::string(QOR_SIM_PATH) + " --out " + (dir / "out").string() + c.options + " " +
                                used.string() + " > /dev/null 2> " + (dir / "err").string();
    const int status = std::system(command.c_str());
    // Exit status 2 is the refusal; the shell passes on the status of the command it ran.
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string errors = read_all(dir / "err");
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << "one line: " << errors;
    EXPECT_EQ(read_all(image), bytes) << "the card image is untouched";
    EXPECT_EQ(read_all(script), "run 1ms\n");
    EXPECT_EQ(read_all(elf), elf_bytes) << "the ARM image is untouched";
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// Waits until `path` holds `text`, while the child runs; false after the bound.
bool file_gets(const fs::path& path, const std::string& text) {
  for (int tries = 0; tries < kRunBound * 100; ++tries) {
    if (read_all(path).find(text) != std::string::npos) return true;
    ::usleep(10'000);
  }
  return false;
}

// The logs are written under their own names as the run goes: a reader sees
// them grow, and a kill leaves them complete up to it. Whole-file outputs
// (stats) are not touched until complete.
TEST(SimOutputs, LogsGrowAsTheRunGoesAndAKillKeepsThem) {
  Scratch dir("killed");
  write_file(dir / "s.scn",
             "until console \"key value 1 \\r\\n\" timeout 15s\npress step\nuntil console \"key value 2 \\r\\n\"\n"
             "run 1000s\n");
  for (const char* name : {"console.log", "stats.json", "link.log"}) write_file(dir / name, "good old output\n");
  Child child({QOR_SIM_PATH, "--out", dir.path().string(), "--console-log", (dir / "console.log").string(), "--stats",
               (dir / "stats.json").string(), "--link-log", (dir / "link.log").string(), (dir / "s.scn").string()},
              dir / "err");
  ASSERT_TRUE(child.await("Run APP"));
  ASSERT_TRUE(file_gets(dir / "console.log", "] Run APP\r\n")) << read_all(dir / "console.log");
  const std::string early = read_all(dir / "console.log");
  ASSERT_TRUE(child.await("key value 2"));
  ASSERT_TRUE(file_gets(dir / "console.log", "] key value 2 \r\n")) << read_all(dir / "console.log");
  EXPECT_EQ(::kill(child.pid(), 0), 0) << "the run still goes on";
  EXPECT_NE(read_all(dir / "link.log").find(" stream 2C "), std::string::npos) << "the link log grows too";
  ::kill(child.pid(), SIGKILL);
  EXPECT_EQ(child.finish().exit_code, -1);
  const std::string console = read_all(dir / "console.log");
  EXPECT_EQ(console.rfind(early, 0), 0u) << "the log kept its start";
  EXPECT_NE(console.find("] key value 1 \r\n"), std::string::npos) << console;
  EXPECT_NE(console.find("] key value 2 \r\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("good old output"), std::string::npos);
  EXPECT_EQ(read_all(dir / "stats.json"), "good old output\n") << "the stats were never complete";
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Renaming a finished temporary file over its target would turn the device or the symbolic link
// into a regular file. Such targets have to be written through, and the link's target must receive
// the content.
TEST(SimOutputs, DevicesAndLinksAsOutputsStayWhatTheyAre) {
  Scratch dir("devices");
  write_file(dir / "stats-target.json", "");
  fs::create_symlink(dir / "stats-target.json", dir / "stats.json");
  const std::string command = std::string(QOR_SIM_PATH) + " --out " + dir.path().string() +
                              " --console-log /dev/null --stats " + (dir / "stats.json").string() + " " +
                              (dir / "s.scn").string() + " > /dev/null 2>&1";
  write_file(dir / "s.scn", "run 1ms\n");
  ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
  EXPECT_TRUE(fs::is_symlink(dir / "stats.json"));
  EXPECT_NE(read_all(dir / "stats-target.json").find("\"virtual_time_s\""), std::string::npos);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// --- Checks at start ---------------------------------------------------------------------------------------------

// Whether the test runs as root, where file modes do not stop a writer: the
// child then runs as nobody, for whom they do.
std::string as_user() { return ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : ""; }

TEST(SimStartChecks, BadInputsAndOutputsAreRefusedBeforeTheRun) {
  Scratch dir("start");
  fs::permissions(dir.path(), fs::perms::all);
  write_file(dir / "s.scn", "run 1ms\n");
  card_image(dir / "ro.img", 64 * 1024);
  fs::permissions(dir / "ro.img", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir / "s.scn", fs::perms::all);
  fs::create_directories(dir / "folder.scn");
  write_file(dir / "ro-card.scn", "card insert " + (dir / "ro.img").string() + "\n");
  fs::permissions(dir / "ro-card.scn", fs::perms::all);
  // Sparse: their size counts, not their bytes.
  fs::resize_file(write_file_at(dir / "huge.scn", "run 1ms\n"), (16u << 20) + 1);
  fs::resize_file(write_file_at(dir / "huge.elf",
                                "\x7F"
                                "ELF"),
                  (64u << 20) + 1);
  write_file(dir / "overlapping.elf", elf_with_segments(2, 300 * 1024));
  struct Case {
    const char* name;
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"an endless SCRIPT", "/dev/zero", "scenario /dev/zero is larger than 16 MB"},
      {"a huge SCRIPT", (dir / "huge.scn").string(),
       "scenario " + (dir / "huge.scn").string() + " is larger than 16 MB"},
      {"a folder as --image", "--image " + dir.path().string() + " " + (dir / "s.scn").string(),
       "--image " + dir.path().string() + ": " + dir.path().string() + " is a folder, not an ELF file"},
      {"a device as --image", "--image /dev/zero " + (dir / "s.scn").string(),
       "--image /dev/zero: /dev/zero is not a regular file"},
      {"a huge --image", "--image " + (dir / "huge.elf").string() + " " + (dir / "s.scn").string(),
       (dir / "huge.elf").string() + " is larger than 64 MB, more than any image"},
      {"segments that load more than the board holds",
       "--image " + (dir / "overlapping.elf").string() + " " + (dir / "s.scn").string(),
       "more than flash and SRAM hold (589824)"},
      {"a folder as SCRIPT", (dir / "folder.scn").string(),
       "scenario " + (dir / "folder.scn").string() + " is a folder"},
      {"a missing SCRIPT", (dir / "none.scn").string(), "cannot read scenario " + (dir / "none.scn").string()},
      {"stats in a missing folder", "--stats /nonexistent/stats.json " + (dir / "s.scn").string(),
       "cannot write /nonexistent/stats.json"},
      {"a folder as stats", "--stats " + dir.path().string() + " " + (dir / "s.scn").string(), "it is a folder"},
      {"a read-only card with write-back",
       "--card " + (dir / "ro.img").string() + " --card-writeback " + (dir / "s.scn").string(),
       "card image " + (dir / "ro.img").string() + " cannot be written back"},
      {"a read-only card inserted with write-back",
       "--card " + (dir / "ro.img").string() + " --card-writeback " + (dir / "ro-card.scn").string(),
       "ro-card.scn:1: card image " + (dir / "ro.img").string() + " cannot be written back"},
      {"a file as --out", "--out " + (dir / "s.scn").string() + " " + (dir / "s.scn").string(), "s.scn"},
      {"a folder as --card", "--card " + (dir / "folder.scn").string() + " " + (dir / "s.scn").string(),
       "card image " + (dir / "folder.scn").string() + " is not a file"},
      {"a missing --image", "--image " + (dir / "none.elf").string() + " " + (dir / "s.scn").string(),
       "--image " + (dir / "none.elf").string() + ": cannot open " + (dir / "none.elf").string()},
      {"a scenario as --image", "--image " + (dir / "s.scn").string() + " " + (dir / "s.scn").string(),
       "--image " + (dir / "s.scn").string() + ": " + (dir / "s.scn").string() + ": not an ELF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = as_user() + QOR_SIM_PATH + " --out " + (dir / "out").string() + " " + c.arguments +
                                " > " + (dir / "stdout").string() + " 2> " + (dir / "err").string();
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string errors = read_all(dir / "err");
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_EQ(read_all(dir / "stdout"), "") << "the firmware never ran";
  }
  // A read-only card without write-back is fine: the changes stay in memory.
  const std::string command = as_user() + QOR_SIM_PATH + " --out " + (dir / "out").string() + " --card " +
                              (dir / "ro.img").string() + " " + (dir / "s.scn").string() + " > /dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
}

// --- The card image's lock --------------------------------------------------------------------------------------

int shell_status(const std::string& command) { return WEXITSTATUS(std::system(command.c_str())); }

// While the board runs, qor-card may read its card but not change it; with
// write-back it may not even read it, since the write-back would overwrite
// what it changed and a reader would see the card half written back.
TEST(SimCardLock, ARunningBoardKeepsItsCardFromOtherPrograms) {
  Scratch dir("lock-held");
  write_file(dir / "s.scn", "run 1000s\n");
  write_file(dir / "file.txt", "not on the card\n");
  const std::string card = (dir / "card.img").string();
  ASSERT_EQ(shell_status(std::string(QOR_CARD_PATH) + " create " + card + " --size 4M"), 0);
  const std::string bytes = read_all(card);
  const std::string quiet = " > /dev/null 2> " + (dir / "err").string();
  // A wait of 0 lets the refusal come at once; the board holds its card for as long as the test
  // lets it run.
  const std::string qor_card = std::string(QOR_CARD_PATH) + " --lock-wait 0 ";
  // Both rounds use the same card, so the second also depends on the first having released the
  // lock and left the image unchanged.
  for (const bool write_back : {false, true}) {
    SCOPED_TRACE(write_back ? "with write-back" : "without write-back");
    std::vector<std::string> args = {QOR_SIM_PATH, "--out", dir.path().string(), "--card", card};
    if (write_back) args.push_back("--card-writeback");
    args.push_back((dir / "s.scn").string());
    Child child(args, dir / "sim-err");
    ASSERT_TRUE(child.await("Run APP")) << read_all(dir / "sim-err");
    EXPECT_EQ(shell_status(qor_card + "put " + card + " " + (dir / "file.txt").string() + " /file.txt" + quiet), 1);
    EXPECT_NE(read_all(dir / "err").find(card + ": in use by another program"), std::string::npos)
        << read_all(dir / "err");
    // Listing only reads, so it succeeds beside a board that only reads its card and fails beside
    // one that will write it back.
    EXPECT_EQ(shell_status(qor_card + "ls " + card + quiet), write_back ? 1 : 0) << read_all(dir / "err");
    // Expected to fail in both rounds: a board that writes back needs the card to itself, even
    // when the first board only reads it. A refusal by qor-sim is status 2, one by qor-card is
    // status 1.
    EXPECT_EQ(shell_status(std::string(QOR_SIM_PATH) + " --out " + dir.path().string() + " --card " + card +
                           " --card-writeback " + (dir / "s.scn").string() + quiet),
              2)
        << "a second board writing the same card back";
    EXPECT_NE(read_all(dir / "err").find("card image " + card + " is in use by another program"), std::string::npos)
        << read_all(dir / "err");
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.finish().exit_code, 143);
    EXPECT_EQ(read_all(card), bytes) << "nothing changed the card";
  }
  // finish has waited for the child to exit, so its lock is gone by now and even a wait of 0
  // succeeds.
  EXPECT_EQ(shell_status(qor_card + "put " + card + " " + (dir / "file.txt").string() + " /file.txt" + quiet), 0)
      << "the lock ends with the run";
}

// A card another program holds is refused at start, before the firmware runs.
TEST(SimCardLock, ACardHeldElsewhereIsRefusedAtStart) {
  Scratch dir("lock-start");
  write_file(dir / "s.scn", "run 1ms\n");
  card_image(dir / "card.img", 64 * 1024);
  struct Case {
    const char* name;
    int held;  // the lock another program holds
    bool write_back;
    int exit_code;
  };
  // Two shared locks can be held together, so reading beside a reader runs; a shared and an
  // exclusive lock exclude each other, whichever comes first.
  const Case cases[] = {
      {"reading beside a reader", LOCK_SH, false, 0},
      {"writing back beside a reader", LOCK_SH, true, 2},
      {"reading beside a writer", LOCK_EX, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // flock locks belong to an open file description. The simulator opens the card itself, so this
    // descriptor in the test process stands in its way just as another program's would.
    const int holder = ::open((dir / "card.img").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, c.held), 0);
    const std::string command = std::string(QOR_SIM_PATH) + " --out " + dir.path().string() + " --card " +
                                (dir / "card.img").string() + (c.write_back ? " --card-writeback " : " ") +
                                (dir / "s.scn").string() + " > " + (dir / "stdout").string() + " 2> " +
                                (dir / "err").string();
    EXPECT_EQ(shell_status(command), c.exit_code);
    ::close(holder);
    if (c.exit_code == 0) continue;
    EXPECT_NE(read_all(dir / "err")
                  .find("--card " + (dir / "card.img").string() + ": card image " + (dir / "card.img").string() +
                        " is in use by another program"),
              std::string::npos)
        << read_all(dir / "err");
    EXPECT_EQ(read_all(dir / "stdout"), "") << "the firmware never ran";
  }
}

// --- Signals -----------------------------------------------------------------------------------------------------

struct SignalCase {
  // Also the name of the test and of its folder, and part of the expected message, so it must be
  // spelled as the program prints it.
  const char* name;
  int signal;
  // By shell custom 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM is 15 and
  // gives 143.
  int exit_code;
};

class SimSignals : public testing::TestWithParam<SignalCase> {};

// The board formats a blank card (KEY2 held at start-up), then the signal
// comes: every output is complete and the card holds the new volume.
TEST_P(SimSignals, StopTheRunWithEveryOutputWritten) {
  const SignalCase& c = GetParam();
  Scratch dir(std::string("signal-") + c.name);
  // The key is held from the start, so it is already down when the firmware looks at it; the long
  // run that follows leaves time for the signal.
  write_file(dir / "s.scn", "press step for 5s\nrun 1000s\n");
  { std::ofstream(dir / "card.img", std::ios::binary).seekp((8 << 20) - 1).put('\0'); }
  Child child({QOR_SIM_PATH, "--out", dir.path().string(), "--card", (dir / "card.img").string(), "--card-writeback",
               "--console-log", (dir / "console.log").string(), "--stats", (dir / "stats.json").string(), "--link-log",
               (dir / "link.log").string(), "--vcd", (dir / "trace.vcd").string(), (dir / "s.scn").string()},
              dir / "err");
  // By this text the formatting is done, so the signal arrives with a changed card in memory that
  // still has to be written back.
  ASSERT_TRUE(child.await("key value 1")) << read_all(dir / "err");
  ::kill(child.pid(), c.signal);
  const Finished done = child.finish();
  EXPECT_EQ(done.exit_code, c.exit_code);
  const std::string errors = read_all(dir / "err");
  EXPECT_NE(errors.find(std::string("stopped by ") + c.name), std::string::npos) << errors;
  const std::string console = read_all(dir / "console.log");
  EXPECT_NE(console.find("] formatting the SD card\r\n"), std::string::npos) << console;
  EXPECT_NE(console.find("] key value 1 \r\n"), std::string::npos) << console;
  EXPECT_NE(read_all(dir / "stats.json").find("\"virtual_time_s\""), std::string::npos);
  EXPECT_NE(read_all(dir / "link.log").find(" stream 2C "), std::string::npos);
  const std::string vcd = read_all(dir / "trace.vcd");
  EXPECT_NE(vcd.find("$enddefinitions $end"), std::string::npos);
  // Starting at size - 2 skips the file's final newline, so rfind finds the one before the last
  // line: for a file ending in "1!\n#500\n" the character taken is the # that begins a VCD time
  // stamp.
  EXPECT_EQ(vcd.substr(vcd.rfind('\n', vcd.size() - 2) + 1, 1), "#") << "ends on its closing time stamp";
  const std::string card = read_all(dir / "card.img");
  ASSERT_EQ(card.size(), 8u << 20);
  // The image began as zeros, so these two bytes, the signature at the end of a boot sector, can
  // only come from the volume formatted during the run.
  EXPECT_EQ(card.substr(510, 2), "\x55\xAA") << "the partition table was written back";
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, SimSignals,
                         testing::Values(SignalCase{"SIGINT", SIGINT, 130}, SignalCase{"SIGTERM", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two signals at once (timeout signals the child and then its group) are one
// stop: every output is written, and the run says so once.
TEST(SimSignalsTwice, SignalsThatComeTogetherAreOneStop) {
  Scratch dir("signal-twice");
  write_file(dir / "s.scn", "run 1000s\n");
  Child child({QOR_SIM_PATH, "--out", dir.path().string(), "--stats", (dir / "stats.json").string(), "--vcd",
               (dir / "trace.vcd").string(), (dir / "s.scn").string()},
              dir / "err");
  ASSERT_TRUE(child.await("Run APP"));
  // Stopped, both signals wait; on continuing they arrive before any event can run.
  ::kill(child.pid(), SIGSTOP);
  ::kill(child.pid(), SIGINT);
  ::kill(child.pid(), SIGTERM);
  ::kill(child.pid(), SIGCONT);
  // The kernel picks the order; the status is the first one's.
  const int exit_code = child.finish().exit_code;
  EXPECT_TRUE(exit_code == 130 || exit_code == 143) << exit_code;
  EXPECT_NE(read_all(dir / "stats.json").find("\"virtual_time_s\""), std::string::npos);
  const std::string vcd = read_all(dir / "trace.vcd");
  EXPECT_EQ(vcd.substr(vcd.rfind('\n', vcd.size() - 2) + 1, 1), "#") << "ends on its closing time stamp";
  const std::string errors = read_all(dir / "err");
  EXPECT_EQ(errors.find("stopped by"), errors.rfind("stopped by")) << errors;
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// `timeout N qor-sim` on a blank card with KEY2 held: the firmware formats
// it, the time runs out, and the card, the logs and the stats are all in place.
TEST(SimSignalsTwice, TimeoutKeepsEveryOutputAndTheCardWriteBack) {
  struct Case {
    const char* timeout;
    int exit_code;
  };
  for (const Case& c : {Case{"timeout", 124}, Case{"timeout --preserve-status", 143}}) {
    SCOPED_TRACE(c.timeout);
    // 2 s, or more where a loaded machine has not got that far by then.
    for (int seconds = 2; seconds <= 32; seconds *= 2) {
      Scratch dir("timeout");
      // Longer than any time-out below, even on an optimised build, which runs an idle board fast.
      write_file(dir / "s.scn", "press step for 5s\nrun 1000000s\n");
      { std::ofstream(dir / "card.img", std::ios::binary).seekp((8 << 20) - 1).put('\0'); }
      auto in = [&dir](const char* name) { return " '" + (dir / name).string() + "'"; };
      const std::string command = std::string(c.timeout) + " " + std::to_string(seconds) + " " + QOR_SIM_PATH +
                                  " --out" + in("") + " --card" + in("card.img") + " --card-writeback --console-log" +
                                  in("console.log") + " --stats" + in("stats.json") + " --link-log" + in("link.log") +
                                  " --vcd" + in("trace.vcd") + in("s.scn") + " > /dev/null 2>" + in("err");
      const int status = std::system(command.c_str());
      const std::string console = read_all(dir / "console.log");
      // The first key line comes after the format and the first picture: a loaded
      // machine may format the card within the time-out and draw nothing yet.
      if (console.find("] key value 1 \r\n") == std::string::npos && seconds < 32) continue;
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << read_all(dir / "err");
      ASSERT_NE(console.find("] formatting the SD card\r\n"), std::string::npos) << "the run was too short";
      EXPECT_EQ(read_all(dir / "card.img").substr(510, 2), "\x55\xAA") << "the partition table was written back";
      EXPECT_NE(read_all(dir / "stats.json").find("\"virtual_time_s\""), std::string::npos);
      EXPECT_NE(read_all(dir / "link.log").find(" stream 2C "), std::string::npos);
      EXPECT_NE(read_all(dir / "trace.vcd").find("$enddefinitions $end"), std::string::npos);
      EXPECT_NE(read_all(dir / "err").find("stopped by SIGTERM"), std::string::npos) << read_all(dir / "err");
      EXPECT_TRUE(leftovers(dir.path()).empty());
      break;
    }
  }
}

// A stop held up, here by a --junit pipe nobody reads yet. A second signal
// within the grace period is part of that stop, which writes every output once
// the pipe is read. One after the grace ends the run at once: the logs, the
// stats and the card write-back finished before it are complete, and no
// temporary file is left.
TEST(SimSignalsTwice, OnlyASignalAfterTheGraceCutsAStopShort) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds second_signal_after;
    bool cut_short;
  };
  for (const Case& c : {Case{"within-grace", 500ms, false}, Case{"after-grace", qor::sim::kStopGrace + 500ms, true}}) {
    SCOPED_TRACE(c.name);
    Scratch dir(std::string("grace-") + c.name);
    write_file(dir / "s.scn", "press step for 5s\nrun 1000s\n");
    { std::ofstream(dir / "card.img", std::ios::binary).seekp((8 << 20) - 1).put('\0'); }
    ASSERT_EQ(::mkfifo((dir / "junit.xml").c_str(), 0644), 0);
    // A reader for the set-up's check of the output alone, gone before the stop.
    const int setup_reader = ::open((dir / "junit.xml").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(setup_reader, 0);
    Child child({QOR_SIM_PATH, "--out", dir.path().string(), "--card", (dir / "card.img").string(), "--card-writeback",
                 "--console-log", (dir / "console.log").string(), "--stats", (dir / "stats.json").string(), "--junit",
                 (dir / "junit.xml").string(), (dir / "s.scn").string()},
                dir / "err");
    const bool running = child.await("key value 1");
    ::close(setup_reader);
    ASSERT_TRUE(running) << read_all(dir / "err");
    ::kill(child.pid(), SIGTERM);
    std::this_thread::sleep_for(c.second_signal_after);
    ASSERT_FALSE(child.ends_within(0ms)) << "the stop waits for the pipe's reader";
    ::kill(child.pid(), SIGTERM);
    if (c.cut_short) {
      const bool ended = child.ends_within(5s);
      if (!ended) read_all(dir / "junit.xml");  // lets the child go on to its end
      ASSERT_TRUE(ended) << "the signal after the grace did not end the run";
    } else {
      EXPECT_FALSE(child.ends_within(500ms)) << "a signal within the grace cut the stop short";
      EXPECT_NE(read_all(dir / "junit.xml").find("</testsuites>"), std::string::npos);
    }
    EXPECT_EQ(child.finish().exit_code, qor::sim::stop_signal_exit_code(SIGTERM));
    const std::string console = read_all(dir / "console.log");
    EXPECT_NE(console.find("] formatting the SD card\r\n"), std::string::npos) << console;
    EXPECT_EQ(console.substr(console.size() - 2), "\r\n") << "the log ends on a whole line";
    EXPECT_NE(read_all(dir / "stats.json").find("\"virtual_time_s\""), std::string::npos);
    EXPECT_EQ(read_all(dir / "card.img").substr(510, 2), "\x55\xAA") << "the partition table was written back";
    const std::string errors = read_all(dir / "err");
    EXPECT_EQ(errors.find("stopped by SIGTERM"), errors.rfind("stopped by SIGTERM")) << errors;
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// --- Card write-back ---------------------------------------------------------------------------------------------

// The card image's name no longer names the file the run opened: the changes
// go to a side file beside it, the run says so and fails, and whatever now has
// the name is left alone.
TEST(SimCardWriteBack, AnImageMovedDuringTheRunKeepsItsChangesBeside) {
  struct Case {
    const char* name;
    bool replace;  // a new file in its place, else nothing
  };
  for (const Case& c : {Case{"deleted", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.name);
    Scratch dir(std::string("moved-") + c.name);
    write_file(dir / "s.scn", "press step for 5s\nrun 1000s\n");
    { std::ofstream(dir / "card.img", std::ios::binary).seekp((8 << 20) - 1).put('\0'); }
    Child child({QOR_SIM_PATH, "--out", dir.path().string(), "--card", (dir / "card.img").string(), "--card-writeback",
                 (dir / "s.scn").string()},
                dir / "err");
    ASSERT_TRUE(child.await("key value 1")) << read_all(dir / "err");
    fs::remove(dir / "card.img");
    if (c.replace) write_file(dir / "card.img", "another file\n");
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.finish().exit_code, 143);
    const std::string side = (dir / "card.img.writeback").string();
    const std::string errors = read_all(dir / "err");
    EXPECT_NE(errors.find("qor-sim: --card-writeback: card image " + (dir / "card.img").string() + " was " + c.name +
                          " during the run; its changes are in " + side + "\n"),
              std::string::npos)
        << errors;
    const std::string card = read_all(side);
    ASSERT_EQ(card.size(), 8u << 20);
    EXPECT_EQ(card.substr(510, 2), "\x55\xAA") << "the formatted card is in the side file";
    EXPECT_EQ(fs::exists(dir / "card.img"), c.replace);
    if (c.replace) {
      EXPECT_EQ(read_all(dir / "card.img"), "another file\n");
    }
  }
}

// --- Scenario file names -----------------------------------------------------------------------------------------

TEST(ScenarioNames, OutputNamesStayInsideTheOutputFolder) {
  struct Case {
    std::string script;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {std::string("screenshot a\0b.png\n", 19), "t.scn:1: 'a\\x00b.png': file names may not hold control characters"},
      {"screenshot ../x.png\n", "t.scn:1: '../x.png': file names may not leave --out (no ..)"},
      {"dump a/../../x.rgb565\n", "t.scn:1: 'a/../../x.rgb565': file names may not leave --out (no ..)"},
      {"screenshot /tmp/x.png\n", "t.scn:1: '/tmp/x.png': file names are relative to --out"},
      {"run 1ms\ndump /dev/full.rgb565\n", "t.scn:2: '/dev/full.rgb565': file names are relative to --out"},
      {"contact-sheet ../../sheet.png\n", "t.scn:1: '../../sheet.png': file names may not leave --out (no ..)"},
      {"screenshot .png\n", "t.scn:1: '.png': the file name must end in .png"},
      {"screenshot a/b/c.png\ndump ./d.rgb565\nscreenshot x..y.png\n", nullptr},
      {"\xEF\xBB\xBFrun 1ms\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    try {
      qor::sim::Scenario::parse(c.script, "t.scn");
      EXPECT_EQ(c.message, nullptr) << "parsed";
    } catch (const qor::sim::ScenarioError& error) {
      EXPECT_STREQ(error.message.c_str(), c.message);
    }
  }
}

TEST(ScenarioNames, AByteOrderMarkCountsOnlyAtTheStart) {
  EXPECT_EQ(qor::sim::Scenario::parse("\xEF\xBB\xBFrun 1ms\nrun 2ms\n", "t.scn").steps().size(), 2u);
  try {
    qor::sim::Scenario::parse("run 1ms\n\xEF\xBB\xBFrun 1ms\n", "t.scn");
    ADD_FAILURE() << "parsed";
  } catch (const qor::sim::ScenarioError& error) {
    // Shown by its bytes: raw, the message would read "unknown command 'run'".
    EXPECT_EQ(error.message, "t.scn:2: unknown command '\\xef\\xbb\\xbfrun'");
  }
}

// A NUL or another control byte in a scenario's string shows escaped in the
// run's failure, which goes on past it.
TEST(ScenarioNames, ControlBytesInAFailedWaitAreShownEscaped) {
  Scratch dir("nul");
  write_file(dir / "s.scn", std::string("run 1ms\nexpect console \"ab\0c\x1B[2J\"\n", 34));
  const std::string command = std::string(QOR_SIM_PATH) + " --out " + dir.path().string() + " " +
                              (dir / "s.scn").string() + " > /dev/null 2> " + (dir / "err").string();
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
  const std::string errors = read_all(dir / "err");
  EXPECT_NE(errors.find("s.scn:2: expect console \"ab\\x00c\\x1b[2J\": not in the console output (at "),
            std::string::npos)
      << errors;
}

TEST(ScenarioNames, FoldersAreMadeInsideTheOutputFolder) {
  Scratch dir("folders");
  write_file(dir / "s.scn", "run 1ms\nscreenshot shots/deep/a.png\ndump shots/a.rgb565\n");
  const std::string command = std::string(QOR_SIM_PATH) + " --out " + (dir / "out").string() + " " +
                              (dir / "s.scn").string() + " > /dev/null 2>&1";
  ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "shots" / "deep" / "a.png"));
  // A dump is bare pixels at two bytes each, with no header: 800 * 480 * 2 = 768000 bytes.
  EXPECT_EQ(fs::file_size(dir / "out" / "shots" / "a.rgb565"), 800u * 480u * 2u);
}

// --- Screenshots in memory ---------------------------------------------------------------------------------------

// Runs a scenario in process to its end; returns the runner's kept shots.
std::vector<qor::sim::ScenarioShot> shots_after(const std::string& script, const fs::path& out) {
  // The board is declared before the runner that uses it, so it is destroyed after it.
  qor::sim::QorBoard board;
  qor::sim::ScenarioRunner runner(board, qor::sim::Scenario::parse(script, "t.scn"), out.string());
  runner.begin();
  try {
    // The steps run while the clock advances, and the end of the scenario leaves advance as a
    // SimulationStop. Scripts passed here must need less than 1 ms of simulated time, or the
    // failure on the next line is reported.
    board.clock().advance(qor::sim::from_ms(1));
    ADD_FAILURE() << "the scenario did not finish";
  } catch (const qor::sim::SimulationStop& stop) {
    EXPECT_EQ(stop.exit_code, 0) << stop.reason;
  }
  return runner.shots();
}

TEST(ScenarioShots, OnlyHalfSizeCopiesAndOnlyForAContactSheetToCome) {
  Scratch dir("shots");
  // With no contact sheet in the script no copy is needed, so memory does not grow with the number
  // of screenshots.
  EXPECT_TRUE(shots_after("screenshot a.png\nscreenshot b.png\n", dir.path()).empty());
  const auto kept = shots_after("screenshot a.png\ncontact-sheet s.png\nscreenshot c.png\n", dir.path());
  ASSERT_EQ(kept.size(), 1u) << "c.png comes after the last contact sheet";
  EXPECT_EQ(kept[0].name, "a.png");
  EXPECT_EQ(kept[0].width, 400);
  EXPECT_EQ(kept[0].height, 240);
  // Half of 800 by 480 in each direction, at three bytes a pixel: 400 * 240 * 3 = 288000 bytes.
  EXPECT_EQ(kept[0].rgb.size(), 400u * 240u * 3u);
  // Whether a copy is kept in memory has no effect on the files. Both runs wrote to this folder,
  // and b.png comes from the first.
  for (const char* name : {"a.png", "b.png", "c.png", "s.png"}) EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
}

// A contact sheet is written a row of shots at a time, never held whole: the
// file has the very pixels of the sheet made at once, labels and the last,
// short row included.
TEST(ScenarioShots, AContactSheetWrittenInBandsIsTheWholeSheet) {
  Scratch dir("sheet");
  std::string script;
  for (int i = 1; i <= 6; ++i) script += "screenshot shot" + std::to_string(i) + ".png\n";
  const auto kept = shots_after(script + "contact-sheet sheet.png\n", dir.path());
  ASSERT_EQ(kept.size(), 6u);
  int width = 0, height = 0;
  std::vector<std::uint8_t> expected;
  qor::sim::make_contact_sheet(kept, width, height, expected);
  int file_width = 0, file_height = 0;
  std::vector<std::uint8_t> written;
  std::string error;
  ASSERT_TRUE(qor::sim::read_png((dir / "sheet.png").string(), file_width, file_height, written, error)) << error;
  EXPECT_EQ(file_width, width);
  EXPECT_EQ(file_height, height);
  EXPECT_TRUE(written == expected) << "the bands differ from the sheet";
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
