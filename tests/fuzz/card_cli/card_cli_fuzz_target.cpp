// Fuzz target of qor-card's command line: the input is its words, split at NUL
// bytes. A parse either gives an invocation the commands can run (a known
// command, as many operands as it takes, every value in range) or one line of
// refusal; the help texts of what was parsed are always there.

#include <string>

#include "card_cli.h"
#include "fuzz_target.h"

namespace {

constexpr std::size_t kMaxWords = 32;

void check_refusal(const std::string& error) {
  if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
  for (unsigned char c : error)
    if (c < 0x20 || c == 0x7F) __builtin_trap();  // the bad word is named, its control characters escaped
}

void check_invocation(const card_cli::Invocation& in) {
  if (!(in.lock_wait >= 0) || !(in.timeout >= 0)) __builtin_trap();
  switch (in.action) {
    case card_cli::Invocation::Action::kVersion:
      if (card_cli::version().rfind("qor-card ", 0) != 0) __builtin_trap();
      return;
    case card_cli::Invocation::Action::kHelp:
      if ((in.command ? card_cli::command_help(*in.command) : card_cli::usage()).rfind("usage: qor-card", 0) != 0)
        __builtin_trap();
      return;
    case card_cli::Invocation::Action::kRun:
      break;
  }
  const card_cli::Command* c = in.command;
  if (!c || card_cli::find_command(c->name) != c) __builtin_trap();
  if (in.operands.size() < c->min_operands || in.operands.size() > c->max_operands) __builtin_trap();
  const std::string name = c->name;
  if (name == "create" && (in.size == 0 || in.size % 512 != 0)) __builtin_trap();
  if (name == "bmp" && (in.width <= 0 || in.height <= 0)) __builtin_trap();
  for (const std::string& flag : in.flags) {
    bool known = false;
    for (const card_cli::Option& o : c->options) known |= flag == o.name && o.value == card_cli::Value::kNone;
    if (!known) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size && words.size() <= kMaxWords; i++) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) words.clear();
  card_cli::Invocation in;
  std::string error;
  if (card_cli::parse(words, &in, &error)) {
    check_invocation(in);
  } else {
    check_refusal(error);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  const std::vector<std::vector<std::string>> lines = {
      {"create", "c.img", "--size", "64M", "--fat", "32", "--force"},
      {"create", "c.img", "--size", "1G", "--no-partition"},
      {"--lock-wait", "1.5", "put", "c.img", "-r", "--raw", "a", "b", "/x/"},
      {"get", "c.img", "-m", "-r", "/a", "/b\\x07", "out"},
      {"cat", "c.img", "/a"},
      {"mv", "c.img", "/a", "/b"},
      {"ls", "c.img", "/800480"},
      {"rm", "c.img", "/a", "/b"},
      {"mkdir", "c.img", "-p", "/a/b"},
      {"bmp", "in.png", "out.bmp", "--size", "800x480"},
      {"demo", "c.img"},
      {"check", "c.img"},
      {"fsck", "c.img", "--timeout", "2"},
      {"help", "put"},
      {"put", "--help"},
      {"--version"},
      {"--help"},
      {"put", "c.img", "--", "-r", "/x"},
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const std::vector<std::string>& words : lines) {
    std::vector<std::uint8_t> seed;
    for (const std::string& word : words) {
      if (!seed.empty()) seed.push_back(0);
      seed.insert(seed.end(), word.begin(), word.end());
    }
    seeds.push_back(seed);
  }
  return seeds;
}
