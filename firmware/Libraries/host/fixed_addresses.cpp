/*
 * Restarts the process through /proc/self/exe with address-space randomisation turned off, using
 * an environment variable that survives the exec to limit this to one attempt.
 */
#include "fixed_addresses.h"

#include <sys/personality.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qor::host {
namespace {

// Set for the new process: it must not run itself again.
constexpr const char* kReexecMark = "QOR_FIXED_ADDRESSES";
// This argument makes personality() return the current flags and change nothing.
constexpr unsigned long kQueryPersonality = 0xFFFFFFFF;

}  // namespace

bool addresses_fixed() {
  const int persona = personality(kQueryPersonality);
  return persona != -1 && (static_cast<unsigned long>(persona) & ADDR_NO_RANDOMIZE) != 0;
}

bool run_at_fixed_addresses(char** argv, std::string& error) {
  if (addresses_fixed()) return true;
  if (std::getenv(kReexecMark) != nullptr) {
    error = "address-space randomisation is still on after running again without it";
    return false;
  }
  const int persona = personality(kQueryPersonality);
  if (persona == -1 || personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) == -1) {
    error = std::string("cannot turn address-space randomisation off: ") + std::strerror(errno);
    return false;
  }
  // Set before execv, which hands the current environment to the new image.
  setenv(kReexecMark, "1", 1);
  execv("/proc/self/exe", argv);
  // Reached only if execv failed; errno is read before the calls below can overwrite it.
  error = std::string("cannot run /proc/self/exe again: ") + std::strerror(errno);
  personality(static_cast<unsigned long>(persona));
  unsetenv(kReexecMark);
  return false;
}

}  // namespace qor::host
