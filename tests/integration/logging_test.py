"""How the real binary's log lines look: on standard error before the log file exists (plain
on a pipe, coloured on a terminal), and in the log file with time and caller."""

import os
import pty
import re
import select
import signal
import subprocess
import time
import unittest

import harness
from harness import Service

VERSION_MESSAGE = "tarnwick version: 1.0.0"


def run_on_terminal(args, timeout=10):
    """Runs the binary with standard error on a pseudo-terminal; returns (status, terminal text)."""
    master, terminal = pty.openpty()
    try:
        proc = subprocess.Popen([harness.binary(), *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        terminal = -1
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the other side closed
                    break
                if not data:
                    break
                chunks.append(data)
            elif proc.poll() is not None:
                break
        status = proc.wait(timeout=timeout)
        # The terminal turns each line feed into CR LF.
        return status, b"".join(chunks).decode("utf-8").replace("\r\n", "\n")
    finally:
        if terminal >= 0:
            os.close(terminal)
        os.close(master)


class StandardErrorFormTest(unittest.TestCase):
    def test_plain_form_on_a_pipe(self):
        proc = subprocess.run([harness.binary(), "--help"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=10, check=False)
        self.assertEqual(proc.returncode, 0)
        first_line = proc.stderr.decode().split("\n", 1)[0]
        # The message's own trailing line break is shown escaped inside the quotes.
        self.assertEqual(first_line, 'level=info msg="tarnwick version: 1.0.0\\n"')

    def test_coloured_form_on_a_terminal(self):
        status, text = run_on_terminal(["--help"])
        self.assertEqual(status, 0, text)
        first_line = text.split("\n", 1)[0] + "\n"
        # Tag in the level's colour, the message without its line break padded to 44
        # characters, one more space, then the line break.
        self.assertEqual(first_line,
                         "\x1b[36mINFO\x1b[0m " + VERSION_MESSAGE.ljust(44) + " \n")


class LogFileLayoutTest(unittest.TestCase):
    LINE = re.compile(r"^\[(?P<level>[A-Z]+)\] "
                      r"(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))  "
                      r"\[(?P<file>/[^\]]+\.cpp):(?P<line>\d+)\]: (?P<fields>.*?) (?P<msg>.*)$")

    def test_stop_sequence_with_time_and_callers(self):
        with Service() as svc:
            svc.start()
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0, svc.stderr())
            lines = [l for l in svc.log_text().split("\n") if l.startswith("[")]
        parsed = []
        for line in lines:
            m = self.LINE.match(line)
            self.assertIsNotNone(m, f"line does not have the log layout: {line!r}")
            parsed.append(m)
        by_message = {m["msg"]: m for m in parsed}
        for message, source in (("Stopping Server", "/src/server/server.cpp"),
                                ("Shutting down server...", "/src/logger/output.cpp"),
                                ("service received signal: terminated", "/src/server/signals.cpp"),
                                ("Exit exporter server completed", "/src/server/run.cpp")):
            self.assertIn(message, by_message, lines)
            entry = by_message[message]
            self.assertEqual(entry["level"], "INFO")
            self.assertTrue(entry["file"].endswith(source), entry["file"])
            self.assertGreater(int(entry["line"]), 0)
            # No fields: the two spaces of the template meet before the message.
            self.assertEqual(entry["fields"], "")
        # After set-up the logger writes nothing more to standard error.
        self.assertNotIn("Stopping Server", svc.stderr())


class HostileLogPathTest(unittest.TestCase):
    def test_a_link_at_the_log_path_is_not_followed_and_the_service_keeps_serving(self):
        with Service() as svc:
            target = os.path.join(svc.dir, "target-of-link")
            os.symlink(target, svc.log_path)  # dangling: following it would create the target
            svc.start()
            expected = (f"Failed to write to log, open {svc.log_path}: "
                        "too many levels of symbolic links")
            self.assertTrue(svc.wait_for_stderr(expected), svc.stderr())
            status, _, _ = svc.request("GET", "/healthz")
            self.assertEqual(status, 200)
            self.assertFalse(os.path.lexists(target))
            self.assertTrue(os.path.islink(svc.log_path))


class ClosedStandardOutputTest(unittest.TestCase):
    def test_a_reader_that_went_away_does_not_end_the_service(self):
        # Standard output is a pipe whose reading end is already closed, so every line the
        # service writes there (the listening line, then one "Error fetching" line per scrape
        # of an address that refuses connections) fails with EPIPE.
        refused = harness.free_port()
        with Service(args=["--scrape_uri", f"http://127.0.0.1:{refused}/server-status?auto"]) as svc:
            read_end, write_end = os.pipe()
            os.close(read_end)
            svc.proc = subprocess.Popen(svc.command(), stdin=subprocess.DEVNULL, stdout=write_end,
                                        stderr=subprocess.DEVNULL, cwd=svc.cwd, env=svc.env)
            os.close(write_end)
            deadline = time.monotonic() + 10
            while not harness.port_accepts(svc.host, svc.port):
                self.assertIsNone(svc.proc.poll(), "the service ended on a closed pipe")
                self.assertLess(time.monotonic(), deadline, "the service never listened")
                time.sleep(0.02)
            for _ in range(3):
                status, _, _ = svc.request("GET", "/metrics")
                self.assertEqual(status, 200)
            status, _, _ = svc.request("GET", "/healthz")
            self.assertEqual(status, 200)
            self.assertIsNone(svc.proc.poll(), "the service ended on a closed pipe")

if __name__ == "__main__":
    unittest.main()
