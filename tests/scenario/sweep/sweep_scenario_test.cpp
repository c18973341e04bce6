// Sweeps run by qor-sim: one file whatever the number of workers or shards,
// the exit status of --sweep-expect, the options a sweep refuses; and the SD
// read-order race of the test build, which a sweep finds in exactly the cases
// where runs from power-on find it, on the host build and on the image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/qor_sim_run.h"

namespace {

namespace fs = std::filesystem;
using qor::test::read_all;
using qor::test::run_qor_sim;
using qor::test::SimRun;

// Up to the moment step 3 starts reading its picture from the card.
constexpr const char* kToStepThree =
    "until console \"key value 1 \\r\\n\" timeout 15s\n"
    "press step\n"
    "until console \"key value 2 \\r\\n\"\n"
    "press step\n";
// The mode key pressed OFFSET into the picture read; the case ends with the step.
constexpr const char* kKeyPressBody =
    "  run {OFFSET}\n"
    "  press mode for 20ms\n"
    "  until console \"key value 3 \" timeout 10s\n";

const std::string& card() {
  static const std::string path = [] {
    const fs::path image = qor::test::run_directory("card") / "card.img";
    fs::create_directories(image.parent_path());
    const std::string command = std::string("'") + QOR_CARD_PATH + "' demo '" + image.string() + "' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return image.string();
  }();
  return path;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A JSON field's raw text: what follows "name": up to the next top-level comma.
std::string field(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return "";
  std::size_t end = at + key.size();
  bool in_string = false;
  for (; end < line.size(); ++end) {
    const char c = line[end];
    if (in_string && c == '\\') {
      ++end;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && (c == ',' || c == '}')) {
      break;
    }
  }
  return line.substr(at + key.size(), end - at - key.size());
}

// The hashes of a link log's pixel streams, in their order.
std::vector<std::string> stream_hashes(const fs::path& link_log) {
  std::vector<std::string> hashes;
  for (const std::string& line : lines_of(read_all(link_log))) {
    if (line.find(" stream ") != std::string::npos) hashes.push_back(line.substr(line.size() - 8));
  }
  return hashes;
}

// The strings of a JSON value without escapes: ["A","B"] or "A".
std::vector<std::string> json_strings(const std::string& value) {
  std::vector<std::string> strings;
  for (std::size_t open = value.find('"'); open != std::string::npos; open = value.find('"', open + 1)) {
    const std::size_t close = value.find('"', open + 1);
    strings.push_back(value.substr(open + 1, close - open - 1));
    open = close;
  }
  return strings;
}

// FNV-1a of bytes, as eight hex digits.
std::string fnv_hex(const std::string& bytes) {
  std::uint32_t hash = 2166136261u;
  for (const char byte : bytes) hash = (hash ^ static_cast<std::uint8_t>(byte)) * 16777619u;
  char text[16];
  std::snprintf(text, sizeof text, "%08X", hash);
  return text;
}

struct Runner {
  const char* name;
  std::string executable;
  std::string image;  // empty: the host build
  std::string options() const {
    return "--quiet --card '" + card() + "'" + (image.empty() ? "" : " --image '" + image + "'");
  }
};

std::vector<Runner> shipped_builds() {
  return {{"Host", QOR_SIM_PATH, ""}, {"Image", QOR_SIM_PATH, std::string(QOR_IMAGE_DIR) + "/QOR.elf"}};
}

SimRun sweep(const Runner& runner, const std::string& scenario, const std::string& extra, const std::string& name) {
  return run_qor_sim(runner.executable, scenario, runner.options() + " " + extra, name);
}

std::string key_press_sweep(const char* range, const char* jobs) {
  return std::string(kToStepThree) + "sweep OFFSET " + range + " jobs " + jobs + "\n" + kKeyPressBody + "end\n";
}

class SweepFiles : public testing::TestWithParam<Runner> {};

TEST_P(SweepFiles, OneWorkerOrFourWriteTheSameFile) {
  const Runner& runner = GetParam();
  const std::string name = std::string("jobs-") + runner.name;
  const SimRun one =
      sweep(runner, key_press_sweep("from 0ms to 60ms step 10ms", "1"),
            "--sweep-out '" + (qor::test::run_directory(name + "1") / "out.jsonl").string() + "'", name + "1");
  ASSERT_EQ(one.exit_code, 0) << one.errors;
  const std::string file = read_all(one.dir / "out.jsonl");
  // One worker puts the board back for each further case; seven fork once each; four do both.
  for (const char* jobs : {"4", "7"}) {
    const SimRun many =
        sweep(runner, key_press_sweep("from 0ms to 60ms step 10ms", jobs),
              "--sweep-out '" + (qor::test::run_directory(name + jobs) / "out.jsonl").string() + "'", name + jobs);
    ASSERT_EQ(many.exit_code, 0) << many.errors;
    EXPECT_EQ(read_all(many.dir / "out.jsonl"), file) << "jobs " << jobs;
  }
  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 7u);
  std::set<std::string> times;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(field(lines[i], "case"), "\"" + std::to_string(i) + "\"");
    EXPECT_NE(lines[i].find("\"values\":{\"OFFSET\":\"" + std::to_string(i * 10) + "ms\"},"), std::string::npos);
    EXPECT_EQ(field(lines[i], "result"), "\"pass\"") << lines[i];
    // The image's board can be saved at the case's end: its state hash is there.
    if (!runner.image.empty()) {
      EXPECT_EQ(field(lines[i], "state").size(), 18u) << lines[i];
    }
    EXPECT_EQ(field(lines[i], "console"), "\"key value 3 \"") << lines[i];
    // The mended driver loses no block wherever the key lands.
    EXPECT_EQ(field(lines[i], "streams"), field(lines[0], "streams"));
    times.insert(field(lines[i], "time_s"));
  }
  EXPECT_GT(times.size(), 1u);
  // The run's own console is the part before the sweep, once.
  EXPECT_EQ(one.console_text.find("key value 3"), std::string::npos);
  EXPECT_NE(one.console_text.find("key value 2 \r\n"), std::string::npos);
  EXPECT_NE(one.errors.find("sweep OFFSET (" + (one.dir / "scenario.txt").string() + ":5): 7 cases, "),
            std::string::npos)
      << one.errors;
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepFiles, testing::ValuesIn(shipped_builds()),
                         [](const testing::TestParamInfo<Runner>& info) { return std::string(info.param.name); });

TEST(SweepShards, ThreeShardsSortedAreOneRun) {
  const Runner host = shipped_builds()[0];
  const std::string scenario = key_press_sweep("from 0ms to 70ms step 10ms", "auto");
  const SimRun whole = sweep(
      host, scenario, "--sweep-out '" + (qor::test::run_directory("whole") / "out.jsonl").string() + "'", "whole");
  ASSERT_EQ(whole.exit_code, 0) << whole.errors;
  std::vector<std::string> merged;
  for (int shard = 0; shard < 3; ++shard) {
    const std::string name = "shard" + std::to_string(shard);
    const SimRun part = sweep(host, scenario,
                              "--shard " + std::to_string(shard) + "/3 --sweep-out '" +
                                  (qor::test::run_directory(name) / "out.jsonl").string() + "'",
                              name);
    ASSERT_EQ(part.exit_code, 0) << part.errors;
    for (const std::string& line : lines_of(read_all(part.dir / "out.jsonl"))) {
      EXPECT_EQ(std::stoi(field(line, "case").substr(1)) % 3, shard) << line;
      merged.push_back(line);
    }
  }
  std::sort(merged.begin(), merged.end());
  EXPECT_EQ(merged, lines_of(read_all(whole.dir / "out.jsonl")));
  EXPECT_EQ(merged.size(), 8u);
}

struct ExpectCase {
  const char* name;
  const char* values;  // of `sweep W in`: the console text each case waits for
  const char* expect;  // --sweep-expect, or empty
  int exit_code;
  const char* stderr_has;
};

const ExpectCase kExpects[] = {
    {"AllPassSame", "\"key value 2 \\r\\n\" \"value 2 \\r\\n\"", "same", 0, "2 cases, 1 outcome"},
    {"AllPassPass", "\"key value 2 \\r\\n\" \"value 2 \\r\\n\"", "pass", 0, "2 cases, 1 outcome"},
    {"OneFailsPass", "\"key value 2 \" \"never printed\"", "pass", 1, "--sweep-expect pass: 1 of 2 cases did not pass"},
    {"OneFailsSame", "\"key value 2 \" \"never printed\"", "same", 1, "--sweep-expect same: 1 of 2 cases differ"},
    {"OneFailsNoExpectation", "\"key value 2 \" \"never printed\"", "", 0, "1 case (never printed): failed at "},
};

class SweepExpect : public testing::TestWithParam<ExpectCase> {};

TEST_P(SweepExpect, SetsTheExitStatus) {
  const ExpectCase& c = GetParam();
  const std::string scenario = std::string("until console \"key value 1 \\r\\n\" timeout 15s\nsweep W in ") + c.values +
                               "\n  press step\n  until console \"{W}\" timeout 1s\nend\n";
  const SimRun run = sweep(shipped_builds()[0], scenario,
                           std::string(c.expect).empty() ? "" : std::string("--sweep-expect ") + c.expect,
                           std::string("expect-") + c.name);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
  EXPECT_NE(run.errors.find(c.stderr_has), std::string::npos) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepExpect, testing::ValuesIn(kExpects),
                         [](const testing::TestParamInfo<ExpectCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  const char* scenario;
  const char* options;
  const char* message;
};

const RefusalCase kRefusals[] = {
    {"ShardIndexTooLarge", "sweep K in a\nend\n", "--shard 3/3", "qor-sim: --shard 3/3: expected I/N"},
    {"ShardNoSlash", "sweep K in a\nend\n", "--shard 2", "qor-sim: --shard 2: expected I/N"},
    {"ExpectUnknown", "sweep K in a\nend\n", "--sweep-expect maybe", "qor-sim: --sweep-expect maybe: expected same"},
    {"NoSweep", "run 1ms\n", "--sweep-out x.jsonl", "qor-sim: --sweep-out needs a scenario with a sweep"},
    {"Trace", "sweep K in a\nend\n", "--vcd t.vcd", "qor-sim: --vcd does not go with a sweep"},
    {"BadValue", "sweep K in 1ms x\n  run {K}\nend\n", "", "bad duration 'x' (a number with s, ms or us) (with K = x)"},
};

class SweepRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(SweepRefusals, OneLineNamingTheInput) {
  const RefusalCase& c = GetParam();
  const SimRun run = run_qor_sim(QOR_SIM_PATH, c.scenario, c.options, std::string("refuse-") + c.name);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
  EXPECT_EQ(lines_of(run.errors.substr(0, run.errors.find("usage:"))).size(), 1u) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepRefusals, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The race: a build whose SD reads send the read command before arming the
// DMA loses a block when the mode key's 50 ms interrupt lands between the two.
struct RaceCase {
  const char* name;
  Runner race;
  Runner mended;
  int first_ms, last_ms;  // a range that holds some of the race's moments
};

std::vector<RaceCase> race_cases() {
  const std::string dir = QOR_IMAGE_DIR;
  return {{"Host", {"RaceHost", QOR_RACE_SIM_PATH, ""}, {"Host", QOR_SIM_PATH, ""}, 0, 20},
          {"Image",
           {"RaceImage", QOR_SIM_PATH, dir + "/QOR-sd-read-race.elf"},
           {"Image", QOR_SIM_PATH, dir + "/QOR.elf"},
           64,
           70}};
}

constexpr const char* kLostPicture = "picture not read";

class SweepFindsTheRace : public testing::TestWithParam<RaceCase> {};

TEST_P(SweepFindsTheRace, AtExactlyTheOffsetsRunsFromPowerOnFind) {
  const RaceCase& c = GetParam();
  const std::string name = std::string("race-") + c.name;
  const std::string range = "from " + std::to_string(c.first_ms) + "ms to " + std::to_string(c.last_ms) + "ms step 1ms";
  const std::string body = std::string(kKeyPressBody) + "  dump final{OFFSET}.rgb565\n";
  const std::string swept_scenario =
      std::string(kToStepThree) + "sweep OFFSET " + range + " jobs auto\n" + body + "end\n";
  const SimRun swept = sweep(c.race, swept_scenario,
                             "--link-log '" + (qor::test::run_directory(name) / "link.log").string() +
                                 "' --sweep-out '" + (qor::test::run_directory(name) / "out.jsonl").string() + "'",
                             name);
  ASSERT_EQ(swept.exit_code, 0) << swept.errors;
  const std::vector<std::string> cases = lines_of(read_all(swept.dir / "out.jsonl"));
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(c.last_ms - c.first_ms + 1));

  std::set<int> swept_lost, run_lost;
  for (int ms = c.first_ms; ms <= c.last_ms; ++ms) {
    const std::string& line = cases[static_cast<std::size_t>(ms - c.first_ms)];
    SCOPED_TRACE("OFFSET " + std::to_string(ms) + " ms");
    if (line.find(kLostPicture) != std::string::npos) swept_lost.insert(ms);
    // The same case as a run of its own from power-on.
    std::string whole = std::string(kToStepThree) + body;
    const std::string value = std::to_string(ms) + "ms";
    for (std::size_t at = whole.find("{OFFSET}"); at != std::string::npos; at = whole.find("{OFFSET}")) {
      whole.replace(at, 8, value);
    }
    const std::string run_name = name + "-" + value;
    const SimRun run = sweep(
        c.race, whole, "--link-log '" + (qor::test::run_directory(run_name) / "link.log").string() + "'", run_name);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    if (run.console_text.find(kLostPicture) != std::string::npos) run_lost.insert(ms);
    // Its console is the sweep's part before the fork and then the case's.
    std::string console = field(line, "console");
    std::string unescaped;
    for (std::size_t i = 1; i + 1 < console.size(); ++i) {
      if (console[i] != '\\') {
        unescaped += console[i];
        continue;
      }
      // \" \\ or \u00XX, as the JSON writer escapes.
      const char e = console[++i];
      if (e == 'u') {
        unescaped += static_cast<char>(std::stoi(console.substr(i + 1, 4), nullptr, 16));
        i += 4;
      } else {
        unescaped += e;
      }
    }
    EXPECT_EQ(run.console_text, swept.console_text + unescaped);
    // Its pixel streams are the sweep's before the fork and then the case's.
    std::vector<std::string> streams = stream_hashes(swept.dir / "link.log");
    for (const std::string& hash : json_strings(field(line, "streams"))) streams.push_back(hash);
    EXPECT_EQ(stream_hashes(run.dir / "link.log"), streams);
    // And its last frame is the case's, byte for byte, with the hash the case gave.
    const std::string frame = read_all(run.dir / ("final" + value + ".rgb565"));
    EXPECT_EQ(frame, read_all(swept.dir / ("final" + value + ".rgb565")));
    EXPECT_EQ(json_strings(field(line, "frame")), std::vector<std::string>{fnv_hex(frame)});
  }
  EXPECT_EQ(swept_lost, run_lost);
  EXPECT_FALSE(swept_lost.empty()) << "the race build lost no picture in this range";

  // The mended build, swept over the same moments, loses none.
  const SimRun mended = sweep(
      c.mended, swept_scenario,
      "--sweep-out '" + (qor::test::run_directory(name + "-mended") / "out.jsonl").string() + "'", name + "-mended");
  ASSERT_EQ(mended.exit_code, 0) << mended.errors;
  EXPECT_EQ(read_all(mended.dir / "out.jsonl").find(kLostPicture), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepFindsTheRace, testing::ValuesIn(race_cases()),
                         [](const testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

}  // namespace
