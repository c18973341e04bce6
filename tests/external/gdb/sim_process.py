"""A qor-sim run with its GDB server on a free port, for the debugger tests:
starts it, learns the port from its stderr, and waits for its end with a
bound on the wall clock."""

import pathlib
import re
import subprocess
import threading

PORT_LINE = re.compile(r"gdb server on 127\.0\.0\.1:(\d+)")
# Only hang guards: every run of these tests ends in seconds.
START_TIMEOUT_S = 60
END_TIMEOUT_S = 180


class SimError(Exception):
    pass


class SimProcess:
    def __init__(self, sim, image, scenario_text, workdir, extra=()):
        """An empty `scenario_text` gives no SCRIPT: the built-in demo, or nothing in a window."""
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        script = []
        if scenario_text:
            scenario = self.workdir / "scenario.txt"
            scenario.write_text(scenario_text)
            script = [str(scenario)]
        self.stdout_path = self.workdir / "stdout.txt"
        self.stderr_lines = []
        self._port = None
        self._port_seen = threading.Event()
        argv = [str(sim), "--image", str(image), "--gdb", "0", "--out", str(self.workdir), *extra, *script]
        self._stdout = open(self.stdout_path, "wb")
        self.process = subprocess.Popen(argv, stdout=self._stdout, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.stderr_lines.append(line)
            match = PORT_LINE.search(line)
            if match and self._port is None:
                self._port = int(match.group(1))
                self._port_seen.set()
        self._port_seen.set()

    def port(self):
        if not self._port_seen.wait(START_TIMEOUT_S) or self._port is None:
            self.kill()
            raise SimError("qor-sim did not open its gdb server:\n" + self.errors())
        return self._port

    def wait(self, timeout=END_TIMEOUT_S):
        """The exit status; a run that does not end within `timeout` wall seconds is killed and fails."""
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise SimError(f"qor-sim did not end within {timeout} s of wall time:\n" + self.errors())
        self._reader.join(timeout=5)
        self._stdout.close()
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._stdout.close()

    def stdout(self):
        return self.stdout_path.read_bytes().decode("latin-1")

    def errors(self):
        return "\n".join(self.stderr_lines)

