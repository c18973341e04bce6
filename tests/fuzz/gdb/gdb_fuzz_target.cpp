// Fuzz target of the GDB remote protocol as a client's bytes reach it: the
// framer takes any bytes apart into packets, acknowledgements and interrupts,
// and the stub answers every packet (registers, memory, breakpoints and
// watchpoints, queries, `monitor`) on a board whose core runs a small image.
// Steps and continues run the core for a bounded time. Every packet gets a
// reply that frames as a packet, or none where the protocol has none.

#include <string>

#include "fuzz_target.h"
#include "image_board.h"
#include "sim/debug/gdb_stub.h"
#include "sim/debug/rsp_framer.h"

namespace {

using qor::sim::debug::Resume;
using qor::sim::debug::RspEvent;
using qor::sim::debug::RspFramer;

constexpr std::size_t kPacketSize = 4096;
constexpr qor::sim::Ticks kRunBound = qor::sim::from_us(200);
constexpr int kMaxResumes = 16;

// A vector table, then a loop that counts in r1 and stores and loads the
// count in SRAM: something for steps, watchpoints and breakpoints to meet.
std::vector<std::uint8_t> program() {
  const std::uint16_t code[] = {
      0x4803,  // ldr r0, [pc, #12]  (0x20000100)
      0x2100,  // movs r1, #0
      0x3101,  // adds r1, #1
      0x6001,  // str r1, [r0]
      0x6802,  // ldr r2, [r0]
      0xE7FB,  // b back to adds
      0x0000,  // padding
      0x0100, 0x2000,
  };
  std::vector<std::uint8_t> bytes = {0x00, 0x00, 0x01, 0x20, 0x09, 0x00, 0x00, 0x08};
  for (const std::uint16_t halfword : code) {
    bytes.push_back(static_cast<std::uint8_t>(halfword));
    bytes.push_back(static_cast<std::uint8_t>(halfword >> 8));
  }
  return bytes;
}

void check_reply(const qor::sim::debug::StubReply& reply) {
  if (!reply.reply) return;
  RspFramer framer(kPacketSize * 4);
  framer.feed(RspFramer::frame(*reply.reply));
  if (!framer.has_event() || framer.take_event().kind != RspEvent::Kind::kPacket) __builtin_trap();
}

}  // namespace

// Input: the bytes a client sends, in one piece.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qor::fuzz::ImageBoard image(program());
  qor::sim::QorBoard& board = image.reset();
  qor::sim::m3::CortexM3& core = image.core();
  core.set_debugger_attached(true);
  qor::sim::debug::GdbStub stub(board, kPacketSize);
  RspFramer framer(kPacketSize);
  framer.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  int resumes = 0;
  try {
    while (framer.has_event()) {
      const RspEvent event = framer.take_event();
      if (event.kind != RspEvent::Kind::kPacket) continue;
      const qor::sim::debug::StubReply reply = stub.handle(event.body);
      check_reply(reply);
      if (reply.resume == Resume::kKill || reply.resume == Resume::kDetach) break;
      if (reply.resume != Resume::kStep && reply.resume != Resume::kContinue) continue;
      if (++resumes > kMaxResumes) break;
      // A continue ends at a debug event or the bound, as an interrupt from the client would end it.
      const qor::sim::Ticks until = board.now() + kRunBound;
      board.clock().schedule_at(until, [&core] { core.request_halt(); });
      const qor::sim::m3::DebugStop stop = core.debug_run(reply.resume == Resume::kStep, stub.step_takes_interrupts());
      stub.set_last_stop(stub.stop_reply(stop, stop.event == qor::sim::m3::DebugEvent::kHaltRequest));
    }
  } catch (const qor::sim::SimulationStop&) {
    // A run that ends the simulation: the session is over.
  }
  // The next input meets a core without this one's breakpoints and watchpoints.
  stub.clear_points();
  core.set_debugger_attached(false);
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  auto session = [](std::initializer_list<std::string> bodies) {
    std::string bytes;
    for (const std::string& body : bodies) bytes += RspFramer::frame(body) + "+";
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  const std::string monitor_time = "qRcmd," + qor::sim::debug::to_hex("time");
  const std::string monitor_stats = "qRcmd," + qor::sim::debug::to_hex("stats");
  const std::string monitor_step_irq = "qRcmd," + qor::sim::debug::to_hex("step-irq on");
  const std::string monitor_bad = "qRcmd," + qor::sim::debug::to_hex("frobnicate 1 2");
  return {
      session({"qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm", "QStartNoAckMode", "?", "g",
               "qXfer:features:read:target.xml:0,ffb", "qXfer:memory-map:read::0,ffb", "qC", "qfThreadInfo",
               "qsThreadInfo", "qAttached", "Hg0", "Hc-1"}),
      session({"m8000000,40", "m20000100,4", "M20000100,4:11223344", "p0", "pf", "p19", "P0=78563412", "g",
               "G" + std::string(17 * 8, '0'), "mffffffff,10", "m0,0"}),
      session({"Z0,800000a,2", "c", "z0,800000a,2", "Z2,20000100,4", "c", "z2,20000100,4", "Z3,20000100,4", "s", "s",
               "vCont?", "vCont;s:1", "vCont;c", "z3,20000100,4"}),
      session({monitor_time, monitor_stats, monitor_step_irq, monitor_bad, "s"}),
      session({"X20000100,4:abcd", "X20000104,2:}\x03}\x5d", "D"}),
      // Bad checksums, an interrupt byte, a NAK, an overlong packet.
      std::vector<std::uint8_t>{'$', 'g', '#', '0', '0', 0x03, '-', '$', 'm', '0', ',', '4', '#', 'x', 'y', '+'},
  };
}
