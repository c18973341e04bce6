#pragma once
// How a bus master other than the CPU (a DMA channel) reaches memory. The
// host build hands it host pointers; a board that runs the ARM image hands it
// addresses of the core's own flash and SRAM.

#include <cstdint>
#include <cstring>

namespace qor::sim {

class MemoryPort {
 public:
  virtual ~MemoryPort() = default;
  // Copies `bytes` (1, 2 or 4) at `address`; false when nothing is there (a bus error).
  virtual bool read(std::uintptr_t address, void* data, unsigned bytes) = 0;
  virtual bool write(std::uintptr_t address, const void* data, unsigned bytes) = 0;
};

// Host memory: the address is a pointer of this process. Only address 0 is
// known to be invalid; the firmware's buffers are its own objects.
class HostMemoryPort : public MemoryPort {
 public:
  bool read(std::uintptr_t address, void* data, unsigned bytes) override {
    if (address == 0) return false;
    std::memcpy(data, reinterpret_cast<const void*>(address), bytes);
    return true;
  }
  bool write(std::uintptr_t address, const void* data, unsigned bytes) override {
    if (address == 0) return false;
    std::memcpy(reinterpret_cast<void*>(address), data, bytes);
    return true;
  }
};

}  // namespace qor::sim
