#pragma once
// sigrok-cli on a value change dump, from a test: the annotations it prints.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qor::test {

// Runs sigrok-cli, bounded in time and with the repository's decoders on its path, on `vcd` with `decoders` (its -P and
// -A options); returns the text of each annotation line, in order.
inline std::vector<std::string> sigrok_annotations(const std::string& vcd, const std::string& decoders) {
  const std::string errors = vcd + ".err";
  const std::string command = "SIGROKDECODE_DIR=" QOR_SIGROK_DECODERS " timeout 300 " QOR_SIGROK_CLI
                              " -I vcd:compress=1000 -i " +
                              vcd + " " + decoders + " 2>" + errors;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  const int status = pclose(pipe);
  std::ostringstream stderr_text;
  stderr_text << std::ifstream(errors).rdbuf();
  std::remove(errors.c_str());
  // Debian's libsigrokdecode 0.5.3 under Python 3.12 aborts in interpreter
  // shutdown after the parallel decoder has run, once all output is out.
  const std::string said = stderr_text.str();
  const bool shutdown_abort =
      said.find("bool_dealloc") != std::string::npos && said.find("finalizing") != std::string::npos;
  EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || shutdown_abort) << command << "\n" << said;
  std::vector<std::string> annotations;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t text_at = line.find(": ");
    if (text_at != std::string::npos) annotations.push_back(line.substr(text_at + 2));
  }
  return annotations;
}

}  // namespace qor::test
