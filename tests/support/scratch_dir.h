#pragma once
// A folder of its own for a test's files: made by mkdtemp under the system's
// temporary folder (so no two processes or tests ever share one) and removed
// with all it holds when the ScratchDir goes, unless QOR_KEEP_SCRATCH is set
// in the environment (to look at a failed run's files).

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qor::test {

class ScratchDir {
 public:
  // `label` names the folder (qor-LABEL-XXXXXX) for whoever looks into /tmp.
  explicit ScratchDir(const std::string& label) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("qor-" + label + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    if (std::getenv("QOR_KEEP_SCRATCH") != nullptr) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qor::test
