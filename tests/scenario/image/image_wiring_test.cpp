// One qor-sim for every image: the plain qor-sim runs each ARM image on the
// board its configuration note names, with the frames its own host variant
// shows; a variant given another configuration's image says so once and
// wires the board for the image; an image without the note runs on the
// executable's own board.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/qor_sim_run.h"

namespace {

using qor::test::read_all;
using qor::test::run_directory;
using qor::test::run_qor_sim;
using qor::test::SimRun;

// Link (the frames), panel size (the dumps' size) and touch device (the mark) all show in the dumps.
// Builds without a touch driver (gt5688, gt1151) have no touch device on the board.
std::string scenario(bool touch) {
  return std::string(R"(until console "key value 1 \r\n" timeout 15s
press step
until console "key value 2 \r\n"
press step
until console "key value 3 \r\n"
dump step03.rgb565
press mode
until console "x = 200 y = 200"
)") + (touch ? "touch 300 200 for 20ms\n" : "") +
         "run 300ms\n"
         "dump touch.rgb565\n";
}

bool has_touch_device(const std::string& image) {
  return image.find("gt5688") == std::string::npos && image.find("gt1151") == std::string::npos;
}

constexpr const char* kMismatchLine = "was built for";

std::filesystem::path image_dir() { return QOR_IMAGE_DIR; }
std::string simulator(const std::string& name) { return std::string(QOR_SIM_BIN) + "/" + name; }

// The host executable built from an image's configuration, by the image's name.
std::string host_variant(const std::string& image) {
  if (image == "QOR.elf") return "qor-sim";
  if (image == "QOR_TI.elf") return std::string("qor-sim-ti-fsmc16-") + QOR_DEFAULT_TOUCH;
  return "qor-sim-" + image.substr(4, image.size() - 8);
}

std::vector<std::string> images() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(image_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("QOR", 0) == 0 && entry.path().extension() == ".elf") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ImageWiring : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    card_ = run_directory("wiring-card") / "card.img";
    std::filesystem::create_directories(card_.parent_path());
    const std::string command = std::string("'") + QOR_CARD + "' demo '" + card_.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(card_.parent_path()); }

  static SimRun run(const std::string& executable, const std::string& name, const std::string& image = "",
                    bool touch = true) {
    std::string options = "--card '" + card_.string() + "'";
    if (!image.empty()) options += " --image '" + image + "'";
    return run_qor_sim(simulator(executable), scenario(touch), options, name);
  }

  static void expect_same_frames(const SimRun& expected, const SimRun& got) {
    for (const char* frame : {"step03.rgb565", "touch.rgb565"}) {
      const std::string want = read_all(expected.dir / frame);
      EXPECT_FALSE(want.empty()) << frame;
      EXPECT_TRUE(want == read_all(got.dir / frame)) << frame << " differs";
    }
  }

  static inline std::filesystem::path card_;
};

TEST_F(ImageWiring, EveryImageOnThePlainQorSimShowsItsHostVariantsFrames) {
  const std::vector<std::string> names = images();
  ASSERT_GE(names.size(), 2u) << "no images in " << image_dir() << ": build the stm32 preset (make test does)";
  for (const std::string& image : names) {
    SCOPED_TRACE(image);
    const std::string variant = host_variant(image);
    ASSERT_TRUE(std::filesystem::exists(simulator(variant))) << variant;
    const bool touch = has_touch_device(image);
    const SimRun host = run(variant, image + "-host", "", touch);
    const SimRun plain = run("qor-sim", image + "-plain", (image_dir() / image).string(), touch);
    ASSERT_EQ(host.exit_code, 0) << host.errors;
    ASSERT_EQ(plain.exit_code, 0) << plain.errors;
    expect_same_frames(host, plain);
    EXPECT_EQ(occurrences(plain.errors, kMismatchLine), 0u) << plain.errors;
    EXPECT_EQ(occurrences(plain.errors, "protocol error"), 0u) << plain.errors;
    std::filesystem::remove_all(host.dir);
    std::filesystem::remove_all(plain.dir);
  }
}

TEST_F(ImageWiring, AVariantGivenAnotherConfigurationSaysSoOnceAndWiresForTheImage) {
  const std::string image = (image_dir() / "QOR_TI.elf").string();
  const SimRun host = run(host_variant("QOR_TI.elf"), "ti-host");
  const SimRun other = run("qor-sim-dt-fsmc8-gt911", "ti-on-fsmc8", image);
  ASSERT_EQ(other.exit_code, 0) << other.errors;
  expect_same_frames(host, other);
  ASSERT_EQ(occurrences(other.errors, kMismatchLine), 1u) << other.errors;
  const std::string line = other.errors.substr(0, other.errors.find('\n', other.errors.find(kMismatchLine)));
  EXPECT_NE(line.find("stack ti, link fsmc16"), std::string::npos) << line;
  EXPECT_NE(line.find("link fsmc8"), std::string::npos) << line;
  // Its own image: no word about the configuration.
  const SimRun own = run("qor-sim-dt-fsmc8-gt911", "fsmc8-own", (image_dir() / "QOR-dt-fsmc8-gt911.elf").string());
  EXPECT_EQ(occurrences(own.errors, kMismatchLine), 0u) << own.errors;
}

// The note's owner name overwritten: the file is still a good image, with no note of ours.
TEST_F(ImageWiring, AnImageWithoutTheNoteRunsOnTheExecutablesOwnBoard) {
  std::string bytes = read_all(image_dir() / "QOR-dt-fsmc16-gt911.elf");
  const std::string owner("QOR\0stack=", 10);
  const auto at = bytes.find(owner);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 3, "XYZ");
  const std::filesystem::path stripped = run_directory("no-note") / "no-note.elf";
  std::filesystem::create_directories(stripped.parent_path());
  std::ofstream(stripped, std::ios::binary) << bytes;

  const SimRun with_note = run("qor-sim-dt-fsmc16-gt911", "note-fsmc16");
  const SimRun own_board = run("qor-sim-dt-fsmc16-gt911", "no-note-fsmc16", stripped.string());
  ASSERT_EQ(own_board.exit_code, 0) << own_board.errors;
  expect_same_frames(with_note, own_board);
  // On the plain qor-sim the default board's serial link hears nothing of the 8080 traffic.
  const SimRun default_board = run("qor-sim", "no-note-default", stripped.string());
  EXPECT_FALSE(read_all(default_board.dir / "step03.rgb565") == read_all(with_note.dir / "step03.rgb565"));
}

TEST_F(ImageWiring, ABrokenNoteIsRefusedNamingTheImage) {
  std::string bytes = read_all(image_dir() / "QOR.elf");
  const auto at = bytes.find("link=qspi");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 9, "link=usb0");
  const std::filesystem::path broken = run_directory("broken-note") / "broken.elf";
  std::filesystem::create_directories(broken.parent_path());
  std::ofstream(broken, std::ios::binary) << bytes;
  const SimRun refused = run("qor-sim", "broken-note", broken.string());
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.errors.find(broken.string()), std::string::npos) << refused.errors;
  EXPECT_NE(refused.errors.find("link 'usb0'"), std::string::npos) << refused.errors;
}

}  // namespace
