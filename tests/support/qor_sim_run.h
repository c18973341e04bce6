#pragma once
// Runs a qor-sim executable on a scenario and reads back what it wrote: exit
// status, console lines with their virtual times, stderr.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace qor::test {

struct ConsoleLine {
  double time;
  std::string text;  // without the time prefix, with its line end
};

struct SimRun {
  std::filesystem::path dir;  // where the run wrote its files
  int exit_code = -1;
  std::vector<ConsoleLine> console;
  std::string console_text;  // the raw console bytes (stdout)
  std::string errors;        // stderr

  // Virtual time of the first console line containing `text` at or after line
  // `from`, or -1.
  double time_of(const std::string& text, std::size_t from = 0) const {
    for (std::size_t i = from; i < console.size(); ++i) {
      if (console[i].text.find(text) != std::string::npos) return console[i].time;
    }
    return -1;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const ConsoleLine& line : console) n += line.text.find(text) != std::string::npos;
    return n;
  }
};

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The folder of this process's runs, removed when it exits.
inline const ScratchDir& run_folder() {
  static const ScratchDir folder("sim-runs");
  return folder;
}

// The folder a run named `name` writes into (screenshots, dumps, logs).
inline std::filesystem::path run_directory(const std::string& name) { return run_folder() / name; }

// `executable` is a path; `scenario` the text of the scenario (empty: the
// built-in demo); `extra` more options.
inline SimRun run_qor_sim(const std::string& executable, const std::string& scenario, const std::string& extra = "",
                          const std::string& name = "run") {
  const std::filesystem::path dir = run_directory(name);
  std::filesystem::create_directories(dir);
  std::string script;
  if (!scenario.empty()) {
    std::ofstream(dir / "scenario.txt") << scenario;
    script = " '" + (dir / "scenario.txt").string() + "'";
  }
  const std::string command = "'" + executable + "' --out '" + dir.string() + "' --console-log '" +
                              (dir / "console.log").string() + "' " + extra + script + " > '" +
                              (dir / "stdout").string() + "' 2> '" + (dir / "stderr").string() + "'";
  const int status = std::system(command.c_str());
  SimRun run;
  run.dir = dir;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.console_text = read_all(dir / "stdout");
  run.errors = read_all(dir / "stderr");
  std::istringstream log(read_all(dir / "console.log"));
  std::string line;
  while (std::getline(log, line)) {
    if (line.size() > 14 && line[0] == '[') {
      run.console.push_back(ConsoleLine{std::atof(line.c_str() + 1), line.substr(14) + "\n"});
    } else if (!run.console.empty()) {
      run.console.back().text += line + "\n";
    }
  }
  return run;
}

}  // namespace qor::test
