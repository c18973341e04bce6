#pragma once
// Register proxies: the one access point for every memory-mapped register.
//
// On the target a Reg<T> is one volatile T and its operators are plain
// volatile loads and stores, so the register structs compile exactly as
// hand-written volatile structs would. On the host the structs sit in a
// reserved, inaccessible window of address space; a proxy never touches its
// own storage: it turns its own address back into the bus address and calls
// the virtual board's bus. A stray raw access on the host faults at once.

#include <cstdint>

#if defined(QOR_HOST)
namespace qor::host {
// Start of the reserved window; bus address A lives at kWindowBase + A.
inline constexpr std::uintptr_t kWindowBase = 0x5000'0000'0000u;
std::uint32_t bus_read(std::uint32_t address, unsigned size);
void bus_write(std::uint32_t address, std::uint32_t value, unsigned size);
void bus_write_address(std::uint32_t address, std::uintptr_t pointer);
std::uintptr_t bus_read_address(std::uint32_t address);
}  // namespace qor::host
#define QOR_BUS_ADDRESS(address) (::qor::host::kWindowBase + static_cast<std::uintptr_t>(address))
#else
#define QOR_BUS_ADDRESS(address) (static_cast<std::uintptr_t>(address))
#endif

template <typename T>
class Reg {
 public:
  Reg(const Reg&) = delete;
  Reg& operator=(const Reg& other) { return *this = static_cast<T>(other); }

#if defined(QOR_HOST)
  operator T() const { return static_cast<T>(qor::host::bus_read(bus_address(), sizeof(T))); }
  Reg& operator=(T value) {
    qor::host::bus_write(bus_address(), static_cast<std::uint32_t>(value), sizeof(T));
    return *this;
  }
#else
  operator T() const { return storage_; }
  Reg& operator=(T value) {
    storage_ = value;
    return *this;
  }
#endif

  Reg& operator|=(T bits) { return *this = static_cast<T>(static_cast<T>(*this) | bits); }
  Reg& operator&=(T bits) { return *this = static_cast<T>(static_cast<T>(*this) & bits); }
  Reg& operator^=(T bits) { return *this = static_cast<T>(static_cast<T>(*this) ^ bits); }

 protected:
#if defined(QOR_HOST)
  std::uint32_t bus_address() const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this) - qor::host::kWindowBase);
  }
  T storage_;  // never read or written on the host: it only gives the struct its layout
#else
  volatile T storage_;
#endif
};

// A register that holds a memory address for a bus master (a DMA channel's
// memory address). It takes a pointer-sized value so that a host pointer
// reaches the DMA model whole; on the target it is an ordinary 32-bit register.
class AddressReg : public Reg<std::uint32_t> {
 public:
  using Reg<std::uint32_t>::operator=;
  void set(std::uintptr_t address) {
#if defined(QOR_HOST)
    qor::host::bus_write_address(bus_address(), address);
#else
    storage_ = static_cast<std::uint32_t>(address);
#endif
  }
  std::uintptr_t get() const {
#if defined(QOR_HOST)
    return qor::host::bus_read_address(bus_address());
#else
    return storage_;
#endif
  }
};

static_assert(sizeof(Reg<std::uint32_t>) == 4 && sizeof(Reg<std::uint16_t>) == 2 && sizeof(AddressReg) == 4);

// A register struct at bus address `address`.
template <typename Struct>
inline Struct* qor_peripheral(std::uint32_t address) {
  return reinterpret_cast<Struct*>(QOR_BUS_ADDRESS(address));
}

// One word, half-word or byte at a bus address (bit-band alias, FSMC bank).
#define QOR_MMIO32(address) (*reinterpret_cast<Reg<std::uint32_t>*>(QOR_BUS_ADDRESS(address)))
#define QOR_MMIO16(address) (*reinterpret_cast<Reg<std::uint16_t>*>(QOR_BUS_ADDRESS(address)))
#define QOR_MMIO8(address) (*reinterpret_cast<Reg<std::uint8_t>*>(QOR_BUS_ADDRESS(address)))
