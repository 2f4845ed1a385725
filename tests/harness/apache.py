"""A private Apache httpd for tests: Debian's apache2 with its own config on a free loopback port.

    with Apache() as apache:                  # started; stopped and removed on exit
        apache.status_url                     # http://127.0.0.1:<port>/server-status?auto
        apache.bin_dir                        # holds an `apachectl` for this instance
        apache.path_with_apachectl()          # PATH with bin_dir first
        apache.get("/")                       # a little traffic
        apache.status_values()                # the status page as {key: text}

Apache(status_module=False) leaves mod_status out, so `apachectl -M` does not list
status_module; Apache(extended_status=False) turns ExtendedStatus off. start() checks the config
with -t first; stop() returns only when the parent process is gone, so the port may be reused.

start_private_apache() is the one-call form for tests that only need a working Apache: started,
warmed up until its page shows every key the collector uses, removed again by stop().
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

APACHE2 = "/usr/sbin/apache2"
MODULES = "/usr/lib/apache2/modules"


def _free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


# The process limits of each multi-processing module: small, and valid for that module.
MPM_LIMITS = {
    "event": ["StartServers 1", "ServerLimit 2", "ThreadsPerChild 25", "MaxRequestWorkers 50"],
    "worker": ["StartServers 1", "ServerLimit 2", "ThreadsPerChild 25", "MaxRequestWorkers 50"],
    "prefork": ["StartServers 2", "MinSpareServers 1", "MaxSpareServers 4", "ServerLimit 8",
                "MaxRequestWorkers 8"],
}


def config_text(root, port, status_module=True, extended_status=True, mpm="event", modules=(),
                extra=(), status_location=True):
    """The httpd.conf of a private instance rooted at root (absolute paths only).

    mpm names the multi-processing module; modules are further module names to load
    (mod_<name>.so) and extra further lines at the end. status_location=False leaves the
    status page to the extra lines (a virtual host, a password)."""
    lines = [
        f'ServerRoot "{root}"',
        "ServerName 127.0.0.1",
        f"Listen 127.0.0.1:{port}",
        f"PidFile {root}/run/httpd.pid",
        f"DefaultRuntimeDir {root}/run",
        f"ErrorLog {root}/error.log",
        "LogLevel warn",
        "User www-data",
        "Group www-data",
        f"LoadModule mpm_{mpm}_module {MODULES}/mod_mpm_{mpm}.so",
        f"LoadModule authz_core_module {MODULES}/mod_authz_core.so",
        f"LoadModule authz_host_module {MODULES}/mod_authz_host.so",
    ]
    if status_module:
        lines.append(f"LoadModule status_module {MODULES}/mod_status.so")
    lines += [
        f"LoadModule mime_module {MODULES}/mod_mime.so",
        f"LoadModule dir_module {MODULES}/mod_dir.so",
    ]
    lines += [f"LoadModule {name}_module {MODULES}/mod_{name}.so" for name in modules]
    lines += MPM_LIMITS[mpm]
    lines += [
        "TypesConfig /etc/mime.types",
        f"DocumentRoot {root}/htdocs",
        f"<Directory {root}/htdocs>",
        "    Require all granted",
        "</Directory>",
    ]
    if status_module:
        lines.append("ExtendedStatus On" if extended_status else "ExtendedStatus Off")
    if status_module and status_location:
        lines += [
            "<Location /server-status>",
            "    SetHandler server-status",
            "    Require local",
            "</Location>",
        ]
    lines += list(extra)
    return "\n".join(lines) + "\n"


def parse_status(text):
    """The status page's "Key: value" lines as {key: value text}, keys as Apache wrote them."""
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            values[key] = value.strip()
    return values


class Apache:
    def __init__(self, status_module=True, extended_status=True, port=None,
                 remove_on_stop=False, mpm="event", modules=(), extra=(), status_location=True,
                 ssl_context=None):
        """ssl_context: the instance speaks https (its extra lines turn SSLEngine on); the
        harness's own requests use this client context."""
        self.status_module = status_module
        self.remove_on_stop = remove_on_stop
        self.extended_status = extended_status
        self.port = port or _free_port()
        self.host = "127.0.0.1"
        self.ssl_context = ssl_context
        # Apache's workers run as www-data: every folder on the way must be traversable.
        self.dir = tempfile.mkdtemp(prefix="tarnwick-apache-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        for sub in ("run", "htdocs", "bin"):
            os.mkdir(os.path.join(self.dir, sub))
            os.chmod(os.path.join(self.dir, sub), 0o755)
        self.conf = os.path.join(self.dir, "httpd.conf")
        self.pid_file = os.path.join(self.dir, "run", "httpd.pid")
        self.error_log = os.path.join(self.dir, "error.log")
        self.bin_dir = os.path.join(self.dir, "bin")
        self.apachectl = os.path.join(self.bin_dir, "apachectl")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(config_text(self.dir, self.port, status_module, extended_status, mpm, modules,
                                [line.replace("@ROOT@", self.dir) for line in extra],
                                status_location))
        with open(os.path.join(self.dir, "htdocs", "index.html"), "w", encoding="utf-8") as f:
            f.write("<html><body>tarnwick test page</body></html>\n")
        os.chmod(os.path.join(self.dir, "htdocs", "index.html"), 0o644)
        with open(self.apachectl, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nexec {APACHE2} -f {self.conf} "$@"\n')
        os.chmod(self.apachectl, 0o755)
        self._pid = None

    # Addresses ---------------------------------------------------------------------------

    @property
    def url(self):
        scheme = "https" if self.ssl_context else "http"
        return f"{scheme}://{self.host}:{self.port}"

    @property
    def status_url(self):
        return f"{self.url}/server-status?auto"

    @property
    def apachectl_dir(self):
        return self.bin_dir

    def path_with_apachectl(self, path=None):
        """PATH with this instance's apachectl first."""
        return self.bin_dir + os.pathsep + (path if path is not None else os.environ.get("PATH", ""))

    # Process control ---------------------------------------------------------------------

    def _run(self, *args, timeout=30):
        return subprocess.run([APACHE2, "-f", self.conf, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, timeout=15):
        checked = self._run("-t")
        if checked.returncode != 0:
            raise RuntimeError(f"apache2 -t failed: {checked.stderr.strip()}")
        started = self._run("-k", "start")
        if started.returncode != 0:
            raise RuntimeError(f"apache2 -k start failed: {started.stderr.strip()}"
                               f"\n{self.error_log_text()}")
        deadline = time.monotonic() + timeout
        while True:
            if self._pid is None:
                self._pid = self._read_pid()
            try:
                status, _ = self.get("/", timeout=1)
                if status == 200:
                    self._pid = self._read_pid()
                    return self
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"apache2 did not answer on {self.url}\n{self.error_log_text()}")
            time.sleep(0.02)

    def _read_pid(self):
        try:
            with open(self.pid_file, encoding="ascii") as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    @staticmethod
    def _alive(pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            return True
        # A zombie still answers kill(0); it holds no port any more.
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def stop(self, timeout=15):
        """Stops the instance and waits until its parent process is gone (idempotent).

        The folder, with the apachectl wrapper, stays unless remove_on_stop was given."""
        pid = self._pid or self._read_pid()
        if pid is None:
            if self.remove_on_stop:
                shutil.rmtree(self.dir, ignore_errors=True)
            return
        self._run("-k", "stop")
        deadline = time.monotonic() + timeout
        killed = False
        while self._alive(pid):
            if time.monotonic() > deadline:
                if killed:
                    raise RuntimeError(f"apache2 (pid {pid}) did not end")
                # The graceful stop did not finish: end the parent and its workers (the
                # daemon leads its own process group).
                for kill, target in ((os.killpg, pid), (os.kill, pid)):
                    try:
                        kill(target, signal.SIGKILL)
                    except OSError:
                        pass
                killed = True
                deadline = time.monotonic() + 5
            time.sleep(0.02)
        self._pid = None
        if self.remove_on_stop:
            shutil.rmtree(self.dir, ignore_errors=True)

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()
        return False

    # Talking to it -----------------------------------------------------------------------

    def get(self, path="/", timeout=5, headers=None):
        """(status, body bytes) of one GET on a fresh connection."""
        if self.ssl_context:
            conn = http.client.HTTPSConnection(self.host, self.port, timeout=timeout,
                                               context=self.ssl_context)
        else:
            conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request("GET", path, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def traffic(self, count=50, path="/"):
        for _ in range(count):
            self.get(path)

    # The keys the collector turns into gauges, as Apache writes them. CPULoad only appears
    # once Apache has used measurable CPU time, the per-second lines once it is up a second.
    GAUGE_KEYS = ("Total Accesses", "Total kBytes", "CPULoad", "Uptime", "ReqPerSec",
                  "BytesPerSec", "BytesPerReq", "BusyWorkers", "IdleWorkers")

    def warm_up(self, timeout=30):
        """Sends traffic until the status page shows every key in GAUGE_KEYS; returns the page."""
        deadline = time.monotonic() + timeout
        while True:
            self.traffic(50)
            self.traffic(5, "/server-status")
            values = self.status_values()
            if all(key in values for key in self.GAUGE_KEYS):
                return values
            if time.monotonic() > deadline:
                raise RuntimeError(f"status page still lacks keys: {sorted(values)}")

    def status_text(self):
        status, body = self.get("/server-status?auto")
        if status != 200:
            raise RuntimeError(f"status page answered {status}")
        return body.decode("utf-8", "replace")

    def status_values(self):
        return parse_status(self.status_text())

    def modules(self):
        """The output of this instance's `apachectl -M`."""
        return subprocess.run([self.apachectl, "-M"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30).stdout

    def error_log_text(self):
        try:
            with open(self.error_log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def start_private_apache(status_module=True, extended_status=True):
    """A started Apache whose stop() also removes its folder; warmed up when it has mod_status."""
    instance = Apache(status_module, extended_status, remove_on_stop=True)
    try:
        instance.start()
        if status_module and extended_status:
            instance.warm_up()
    except BaseException:
        instance.close()
        raise
    return instance
