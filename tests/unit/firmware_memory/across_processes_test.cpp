// The firmware's state saved by one process goes on in another run of the
// same executable at the same addresses (randomisation off), and is refused,
// with the reason, by a process whose addresses differ.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BSP/time/time.h"
#include "Libraries/device/stm32f10x.h"
#include "Libraries/host/firmware_state.h"
#include "Libraries/host/fixed_addresses.h"
#include "support/firmware_board.h"
#include "support/scratch_dir.h"

extern "C" void* qor_firmware_malloc(std::size_t size);
extern "C" void qor_firmware_free(void* block);
extern "C" void (*const g_pfnVectors[])();
extern "C" char** environ;

namespace {

using qor::sim::SimulationStop;

// Both variables reach the child tests through the environment run_child builds: the first names
// the state file, the second the outcome Load must find.
constexpr const char* kStateVariable = "QOR_TEST_STATE_FILE";
constexpr const char* kExpectVariable = "QOR_TEST_EXPECT";
constexpr std::size_t kBlockSize = 500;

// Globals, because probe_main and the callback it registers take no arguments and capture nothing.
// Save sets the board pointer before its run starts.
qor::sim::QorBoard* probe_board = nullptr;
std::vector<std::uint8_t> probe_saved;
std::string probe_result;

// Leaves values in a frame, a heap block and a global, saves at its next bus
// access and ends that run there; the process that puts the state back sees
// them after that access.
int probe_main() {
  // volatile makes the compiler really store each value in the frame and read it back after the
  // bus access; otherwise it could fold the later checks away. For example local[2] holds 2 * 7 +
  // 3 = 17.
  volatile std::uint64_t local[64];
  for (std::uint64_t i = 0; i < 64; ++i) local[i] = i * 7 + 3;
  auto* block = static_cast<unsigned char*>(qor_firmware_malloc(kBlockSize));
  std::memset(block, 0x5B, kBlockSize);
  systime = 4242;
  // The throw ends the run in the saving process, so nothing after the register read below runs
  // there. A failed save ends it too, with the error as the reason, which Save's assertion then
  // prints.
  probe_board->at_clean_point(
      [] {
        std::string error;
        if (!probe_board->cpu().save_firmware(probe_saved, true, error)) throw SimulationStop{1, error};
        throw SimulationStop{0, "saved"};
      },
      qor::sim::CleanPoint::kOutsideHandlers);
  (void)static_cast<std::uint32_t>(GPIOA->IDR);
  // Reached only in a process that put the state back. Each failed check overwrites the text, so
  // the last mismatch is the one reported.
  probe_result = "ok";
  for (std::uint64_t i = 0; i < 64; ++i) {
    if (local[i] != i * 7 + 3) probe_result = "a local changed";
  }
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    if (block[i] != 0x5B) probe_result = "the heap block changed";
  }
  if (systime != 4242) probe_result = "the global changed";
  qor_firmware_free(block);
  return 0;
}

qor::sim::FirmwareEntry probe_entry() {
  qor::sim::FirmwareEntry entry = qor::test::FirmwareBoard::entry();
  entry.system_init = [] {};
  entry.main = probe_main;
  return entry;
}

// This binary again, running one test, with randomisation on or off.
int run_child(const std::string& test, const std::string& state, const std::string& expect, bool fixed) {
  const std::string filter = "--gtest_filter=FirmwareAcrossProcessesChild." + test;
  std::vector<std::string> variables{std::string(kStateVariable) + "=" + state,
                                     std::string(kExpectVariable) + "=" + expect};
  // These are bare pointers into environ and the strings above, so `variables` must stay alive and
  // unchanged until the spawn. The list ends with a null pointer.
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  for (std::string& variable : variables) env.push_back(variable.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::vector<char*> args{self.data(), const_cast<char*>(filter.c_str()), nullptr};
  // 0xFFFFFFFF only queries the persona. The child inherits the flag and its exec applies it, so
  // it is set just around the spawn; this process keeps its own layout.
  const int persona = personality(0xFFFFFFFF);
  personality(fixed ? (persona | ADDR_NO_RANDOMIZE) : (persona & ~ADDR_NO_RANDOMIZE));
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), nullptr, nullptr, args.data(), env.data());
  // Put back before the result is looked at, so a failed spawn does not leave the changed persona
  // behind.
  personality(persona);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  // A child killed by a signal gives 128 plus its number, for example 139 for SIGSEGV (11), so a
  // crash never reads as 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FirmwareAcrossProcesses, AStateSavedByOneProcessGoesOnInAnotherAtTheSameAddresses) {
  const qor::test::ScratchDir dir("firmware-state");
  const std::string state = (dir / "state.bin").string();
  ASSERT_EQ(run_child("Save", state, "", true), 0);
  EXPECT_EQ(run_child("Load", state, "ok", true), 0);
  EXPECT_EQ(run_child("Load", state, "ok", true), 0) << "a second process from the same file";
  // With the kernel setting at 0, clearing the persona flag randomises nothing, so a refusal is
  // expected only when the setting can be read and is not 0.
  std::ifstream randomisation("/proc/sys/kernel/randomize_va_space");
  int level = 0;
  if (randomisation >> level && level != 0) {
    EXPECT_EQ(run_child("Load", state, "refused", false), 0) << "randomised addresses";
  }
}

TEST(FirmwareAcrossProcessesChild, Save) {
  const char* state = std::getenv(kStateVariable);
  if (state == nullptr) GTEST_SKIP() << "run by FirmwareAcrossProcesses";
  ASSERT_TRUE(qor::host::addresses_fixed());
  qor::test::FirmwareBoard fw;
  probe_board = &fw.board();
  const SimulationStop stop = fw->run(probe_entry());
  ASSERT_EQ(stop.reason, "saved");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the process exits.
  std::ofstream(state, std::ios::binary)
      .write(reinterpret_cast<const char*>(probe_saved.data()), static_cast<std::streamsize>(probe_saved.size()));
}

TEST(FirmwareAcrossProcessesChild, Load) {
  const char* state = std::getenv(kStateVariable);
  if (state == nullptr) GTEST_SKIP() << "run by FirmwareAcrossProcesses";
  std::ifstream file(state, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  qor::test::FirmwareBoard fw;
  // The entry is loaded but not run: the restore supplies the position, and resume goes on from
  // there inside probe_main.
  fw->load(probe_entry());
  std::string error;
  const bool restored = fw->cpu().restore_firmware(bytes, error);
  if (std::string(std::getenv(kExpectVariable)) == "refused") {
    EXPECT_FALSE(restored);
    EXPECT_NE(error.find("not this process's"), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(restored) << error;
  const SimulationStop stop = fw->resume();
  EXPECT_EQ(stop.reason, "main returned");
  EXPECT_EQ(probe_result, "ok");
}

}  // namespace
