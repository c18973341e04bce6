// qor-card's command line: the commands, their options and help texts, and
// the parsing of what the user typed into an invocation. Parsing touches no
// file; every refusal is one line naming the bad word.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace card_cli {

constexpr double kDefaultLockWaitSeconds = 30;
constexpr double kDefaultFsckSeconds = 120;

enum class Value { kNone, kSize, kFatType, kPictureSize, kSeconds };

struct Option {
  const char* name;  // "--size", "-r"
  Value value;
  const char* help;
};

struct Command {
  const char* name;
  const char* operands;  // as in the synopsis: "IMAGE SRC... DEST"
  const char* summary;   // the line in the overview
  const char* details;   // more lines for `help COMMAND`, or ""
  unsigned min_operands;
  unsigned max_operands;  // kMany: no limit
  std::vector<Option> options;
};

constexpr unsigned kMany = ~0u;

const std::vector<Command>& commands();
const Command* find_command(const std::string& name);

// What to do, as parsed.
struct Invocation {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  const Command* command = nullptr;  // kRun: the command; kHelp: the one asked about, or null for all
  double lock_wait = kDefaultLockWaitSeconds;
  std::vector<std::string> operands;
  std::set<std::string> flags;  // the options without a value that were given
  uint64_t size = 0;            // --size N[K|M|G] of create, in bytes
  std::string size_text;
  int fat = 0;                           // --fat 12|16|32, 0: chosen by size
  int width = 0, height = 0;             // --size WxH of bmp
  double timeout = kDefaultFsckSeconds;  // --timeout of fsck
  bool has(const char* flag) const { return flags.count(flag) != 0; }
};

// Parses argv[1..]; false with a one-line reason (no trailing newline).
bool parse(const std::vector<std::string>& words, Invocation* out, std::string* error);

// The overview (every command), and the help of one command.
std::string usage();
std::string command_help(const Command& command);
std::string version();

}  // namespace card_cli
