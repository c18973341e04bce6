#!/usr/bin/env python3
"""The GDB server's protocol edge cases at the packet level, one case per run:

  rsp_cases.py --sim QOR_SIM --program LOOP.elf --work DIR --case NAME
  rsp_cases.py --list

LOOP.elf reads `source` and writes `counter` for ever (programs/loop.S); each
case starts its own qor-sim on it with --gdb 0. Exit status 0 when the case
holds, 1 when it does not (with the reason), 2 on bad arguments."""

import argparse
import pathlib
import shutil
import socket
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The sibling modules are imported from the source tree: leave no cache there.
sys.dont_write_bytecode = True

from rsp_client import RspClient, frame  # noqa: E402
from sim_process import SimProcess  # noqa: E402

SRAM_END = 0x20010000
FLASH_END = 0x08080000
RESET_PC = 0x08000040
LONG_RUN = "run 3600s\n"


class CaseFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailed(message)


class Env:
    def __init__(self, args):
        self.sim = args.sim
        self.program = args.program
        self.work = pathlib.Path(args.work)
        self.symbols = symbols(args.nm, args.program)

    def start(self, scenario=LONG_RUN, wait=True):
        extra = ["--gdb-wait"] if wait else []
        return SimProcess(self.sim, self.program, scenario, self.work, extra)


def symbols(nm, program):
    out = subprocess.run([nm, str(program)], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def hex_word(value):
    return value.to_bytes(4, "little").hex().encode()


def with_client(env, body, scenario=LONG_RUN):
    """Runs `body(client, sim)` against a halted board, then kills the run."""
    sim = env.start(scenario)
    client = RspClient(sim.port())
    try:
        body(client, sim)
        client.command(b"vKill;1")
    finally:
        client.close()
        status = sim.wait()
    check(status == 1, f"a killed run exits with 1, not {status}:\n{sim.errors()}")


# ---- the cases ----

def bad_checksum_is_nakked_and_the_resend_answered(env):
    def body(client, sim):
        client.send_raw(frame(b"qSupported", bad_checksum=True))
        check(client.read_ack() == b"-", "a bad checksum is answered by '-'")
        reply = client.command(b"qSupported")
        check(b"PacketSize=" in reply, f"the resent packet is answered: {reply!r}")
    with_client(env, body)


def a_nakked_reply_is_sent_again(env):
    def body(client, sim):
        client.send_raw(frame(b"?"))
        check(client.read_ack() == b"+", "'?' is acknowledged")
        first = client.read_packet(acknowledge=False)
        client.send_raw(b"-")
        again = client.read_packet()
        check(first == again == b"T05thread:1;", f"the reply comes again unchanged: {first!r}, {again!r}")
    with_client(env, body)


def a_packet_over_the_announced_size_is_refused(env):
    def body(client, sim):
        features = client.command(b"qSupported").decode()
        size = int(features.split("PacketSize=")[1].split(";")[0], 16)
        count = size // 2 + 1
        oversized = b"M20000000,%x:" % count + b"00" * count
        check(len(oversized) > size, "the test packet exceeds the announced size")
        reply = client.command(oversized)
        check(reply.startswith(b"E"), f"an oversized packet gets an error reply: {reply!r}")
        check(len(client.command(b"m20000000,4")) == 8, "the stub answers normally afterwards")
        check(any("over the PacketSize" in line for line in sim.stderr_lines), "the refusal is logged")
    with_client(env, body)


def unknown_packets_get_an_empty_reply(env):
    def body(client, sim):
        for packet in [b"qNoSuchQuery", b"vNoSuchVerb", b"QNoSuchSetting:1", b"j", b"!", b"Z9,20000000,4"]:
            reply = client.command(packet)
            check(reply == b"", f"{packet!r} gets an empty reply, not {reply!r}")
    with_client(env, body)


def memory_reads_stop_at_the_end_of_sram_and_flash(env):
    def body(client, sim):
        across_sram = client.command(b"m%x,8" % (SRAM_END - 4))
        check(len(across_sram) == 8, f"a read across the end of SRAM gives the 4 bytes before it: {across_sram!r}")
        beyond = client.command(b"m%x,4" % SRAM_END)
        check(beyond.startswith(b"E"), f"a read past SRAM is an error: {beyond!r}")
        across_flash = client.command(b"m%x,4" % (FLASH_END - 2))
        check(len(across_flash) == 4, f"a read across the end of flash gives 2 bytes: {across_flash!r}")
        for address in (0x40007000, 0x6C000000, 0xE0000000):
            reply = client.command(b"m%x,4" % address)
            check(reply.startswith(b"E"), f"nothing answers at 0x{address:08x}: an error, not {reply!r}")
        check(sim.process.poll() is None, "the board is still there")
    with_client(env, body)


def binary_writes_carry_escaped_bytes(env):
    def body(client, sim):
        special = bytes([0x23, 0x24, 0x7D, 0x2A])  # '#', '$', '}', '*'
        escaped = b"".join(b"}" + bytes([b ^ 0x20]) for b in special)
        check(client.command(b"X20000100,0:") == b"OK", "the empty X probe is supported")
        check(client.command(b"X20000100,4:" + escaped) == b"OK", "the escaped write is taken")
        check(client.command(b"m20000100,4") == special.hex().encode(), "the bytes read back unescaped")
        check(client.command(b"X20000100,5:" + escaped).startswith(b"E"), "a length that does not match is refused")
    with_client(env, body)


def registers_round_trip(env):
    def body(client, sim):
        registers = client.command(b"g")
        check(len(registers) == 23 * 8, f"g carries r0..pc, xpsr and the six system registers: {len(registers)}")
        check(registers[15 * 8:16 * 8] == hex_word(RESET_PC), f"pc at the reset handler: {registers[120:128]!r}")
        check(client.command(b"P3=78563412") == b"OK", "P writes r3")
        check(client.command(b"p3") == b"78563412", "p reads it back")
        check(client.command(b"P1d=40000000") == b"OK", "P writes basepri")
        check(client.command(b"p1d") == b"40000000", "basepri keeps the implemented bits")
        check(client.command(b"p10").startswith(b"E"), "an undescribed register is an error")
    with_client(env, body)


def a_step_runs_one_instruction(env):
    def body(client, sim):
        reply = client.command(b"vCont;s:1")
        check(reply == b"T05thread:1;", f"a step stops with SIGTRAP: {reply!r}")
        check(client.command(b"pf") == hex_word(RESET_PC + 2), "pc moved by one 16-bit instruction")
    with_client(env, body)


def the_interrupt_byte_halts_the_run(env):
    def body(client, sim):
        client.send_raw(frame(b"vCont;c"))
        check(client.read_ack() == b"+", "vCont;c is acknowledged")
        client.send_raw(b"\x03")
        reply = client.read_packet()
        check(reply == b"T02thread:1;", f"an interrupt stops with SIGINT: {reply!r}")
        def word(name):
            return int.from_bytes(bytes.fromhex(client.command(b"m%x,4" % env.symbols[name]).decode()), "little")
        # The loop stores source + 1: it ran before the interrupt stopped it.
        check(word("counter") == (word("source") + 1) % (1 << 32), "the program ran before the interrupt")
        check(client.command(b"?") == reply, "'?' repeats the last stop")
    with_client(env, body)


def watchpoints_report_their_kind_and_address(env):
    counter = env.symbols["counter"]
    source = env.symbols["source"]
    cases = [(b"Z2", counter, b"watch"), (b"Z3", source, b"rwatch"), (b"Z4", counter, b"awatch")]

    def body(client, sim):
        for packet, address, name in cases:
            insert = packet + b",%x,4" % address
            check(client.command(insert) == b"OK", f"{insert!r} is taken")
            reply = client.command(b"vCont;c")
            expected = b"T05thread:1;" + name + b":%x;" % address
            check(reply == expected, f"{insert!r}: the stop reply is {reply!r}, not {expected!r}")
            check(client.command(b"z" + insert[1:]) == b"OK", "the watchpoint is removed")
    with_client(env, body)


def a_client_gone_mid_run_leaves_the_board_running(env):
    sim = env.start("run 2s\n")
    client = RspClient(sim.port())
    check(client.command(b"Z0,%x,2" % (RESET_PC + 4)) == b"OK", "a breakpoint the client sets")
    client.send_raw(frame(b"vCont;c"))
    client.close()
    status = sim.wait()
    check(status == 0, f"the scenario runs to its end after the client went away, exit {status}:\n{sim.errors()}")
    check(any("; the board runs on" in line for line in sim.stderr_lines), "the lost connection is logged")


def a_second_client_is_refused(env):
    def body(client, sim):
        second = RspClient(sim.port())
        check(second.connection_closed(10), "a second debugger's connection is closed")
        second.close()
        check(client.command(b"?") == b"T05thread:1;", "the first client goes on")
    with_client(env, body)


def no_ack_mode_drops_the_acknowledgements(env):
    def body(client, sim):
        check(client.command(b"QStartNoAckMode") == b"OK", "no-ack mode is supported")
        client.acknowledging = False
        check(client.command(b"?") == b"T05thread:1;", "packets work without acknowledgements")
        client.send_raw(frame(b"qSupported", bad_checksum=True) + frame(b"?"))
        check(client.read_packet() == b"T05thread:1;", "a damaged packet is dropped without a '-'")
    with_client(env, body)


def detach_lets_the_scenario_finish(env):
    sim = env.start("run 1s\n")
    client = RspClient(sim.port())
    check(client.command(b"Z0,%x,2" % (RESET_PC + 4)) == b"OK", "a breakpoint, removed by the detach")
    check(client.command(b"D") == b"OK", "D is answered")
    status = sim.wait()
    client.close()
    check(status == 0, f"after a detach the scenario ends with 0, not {status}:\n{sim.errors()}")


def the_run_end_is_reported(env):
    sim = env.start("run 1s\n")
    client = RspClient(sim.port())
    reply = client.command(b"vCont;c")
    check(reply == b"W00", f"the scenario's end is reported as W00: {reply!r}")
    client.close()
    check(sim.wait() == 0, "the run exits with the scenario's status")


def monitor_commands_answer_in_console_packets(env):
    def body(client, sim):
        client.send_raw(frame(b"qRcmd," + b"time".hex().encode()))
        check(client.read_ack() == b"+", "qRcmd is acknowledged")
        output = client.read_packet()
        check(output.startswith(b"O") and b"virtual time" in bytes.fromhex(output[1:].decode()),
              f"monitor time answers with console output: {output!r}")
        check(client.read_packet() == b"OK", "then OK")
        # A bad command says so on the console and still ends in OK: an E reply aborts GDB's batch scripts.
        for bad, says in [(b"no such thing", b"unknown monitor command 'no such thing'"),
                          (b"reset sideways", b"expected halt or run, not 'sideways'"),
                          (b"halt now", b"takes no argument")]:
            output, reply = monitor(client, bad)
            check(says in output and reply == b"OK", f"monitor {bad!r}: {output!r}, then {reply!r}")
    with_client(env, body)


def monitor(client, text):
    """Sends `monitor TEXT`; the console text of its O packets and the final reply."""
    client.send_raw(frame(b"qRcmd," + text.hex().encode()))
    check(client.read_ack() == b"+", f"monitor {text!r} is acknowledged")
    output = b""
    while True:
        packet = client.read_packet()
        if not packet.startswith(b"O") or packet == b"OK":
            return output, packet
        output += bytes.fromhex(packet[1:].decode())


def register(client, number):
    return int.from_bytes(bytes.fromhex(client.command(b"p%x" % number).decode()), "little")


def probe_servers_run_control_commands(env):
    """reset halt, reset run, halt and resume as probe servers name them."""
    def body(client, sim):
        check(client.command(b"vCont;s").startswith(b"T05"), "a step away from the reset vector")
        output, reply = monitor(client, b"reset halt")
        check(reply == b"OK" and b"waits at the reset vector" in output, f"reset halt: {output!r}")
        check(register(client, 15) == RESET_PC, "after reset halt the core is at the reset vector")
        counter = env.symbols["counter"]
        before = client.command(b"m%x,4" % counter)
        output, reply = monitor(client, b"resume")
        check(reply == b"OK" and b"runs on" in output, f"resume: {output!r}")
        # The board runs until the next packet, which halts it quietly and is answered.
        first = client.command(b"m%x,4" % counter)
        check(len(first) == 8 and first != before, f"the board ran after resume: counter {before!r}, {first!r}")
        output, reply = monitor(client, b"halt")
        check(reply == b"OK" and b"halted at pc 0x0800004" in output, f"halt says where: {output!r}")
        check(client.command(b"m%x,4" % counter) == first, "halted, the counter stands still")
        output, reply = monitor(client, b"reset run")
        check(reply == b"OK" and b"runs from the reset vector" in output, f"reset run: {output!r}")
        check(register(client, 15) != RESET_PC, "after reset run the core left the reset vector")
    with_client(env, body)


def the_memory_map_lists_flash_sram_and_peripherals(env):
    def body(client, sim):
        check(b"qXfer:memory-map:read+" in client.command(b"qSupported"), "the memory map is announced")
        document = b""
        while True:
            part = client.command(b"qXfer:memory-map:read::%x,40" % len(document))
            check(part[:1] in (b"m", b"l") and len(part) - 1 <= 0x40, f"a part of at most 64 bytes: {part!r}")
            document += part[1:]
            if part[:1] == b"l":
                break
        text = document.decode()
        for region in ['<memory type="flash" start="0x08000000" length="0x80000">',
                       '<property name="blocksize">0x800</property>',
                       '<memory type="ram" start="0x20000000" length="0x10000"/>',
                       '<memory type="ram" start="0x40000000"',
                       '<memory type="ram" start="0xe0000000"']:
            check(region in text, f"the map has {region}:\n{text}")
    with_client(env, body)


def a_probe_under_gdb_wait_does_not_start_the_board(env):
    sim = env.start("run 1s\n")
    for _ in range(3):
        socket.create_connection(("127.0.0.1", sim.port())).close()
    client = RspClient(sim.port())
    try:
        check(register(client, 15) == RESET_PC, "after the probes the core still waits at the reset vector")
        output, _ = monitor(client, b"time")
        check(b" 0 instructions" in output, f"and has run nothing: {output!r}")
        client.command(b"vKill;1")
    finally:
        client.close()
        sim.wait()
    check(any("without a packet; the core waits on" in line for line in sim.stderr_lines), "each probe is logged")


def a_port_in_use_is_refused_before_the_run(env):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        done = subprocess.run([env.sim, "--image", env.program, "--gdb", str(port), "--out", str(env.work)],
                              capture_output=True, text=True, timeout=60)
    finally:
        taken.close()
    check(done.returncode == 2, f"a port in use is a bad argument (exit 2), not {done.returncode}")
    check(f"--gdb {port}: cannot listen on 127.0.0.1:{port}" in done.stderr, f"the port is named: {done.stderr!r}")


CASES = {
    "BadChecksumIsNakkedAndTheResendAnswered": bad_checksum_is_nakked_and_the_resend_answered,
    "ANakkedReplyIsSentAgain": a_nakked_reply_is_sent_again,
    "APacketOverTheAnnouncedSizeIsRefused": a_packet_over_the_announced_size_is_refused,
    "UnknownPacketsGetAnEmptyReply": unknown_packets_get_an_empty_reply,
    "MemoryReadsStopAtTheEndOfSramAndFlash": memory_reads_stop_at_the_end_of_sram_and_flash,
    "BinaryWritesCarryEscapedBytes": binary_writes_carry_escaped_bytes,
    "RegistersRoundTrip": registers_round_trip,
    "AStepRunsOneInstruction": a_step_runs_one_instruction,
    "TheInterruptByteHaltsTheRun": the_interrupt_byte_halts_the_run,
    "WatchpointsReportTheirKindAndAddress": watchpoints_report_their_kind_and_address,
    "AClientGoneMidRunLeavesTheBoardRunning": a_client_gone_mid_run_leaves_the_board_running,
    "ASecondClientIsRefused": a_second_client_is_refused,
    "NoAckModeDropsTheAcknowledgements": no_ack_mode_drops_the_acknowledgements,
    "DetachLetsTheScenarioFinish": detach_lets_the_scenario_finish,
    "TheRunEndIsReported": the_run_end_is_reported,
    "MonitorCommandsAnswerInConsolePackets": monitor_commands_answer_in_console_packets,
    "ProbeServersRunControlCommands": probe_servers_run_control_commands,
    "TheMemoryMapListsFlashSramAndPeripherals": the_memory_map_lists_flash_sram_and_peripherals,
    "AProbeUnderGdbWaitDoesNotStartTheBoard": a_probe_under_gdb_wait_does_not_start_the_board,
    "APortInUseIsRefusedBeforeTheRun": a_port_in_use_is_refused_before_the_run,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim")
    parser.add_argument("--program")
    parser.add_argument("--nm", default="arm-none-eabi-nm")
    parser.add_argument("--work")
    parser.add_argument("--case")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    if args.case not in CASES or not (args.sim and args.program and args.work):
        parser.error("--sim, --program, --work and a --case from --list are needed")
    work = pathlib.Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    try:
        CASES[args.case](Env(args))
    except CaseFailed as failure:
        print(f"{args.case}: {failure}", file=sys.stderr)
        return 1
    print(f"{args.case}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
