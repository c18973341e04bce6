/*
 * Turns halfwords into objdump's listing by way of a scratch file: the stream is written out as
 * bytes, objdump runs on it through a shell pipe, and its output is cut into lines. A line that
 * does not have the shape of an instruction is dropped, so the result can be shorter than the
 * output. Trouble with the scratch file, the pipe or objdump itself ends in std::runtime_error,
 * never in a partial listing.
 */
#include "objdump_listing.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qor::test {
namespace {

// A temporary file that is removed with its owner.
class TemporaryFile {
 public:
  TemporaryFile() {
    const char* directory = std::getenv("TMPDIR");
    path_ = std::string(directory != nullptr ? directory : "/tmp") + "/qor-decode-XXXXXX";
    // mkstemp replaces the X's inside path_ itself, so path_ holds the real name from here on.
    const int fd = mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file " + path_);
    // Only the name is needed; write_halfwords opens the file again by path.
    close(fd);
  }
  ~TemporaryFile() { std::remove(path_.c_str()); }
  // A copy would remove the same file a second time, perhaps while the other owner still uses it.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_halfwords(const std::string& path, const std::vector<std::uint16_t>& halfwords) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  std::vector<unsigned char> bytes;
  bytes.reserve(halfwords.size() * 2);
  for (const std::uint16_t hw : halfwords) {
    // Low byte first: 0xf851 becomes 51 f8.
    bytes.push_back(static_cast<unsigned char>(hw & 0xFFu));
    bytes.push_back(static_cast<unsigned char>(hw >> 8));
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write;
  // buffered data may fail only here.
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

std::string run(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  // This is the raw wait status, so an exit code of 1 shows up as 256 in the message.
  if (status != 0) {
    throw std::runtime_error(command + " failed (status " + std::to_string(status) + "): " + output.substr(0, 200));
  }
  return output;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "    1000:\tf851 0c00 \tldr.w\tr0, [r1]\t@ comment": address, hex, instruction.
bool parse_line(const std::string& line, ObjdumpLine& parsed) {
  const auto colon = line.find(":\t");
  if (colon == std::string::npos) return false;
  // The search starts behind the ":\t", at the hex column, and finds the tab that ends it.
  const auto hex_end = line.find('\t', colon + 2);
  if (hex_end == std::string::npos) return false;
  char* end = nullptr;
  parsed.address = static_cast<std::uint32_t>(std::strtoul(line.c_str(), &end, 16));
  // The number must run right up to the colon; this rejects headings that happen to contain ":\t".
  if (end != line.c_str() + colon) return false;
  std::string body = line.substr(hex_end + 1);
  const auto at = body.find('@');
  parsed.comment = at == std::string::npos ? "" : trim(body.substr(at + 1));
  parsed.text = trim(body.substr(0, at));
  return true;
}

}  // namespace

std::vector<ObjdumpLine> objdump_listing(const std::vector<std::uint16_t>& halfwords, std::uint32_t base) {
  // Has to live until run() returns, since objdump opens it by name.
  TemporaryFile raw;
  write_halfwords(raw.path(), halfwords);
  char vma[16];
  std::snprintf(vma, sizeof vma, "0x%x", base);
  const std::string command = std::string(QOR_ARM_OBJDUMP) + " -D -b binary -marm -M force-thumb --adjust-vma=" + vma +
                              " " + raw.path() + " 2>&1";
  const std::string output = run(command);
  std::vector<ObjdumpLine> lines;
  lines.reserve(halfwords.size());
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    ObjdumpLine parsed;
    if (parse_line(output.substr(start, end - start), parsed)) lines.push_back(std::move(parsed));
    start = end + 1;
  }
  return lines;
}

}  // namespace qor::test
