"""A GDB remote protocol client at the byte level, for the packet tests: it
sends what GDB would (or what GDB never would) and checks what comes back."""

import socket

REPLY_TIMEOUT_S = 30


class ProtocolError(Exception):
    pass


def checksum(body):
    return sum(body) % 256


def frame(body, bad_checksum=False):
    value = checksum(body) ^ (0xFF if bad_checksum else 0)
    return b"$" + body + b"#" + b"%02x" % value


class RspClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT_S)
        self.buffer = b""
        self.acknowledging = True

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def _byte(self):
        if not self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ProtocolError("the stub closed the connection")
            self.buffer = chunk
        byte, self.buffer = self.buffer[:1], self.buffer[1:]
        return byte

    def read_ack(self):
        """The next '+' or '-'."""
        byte = self._byte()
        if byte not in (b"+", b"-"):
            raise ProtocolError(f"expected an acknowledgement, got {byte!r}")
        return byte

    def read_packet(self, acknowledge=True):
        """The next packet's body, its checksum checked; acknowledged in ack mode."""
        while self._byte() != b"$":
            pass
        body = b""
        while True:
            byte = self._byte()
            if byte == b"#":
                break
            body += byte
        given = int(self._byte() + self._byte(), 16)
        if given != checksum(body):
            raise ProtocolError(f"reply {body!r} has checksum {given:02x}, not {checksum(body):02x}")
        if self.acknowledging and acknowledge:
            self.send_raw(b"+")
        return body

    def command(self, body):
        """Sends a packet, takes its acknowledgement and returns the reply, skipping console output."""
        self.send_raw(frame(body))
        if self.acknowledging and self.read_ack() != b"+":
            raise ProtocolError(f"{body!r} was not acknowledged")
        while True:
            reply = self.read_packet()
            if not (reply.startswith(b"O") and reply != b"OK"):
                return reply

    def connection_closed(self, timeout):
        """True when the stub closes the connection within `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except OSError:
            return True
        finally:
            self.sock.settimeout(REPLY_TIMEOUT_S)
