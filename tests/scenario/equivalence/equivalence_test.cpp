// Every output of a set of qor-sim runs against checked-in digests: the console
// bytes, the console and link logs, the frame buffer dumps, the pictures of the
// screenshots and the contact sheet, the statistics without their wall-clock
// fields, stderr and the exit status. A change meant to make the simulator
// faster must leave them all as they are.
//
// When a change is meant to alter an output, write the digests anew and
// commit them with it:
//   QOR_UPDATE_DIGESTS=1 ctest --preset host -R Equivalence
// (each case then rewrites its own lines of digests.txt and passes).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/front/png_writer.h"
#include "support/fingerprint.h"
#include "support/qor_sim_run.h"

namespace {

namespace fs = std::filesystem;
using qor::test::read_all;

struct Case {
  const char* name;
  const char* executable;  // in the build's bin directory
  const char* scenario;    // in this folder; nullptr: the built-in demo
};

constexpr Case kCases[] = {
    {"Demo", "qor-sim", nullptr},
    {"SerialFrames", "qor-sim", "demo_frames.scn"},
    {"Fsmc16Frames", "qor-sim-dt-fsmc16-gt911", "demo_frames.scn"},
    {"Fsmc8Frames", "qor-sim-dt-fsmc8-gt911", "demo_frames.scn"},
    {"TransmitFsmc16Frames", "qor-sim-ti-fsmc16-gt911", "demo_frames.scn"},
    {"TransmitFsmc8Frames", "qor-sim-ti-fsmc8-gt911", "demo_frames.scn"},
    {"ResistiveFsmc16Touch", "qor-sim-dt-fsmc16-rtp", "touch_marks.scn"},
    {"Ft6336Touch", "qor-sim-dt-qspi-ft6336", "touch_marks.scn"},
    {"BusyStuck", "qor-sim", "busy_stuck.scn"},
};

// Statistics that depend on the host's speed.
constexpr const char* kWallClockFields[] = {"\"wall_time_s\"", "\"speed_ratio\"", "\"instructions_per_wall_second\""};

// FNV-1a, 64 bits: a fingerprint, not a defence against forgery.
std::string digest(const std::string& bytes) {
  qor::test::Fingerprint fingerprint;
  fingerprint.add_plain(bytes);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fingerprint.value()));
  return text;
}

std::string without_wall_clock(const std::string& stats) {
  std::istringstream in(stats);
  std::string kept, line;
  while (std::getline(in, line)) {
    const bool wall = std::any_of(std::begin(kWallClockFields), std::end(kWallClockFields),
                                  [&](const char* field) { return line.find(field) != std::string::npos; });
    if (!wall) kept += line + "\n";
  }
  return kept;
}

// stderr and the stats name the scenario by the path it was given: only its
// own folder varies from checkout to checkout.
std::string without_scenario_dir(std::string text) {
  const std::string dir = QOR_EQUIVALENCE_DIR;
  for (std::size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "SCENARIOS");
  return text;
}

// A PNG counts by the picture it holds, not by how its encoder packed it.
std::string picture(const fs::path& path) {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::string error;
  if (!qor::sim::read_png(path.string(), width, height, rgb, error)) return "unreadable: " + error;
  return std::to_string(width) + "x" + std::to_string(height) + ":" + std::string(rgb.begin(), rgb.end());
}

using Digests = std::map<std::string, std::string>;  // output name -> digest

Digests run_case(const Case& c, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  const fs::path card = dir / "card.img";
  const std::string bin = QOR_BIN_DIR;
  EXPECT_EQ(std::system(("'" + bin + "/qor-card' demo '" + card.string() + "' > /dev/null").c_str()), 0);
  std::string command = "'" + bin + "/" + c.executable + "' --card '" + card.string() + "' --out '" +
                        (dir / "out").string() + "' --console-log '" + (dir / "console.log").string() +
                        "' --link-log '" + (dir / "link.log").string() + "' --stats '" + (dir / "stats.json").string() +
                        "'";
  if (c.scenario != nullptr) command += " '" + std::string(QOR_EQUIVALENCE_DIR) + "/" + c.scenario + "'";
  command += " > '" + (dir / "stdout").string() + "' 2> '" + (dir / "stderr").string() + "'";
  const int status = std::system(command.c_str());

  Digests digests;
  digests["exit"] = digest(std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  digests["stderr"] = digest(without_scenario_dir(read_all(dir / "stderr")));
  digests["stdout"] = digest(read_all(dir / "stdout"));
  digests["console.log"] = digest(read_all(dir / "console.log"));
  digests["link.log"] = digest(read_all(dir / "link.log"));
  digests["stats.json"] = digest(without_scenario_dir(without_wall_clock(read_all(dir / "stats.json"))));
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / "out")) {
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    digests[name] = digest(path.extension() == ".png" ? picture(path) : read_all(path));
  }
  return digests;
}

fs::path digest_file() { return fs::path(QOR_EQUIVALENCE_DIR) / "digests.txt"; }

// The lines of digests.txt, "CASE OUTPUT DIGEST", by case.
std::map<std::string, Digests> read_digests() {
  std::map<std::string, Digests> all;
  std::istringstream in(read_all(digest_file()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, output, value;
    if (words >> name >> output >> value) all[name][output] = value;
  }
  return all;
}

// Rewrites this case's lines; cases run in parallel, so under a lock of the file.
void update_digests(const std::string& name, const Digests& digests) {
  const int lock = ::open(digest_file().c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(lock, 0) << digest_file();
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::map<std::string, Digests> all = read_digests();
  all[name] = digests;
  std::ofstream out(digest_file(), std::ios::trunc);
  out << "# Digests of qor-sim outputs (equivalence_test.cpp): case, output, FNV-1a 64.\n";
  for (const auto& [case_name, outputs] : all) {
    for (const auto& [output, value] : outputs) out << case_name << " " << output << " " << value << "\n";
  }
  out.close();
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

class Equivalence : public testing::TestWithParam<Case> {};

TEST_P(Equivalence, OutputsMatchTheirDigests) {
  const Case& c = GetParam();
  const fs::path dir = qor::test::run_directory(std::string("equivalence-") + c.name);
  const Digests got = run_case(c, dir);
  if (std::getenv("QOR_UPDATE_DIGESTS") != nullptr) {
    update_digests(c.name, got);
    return;
  }
  const std::map<std::string, Digests> all = read_digests();
  const auto expected = all.find(c.name);
  ASSERT_NE(expected, all.end()) << "no digests for " << c.name << " in " << digest_file();
  for (const auto& [output, value] : expected->second) {
    const auto found = got.find(output);
    if (found == got.end()) {
      ADD_FAILURE() << c.name << ": " << output << " was not written";
    } else {
      EXPECT_EQ(found->second, value) << c.name << ": " << output << " differs (the run is in " << dir << ")";
    }
  }
  for (const auto& [output, value] : got) {
    EXPECT_TRUE(expected->second.count(output) != 0) << c.name << ": " << output << " is new";
  }
  if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Runs, Equivalence, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
