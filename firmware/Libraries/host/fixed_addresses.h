// A state file of the host build holds addresses of the executable's code and
// globals, and of the firmware's stack and heap: a state saved by one process
// is good in another only when both run the executable at the same addresses.
// The stack and heap have fixed places; the executable and its libraries have
// them once address-space randomisation is off.
#pragma once

#include <string>

namespace qor::host {

// Whether this process runs with address-space randomisation off.
bool addresses_fixed();

// Runs this executable again, with the same arguments and environment and
// with randomisation off, unless it is off already; once only (the new
// process does not try again). Returns true when the addresses are fixed;
// false with a one-line reason when they cannot be (the process goes on as it is).
bool run_at_fixed_addresses(char** argv, std::string& error);

}  // namespace qor::host
