/*
 * Turns the words typed after the program name into an Invocation and builds the help texts, both
 * from one table of commands. parse takes the options in front of the command, looks the command
 * up and hands the remaining words to parse_command, which sorts them into operands, flags and
 * options with a value; parse_value passes such a value to the parser for its kind. The first bad
 * word ends the parsing with a reason in error, and out may then be partly filled, so it is to be
 * used only after a true result. A new option in the table is accepted and described at once, but
 * a new kind of value also needs a case in parse_value.
 */
#include "card_cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "card_names.h"
#include "picture.h"

#ifndef QOR_CARD_VERSION
// A build can define this as a string; version() joins it to the program's name.
#define QOR_CARD_VERSION "unknown"
#endif

namespace card_cli {
namespace {

constexpr uint64_t kSectorBytes = 512;
// Times 512 this gives 2 TiB less one sector, the largest size parse_card_size accepts.
constexpr uint64_t kMaxSectors = 0xFFFFFFFFull;  // a sector number is 32 bits
// Three bytes a pixel: 1365 pixels take 4095 bytes and fit, 1366 would take 4098.
constexpr int kMaxViewerWidth = 4095 / 3;        // the viewer reads one row into 4096 bytes
constexpr double kMaxSeconds = 24 * 3600.0;

// Stands in no command's option list; parse_command compares its name itself, so it works after
// every command and takes no part in the check for options given twice.
const Option kHelpOption{"--help", Value::kNone, "this help"};

// The order here is the order in usage(). The two numbers of a command are its fewest and most
// operands, IMAGE included and options not: put needs 3, for IMAGE, one SRC and DEST.
// parse_command compares the names create, bmp and help as text, so renaming one of them means
// changing it there too.
std::vector<Command> make_commands() {
  return {
      {"create",
       "IMAGE --size N[K|M|G] [--fat 12|16|32] [--no-partition] [--force]",
       "make a card image with an empty FAT volume",
       "The volume sits behind a partition table at sector 63, as the firmware formats a card,\n"
       "unless --no-partition. An existing IMAGE is replaced only with --force.\n",
       1,
       1,
       {{"--size", Value::kSize, "the card's size"},
        {"--fat", Value::kFatType, "the FAT type (default: chosen by the size)"},
        {"--no-partition", Value::kNone, "the volume alone, without a partition table"},
        {"--force", Value::kNone, "replace an existing IMAGE"}}},
      {"put",
       "IMAGE [-r] [--raw] SRC... DEST",
       "copy host files onto the card (folders are made)",
       "DEST is the file's card path, or a folder the files go into under their own names: a folder\n"
       "that exists, a DEST ending in '/', or any DEST of several SRCs or of -r. A file put under a\n"
       ".bmp name that is not in the firmware's BMP layout yet is converted to it (a PNG or BMP at\n"
       "its own size), or refused when it is no picture; --raw stores it as it is. A file keeps its\n"
       "modification time. Every card path is checked before anything is written.\n",
       3,
       kMany,
       {{"-r", Value::kNone, "copy folders and what they hold"},
        {"--raw", Value::kNone, "store .bmp files as they are"}}},
      {"get",
       "IMAGE [-r] [-m] SRC... DEST",
       "copy card files to the host",
       "DEST is the host file, or a host folder the files go into under their card names (it must\n"
       "exist for several SRCs). Card names shown by ls with \\xHH are given the same way.\n",
       3,
       kMany,
       {{"-r", Value::kNone, "copy folders and what they hold"},
        {"-m", Value::kNone, "give each host file the card entry's modification time"}}},
      {"cat", "IMAGE PATH...", "write card files to standard output", "", 2, kMany, {}},
      {"mv",
       "IMAGE SRC... DEST",
       "rename or move files and folders on the card",
       "DEST is the new path, or a folder that exists (it must for several SRCs).\n",
       3,
       kMany,
       {}},
      {"ls",
       "IMAGE [PATH]",
       "list a folder of the card, with the space in use and free",
       "Names with control characters or bytes that are no GBK are shown with \\xHH (a backslash as\n"
       "\\x5C); other commands take them the same way.\n",
       1,
       2,
       {}},
      {"rm", "IMAGE PATH...", "delete files or empty folders", "", 2, kMany, {}},
      {"mkdir",
       "IMAGE [-p] PATH...",
       "make folders",
       "Without -p the folder's parent must exist.\n",
       2,
       kMany,
       {{"-p", Value::kNone, "make missing parents too; a folder that exists is no error"}}},
      {"bmp",
       "SRC DEST --size WxH",
       "convert a PNG or BMP to the firmware's BMP layout, scaled",
       "The layout: 24-bit, bottom-up, pixels at offset 54, rows of exactly width x 3 bytes.\n",
       2,
       2,
       {{"--size", Value::kPictureSize, "the picture's size in pixels, for example 800x480"}}},
      {"demo", "IMAGE", "write the demo card (64 MiB, its pictures for every panel)", "", 1, 1, {}},
      {"check",
       "IMAGE",
       "check the card's FAT volume; a line per problem",
       "Exits 0 with a summary when the volume is clean, 1 otherwise.\n",
       1,
       1,
       {}},
      {"fsck",
       "IMAGE [--timeout SECONDS]",
       "fsck.fat -n on the card's FAT volume, partitioned or not",
       "fsck.fat loops on some damaged volumes: it is stopped after --timeout seconds.\n",
       1,
       1,
       {{"--timeout", Value::kSeconds, "how long fsck.fat may run (default 120)"}}},
      {"help", "[COMMAND]", "the help of a command", "", 0, 1, {}},
  };
}

// The result is false every time, so a caller can set the reason and leave in one return
// statement.
bool refuse(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// Accepts decimal digits with at most one unit letter, and writes to out only after every check
// has passed. "64M" gives n = 64 and mul = 1048576, so 67108864 bytes.
bool parse_card_size(const std::string& s, Invocation* out, std::string* error) {
  char* end = nullptr;
  // strtoull reports a number too large for 64 bits only through errno, which it leaves alone on
  // success, so an older value has to be cleared first.
  errno = 0;
  const unsigned long long n = std::strtoull(s.c_str(), &end, 10);
  const std::string shown = card_names::shown_host(s);
  // strtoull itself would skip leading blanks and take a sign, turning "-1" into a huge number;
  // requiring a digit first rules both out.
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])) || errno)
    return refuse(error, "--size " + shown + ": not a size");
  uint64_t mul = 1;
  // All that follows the digits has to be the unit, so "10MB" and "1.5G" are refused with "MB" and
  // ".5G" as the unknown unit.
  const std::string suffix = end;
  if (suffix == "K" || suffix == "k")
    mul = 1ull << 10;
  else if (suffix == "M" || suffix == "m")
    mul = 1ull << 20;
  else if (suffix == "G" || suffix == "g")
    mul = 1ull << 30;
  else if (!suffix.empty())
    return refuse(error, "--size " + shown + ": unknown unit '" + card_names::shown_host(suffix) + "' (use K, M or G)");
  // Dividing the limit instead of multiplying n keeps the test free of overflow, and makes n * mul
  // below fit in 64 bits. With G the quotient is 2047, so 2047G passes and 2048G is refused.
  if (n > (kMaxSectors * kSectorBytes) / mul) return refuse(error, "--size " + shown + ": larger than 2 TiB");
  // Zero must not get through: parse_command reads a size of 0 as --size not given.
  if (n * mul == 0) return refuse(error, "--size " + shown + ": a card of no bytes");
  // Only a size without a unit can fail here, since 1024 is already two sectors: 1000 is refused,
  // 1024 and 1K pass.
  if ((n * mul) % kSectorBytes) return refuse(error, "--size " + shown + ": not a whole number of 512-byte sectors");
  out->size = n * mul;
  out->size_text = s;
  return true;
}

// Both sides end up above zero, which lets parse_command take a width of 0 as --size not given.
bool parse_picture_size(const std::string& s, Invocation* out, std::string* error) {
  int w = 0, h = 0;
  char tail = 0;
  const std::string shown = card_names::shown_host(s);
  // The %c is there to catch trailing text: "800x480" fills two fields, "800x480p" fills three and
  // is refused. %d would skip blanks and accept signs, as in "800x +480", so those characters are
  // searched for separately.
  if (std::sscanf(s.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w <= 0 || h <= 0 || w > kMaxPictureSide ||
      h > kMaxPictureSide || s.find_first_of(" +-") != std::string::npos)
    return refuse(error, "--size " + shown + ": expects WIDTHxHEIGHT, for example 800x480");
  if (w > kMaxViewerWidth)
    return refuse(error, "--size " + shown + ": wider than the " + std::to_string(kMaxViewerWidth) +
                             " pixels the viewer can show");
  out->width = w;
  out->height = h;
  return true;
}

// Takes whatever strtod does, such as "0.5" or "1e3", from 0 to 86400 inclusive. option is used
// only to name the culprit in the message, as --lock-wait and --timeout share this parser.
bool parse_seconds(const std::string& option, const std::string& s, double* seconds, std::string* error) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // *end refuses trailing text such as "5s". strtod also reads "nan", which would pass both range
  // comparisons because each is false for it, so isfinite is needed.
  if (s.empty() || *end || !std::isfinite(v) || v < 0 || v > kMaxSeconds)
    return refuse(error, option + " " + card_names::shown_host(s) + ": expects a number of seconds (at most a day)");
  *seconds = v;
  return true;
}

// The kind of value decides both the parser and the field of out it fills, so two options of one
// kind would write to the same field.
bool parse_value(const Option& option, const std::string& text, Invocation* out, std::string* error) {
  switch (option.value) {
    case Value::kSize:
      return parse_card_size(text, out, error);
    case Value::kFatType:
      // Comparing the text leaves atoi nothing it could fail on, and refuses other spellings such
      // as "016".
      if (text != "12" && text != "16" && text != "32")
        return refuse(error, "--fat " + card_names::shown_host(text) + ": use 12, 16 or 32");
      out->fat = std::atoi(text.c_str());
      return true;
    case Value::kPictureSize:
      return parse_picture_size(text, out, error);
    case Value::kSeconds:
      return parse_seconds(option.name, text, &out->timeout, error);
    // Not reached from parse_command, which stores options without a value as flags before it gets
    // here.
    case Value::kNone:
      break;
  }
  return true;
}

std::string operand_count_error(const Command& c) {
  return std::string(c.name) + ": expects " + c.operands + " (qor-card help " + c.name + ")";
}

// Expects out->command to be set to c already, as parse does, because an early return for --help
// leaves it as the command to explain. Options may stand before, between or after the operands.
bool parse_command(const Command& c, const std::vector<std::string>& args, Invocation* out, std::string* error) {
  bool options_end = false;
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& word = args[i];
    // A lone "-" is shorter than two characters and so counts as an operand. After "--" every word
    // does, even one that begins with '-', which is how a file named "-r" can be given.
    if (options_end || word.size() < 2 || word[0] != '-') {
      out->operands.push_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    // Returns before the operand count and the required options are checked, so "create --help"
    // works without IMAGE or --size. A bad word in front of it is still refused.
    if (word == kHelpOption.name || word == "-h") {
      out->action = Invocation::Action::kHelp;
      return true;
    }
    const Option* option = nullptr;
    for (const Option& o : c.options)
      if (word == o.name) option = &o;
    if (!option)
      return refuse(error, std::string(c.name) + ": unknown option '" + card_names::shown_host(word) +
                               "' (qor-card help " + c.name + ")");
    // insert reports false in second when the word was in the set already; without this a second
    // --size would silently replace the first.
    if (!seen.insert(word).second) return refuse(error, std::string(c.name) + ": " + word + " given twice");
    if (option->value == Value::kNone) {
      out->flags.insert(word);
      continue;
    }
    if (i + 1 >= args.size()) return refuse(error, std::string(c.name) + ": " + word + " expects a value");
    // The next word is the value whatever it looks like: in "--size --force" the word "--force" is
    // read as the size and refused as such. ++i also keeps it from being taken as an operand.
    if (!parse_value(*option, args[++i], out, error)) return false;
  }
  // kMany is the largest unsigned value, so the upper test needs no special case for commands
  // without a limit.
  if (out->operands.size() < c.min_operands || out->operands.size() > c.max_operands)
    return refuse(error, operand_count_error(c));
  const std::string name = c.name;
  // The table cannot mark an option as required, so the two that are get checked here, by the zero
  // their fields start with.
  if (name == "create" && !out->size) return refuse(error, "create: --size missing");
  if (name == "bmp" && !out->width) return refuse(error, "bmp: --size missing");
  // Here command changes its meaning from the command typed to the one asked about: "help put"
  // leaves it at put, plain "help" at null for the list of all commands.
  if (name == "help") {
    out->action = Invocation::Action::kHelp;
    out->command = nullptr;
    if (!out->operands.empty()) {
      out->command = find_command(out->operands[0]);
      if (!out->command)
        return refuse(error, "help: unknown command '" + card_names::shown_host(out->operands[0]) + "'");
    }
  }
  return true;
}

}  // namespace

// Built on the first call and not changed afterwards, so the pointers that find_command hands out
// and Invocation keeps stay valid until the program ends.
const std::vector<Command>& commands() {
  static const std::vector<Command> all = make_commands();
  return all;
}

// Matches the exact name, with no abbreviations and no folding of case; null when there is none.
const Command* find_command(const std::string& name) {
  for (const Command& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

// Starts from a fresh Invocation, so nothing of an earlier parse survives in out.
bool parse(const std::vector<std::string>& words, Invocation* out, std::string* error) {
  *out = Invocation{};
  // Only options in front of the command are handled in this loop. The first word that is no
  // option ends it, and later ones are looked up among the command's own, so --lock-wait after the
  // command is unknown.
  size_t at = 0;
  for (; at < words.size(); at++) {
    const std::string& w = words[at];
    if (w == "--lock-wait") {
      if (at + 1 >= words.size()) return refuse(error, "--lock-wait expects a number of seconds");
      if (!parse_seconds("--lock-wait", words[++at], &out->lock_wait, error)) return false;
    } else if (w == "--help" || w == "-h") {
      // command is still null at this point, which asks for the overview instead of one command's
      // help.
      out->action = Invocation::Action::kHelp;
      return true;
    } else if (w == "--version") {
      out->action = Invocation::Action::kVersion;
      return true;
    } else if (w.size() > 1 && w[0] == '-') {
      return refuse(error, "unknown option '" + card_names::shown_host(w) + "' (qor-card --help)");
    } else {
      break;
    }
  }
  if (at == words.size()) return refuse(error, "no command given (qor-card --help lists them)");
  const Command* c = find_command(words[at]);
  if (!c)
    return refuse(error, "unknown command '" + card_names::shown_host(words[at]) + "' (qor-card --help lists them)");
  out->command = c;
  // at is below words.size() here, so the range starts at the end at the latest and is empty for a
  // command without arguments.
  const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
  return parse_command(*c, args, out, error);
}

std::string usage() {
  std::string text = "usage: qor-card [--lock-wait SECONDS] COMMAND ARGS\n";
  for (const Command& c : commands()) {
    std::string line = std::string("  ") + c.name + " " + c.operands;
    text += line + "\n      " + c.summary + "\n";
  }
  text +=
      "  --lock-wait SECONDS      how long to wait for another program using IMAGE (default 30)\n"
      "  --version                the version of qor-card\n"
      "qor-card help COMMAND (or COMMAND --help) tells more.\n";
  return text;
}

// Adds the full stop after the summary itself, so summaries in the table go without one.
std::string command_help(const Command& c) {
  std::string text = std::string("usage: qor-card ") + c.name + " " + c.operands + "\n" + c.summary + ".\n" + c.details;
  for (const Option& o : c.options) {
    std::string name = o.name;
    // Pads names to a column of 16 but keeps at least one space: "--size" gets ten, while a name
    // of 16 characters would still get one before its help.
    name.resize(std::max<size_t>(name.size() + 1, 16), ' ');
    text += "  " + name + o.help + "\n";
  }
  return text;
}

std::string version() { return std::string("qor-card ") + QOR_CARD_VERSION + "\n"; }

}  // namespace card_cli
