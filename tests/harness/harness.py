"""Shared helpers for tests that drive the real tarnwick binary.

A Service owns one process of the binary: a temporary folder with its config file and log
file, threads that collect its standard output and standard error, and a guarantee that the
process is gone when the `with` block ends, whatever happened inside it.
"""

import http.client
import http.server
import os
import shutil
import signal as signal_module
import socket
import socketserver
import subprocess
import tempfile
import threading
import time

DEFAULT_TIMEOUT = 10.0


def binary():
    """The binary under test (TARNWICK_BIN, set by CTest)."""
    path = os.environ.get("TARNWICK_BIN")
    if not path:
        raise RuntimeError("TARNWICK_BIN is not set: run the test through ctest")
    return path


def free_port(host="127.0.0.1", family=socket.AF_INET):
    """A TCP port that was free on host a moment ago (the kernel picks it)."""
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def port_accepts(host, port, timeout=0.2):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as conn:
            conn.settimeout(timeout)
            conn.connect((host, port))
            return True
    except OSError:
        return False


def port_listening(port):
    """True when some socket listens on this TCP port (read from /proc/net, so that, unlike a
    probe connection, the check leaves nothing behind in the service)."""
    wanted = f"{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].rsplit(":", 1)[1] == wanted and fields[3] == "0A":
                        return True
        except OSError:
            continue
    return False


def write_apachectl(directory, body):
    """Writes directory/apachectl, a /bin/sh script with the given body, replacing any earlier
    one in one step (a scrape running meanwhile sees the old or the new); returns its path."""
    path = os.path.join(directory, "apachectl")
    temp = path + ".new"
    with open(temp, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(temp, 0o755)
    os.replace(temp, path)
    return path


class StandInApachectl:
    """A temporary folder holding a stand-in apachectl, to put first in PATH. By default it
    fails at once, so scrapes end quickly and the same way whatever Apache this machine has.
    `with` gives the folder; it is removed at the end."""

    def __init__(self, body="exit 1"):
        self.body = body
        self.dir = None

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        write_apachectl(self.dir, self.body)
        return self.dir

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def default_config(log_path, port, address="127.0.0.1", metrics_path=None, extra=""):
    """A config file text: debug level, the given log path, address and port."""
    lines = [
        "log:",
        "  level: debug",
        f"  log_path: {log_path}",
        f"address: {address}",
        f"port: {port}",
    ]
    if metrics_path is not None:
        lines.append(f'metricsPath: "{metrics_path}"')
    text = "\n".join(lines) + "\n"
    return text + extra


class _Collector(threading.Thread):
    """Reads one pipe to its end, keeping every byte; waiters are woken on each chunk."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self._stream = stream
        self._data = bytearray()
        self._cond = threading.Condition()
        self.closed = False

    def run(self):
        fd = self._stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    self.closed = True
                    self._cond.notify_all()
                    return
                self._data.extend(chunk)
                self._cond.notify_all()

    def text(self):
        with self._cond:
            return self._data.decode("utf-8", "replace")

    def wait_for(self, text, timeout, count=1):
        """Waits until `text` occurs at least `count` times. The process may have written it
        before the reader thread has read it, so callers wait rather than look once."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if self._data.decode("utf-8", "replace").count(text) >= count:
                    return True
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.closed:
                    return self._data.decode("utf-8", "replace").count(text) >= count
                self._cond.wait(remaining)


class Service:
    """One run of the binary.

    args: extra command-line arguments. If they contain --config (either "--config x" or
    "--config=x"), no config file is written. config_text: the config file's text; by
    default a debug-level config logging into the temporary folder, on 127.0.0.1 and a free
    port. env: variables added to (or, with value None, removed from) the environment.
    path_prefix: a folder put first in PATH (an apachectl stand-in, for example). cwd: the
    working directory (default: the temporary folder).

    config_text may also be a function of the Service (it sees .dir, .log_path, .port), or
    a text holding the markers @DIR@, @LOG_PATH@ and @PORT@, which are replaced.
    """

    def __init__(self, args=(), config_text=None, env=None, path_prefix=None, cwd=None):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-test-")
        self.log_path = os.path.join(self.dir, "exporter.log")
        self.port = free_port()
        self.host = "127.0.0.1"
        self.args = list(args)
        self.cwd = cwd or self.dir
        self.config_path = None
        if not any(a == "--config" or a.startswith("--config=") for a in self.args):
            self.config_path = os.path.join(self.dir, "tarnwick.yaml")
            if config_text is None:
                config_text = default_config(self.log_path, self.port)
            elif callable(config_text):
                config_text = config_text(self)
            else:
                config_text = (config_text.replace("@DIR@", self.dir)
                               .replace("@LOG_PATH@", self.log_path)
                               .replace("@PORT@", str(self.port)))
            with open(self.config_path, "w", encoding="utf-8") as f:
                f.write(config_text)
            self.args = ["--config", self.config_path] + self.args
        self.env = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        if path_prefix:
            self.env["PATH"] = path_prefix + os.pathsep + self.env.get("PATH", "")
        self.proc = None
        self._out = None
        self._err = None
        self.returncode = None

    # Process control -------------------------------------------------------------------

    def command(self):
        """The command line that runs the binary; a subclass may wrap it (for example in a
        private mount namespace) and keep everything else of the harness."""
        return [binary()] + self.args

    def launch(self):
        """Starts the process without waiting for anything."""
        self.proc = subprocess.Popen(
            self.command(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=self.cwd,
            env=self.env,
        )
        self._out = _Collector(self.proc.stdout)
        self._err = _Collector(self.proc.stderr)
        self._out.start()
        self._err.start()
        return self

    def start(self, timeout=DEFAULT_TIMEOUT):
        """Starts the process and waits until it listens on its port. No probe connection is
        made, so the service holds no connection of the harness's own afterwards."""
        if self.proc is None:
            self.launch()
        if not self.wait_for_stdout("Listening and serving", timeout):
            raise AssertionError(self._describe("no listening line"))
        deadline = time.monotonic() + timeout
        while not port_listening(self.port):
            if self.proc.poll() is not None:
                raise AssertionError(self._describe("exited before accepting"))
            if time.monotonic() > deadline:
                raise AssertionError(self._describe("port never accepted"))
            time.sleep(0.02)
        return self

    def signal(self, sig=signal_module.SIGTERM):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end; returns its exit code (negative for a signal)."""
        self.returncode = self.proc.wait(timeout=timeout)
        # Let the readers drain what was left in the pipes.
        self._out.join(timeout)
        self._err.join(timeout)
        return self.returncode

    def stop(self):
        """Ends the process if it still runs (SIGTERM, then SIGKILL) and removes the folder."""
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal_module.SIGTERM)
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            for pipe, reader in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
                if pipe is None:  # a test gave the process a descriptor of its own
                    continue
                # A reader between two reads would read from whatever pipe reuses the
                # descriptor number next (the next service's listening line): close only a
                # drained pipe, and leave one a child of the service still holds to its reader.
                if reader is not None:
                    reader.join(5)
                    if reader.is_alive():
                        continue
                try:
                    pipe.close()
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # Output ----------------------------------------------------------------------------

    def stdout(self):
        return self._out.text() if self._out else ""

    def stderr(self):
        return self._err.text() if self._err else ""

    def wait_for_stdout(self, text, timeout=DEFAULT_TIMEOUT, count=1):
        return self._out.wait_for(text, timeout, count)

    def wait_for_stderr(self, text, timeout=DEFAULT_TIMEOUT, count=1):
        return self._err.wait_for(text, timeout, count)

    def log_text(self):
        """The log file's text ("" when it does not exist)."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while text not in self.log_text():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def _describe(self, what):
        code = self.proc.poll() if self.proc else None
        return (f"{what} (exit {code})\n--- stdout ---\n{self.stdout()}\n"
                f"--- stderr ---\n{self.stderr()}\n--- log ---\n{self.log_text()}")

    # HTTP ------------------------------------------------------------------------------

    def connection(self, timeout=DEFAULT_TIMEOUT):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None, timeout=DEFAULT_TIMEOUT):
        """One request on a fresh connection: (status, headers as a list of pairs, body)."""
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            data = response.read()
            return response.status, response.getheaders(), data
        finally:
            conn.close()


def header(headers, name):
    """The first value of a header in a (name, value) list, or None (case ignored)."""
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


class StatusServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """A threaded HTTP server on a free loopback port, serving from a thread of its own;
    `url` is where a status page would be. Subclasses set their state before calling
    __init__, which starts serving."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/server-status?auto"

    def close(self):
        self.shutdown()
        self.server_close()
