"""Load and fault runs of the real binary: many clients, slow clients, peers that never answer,
a log folder with no space left, and a stop in the middle of it all.

Each case bounds itself: whatever the service does, the test ends in well under two minutes.
The scrape target is a static copy of a real status page (or a silent listener), and a stand-in
apachectl is the only one in the service's PATH.
"""

import errno
import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Service, default_config
from load import (FAST_APACHECTL, SilentApache, StatusPage, accepted_count, children_of,
                  drive_keep_alive, open_connections, processes_under, raise_open_files,
                  write_apachectl)

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")
with open(os.path.join(TESTDATA, "apache-2.4-event-extended.txt"), "rb") as _f:
    REAL_PAGE = _f.read()

HEALTHZ_BODY = b'{"status":"ok","message":"tarnwick is running normally."}\n'
HEALTHZ_REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
NINE_GAUGES = 9
# A page with a line the parser cannot use logs this at error level on every scrape: a log line
# per scrape that the tests can count on (the real page alone logs nothing).
PARSE_WARNING = "Warning: Failed to parse the following lines: "
FETCH_ERROR = "Error fetching Apache status: failed to fetch data from "
MODULE_ERROR = "Failed to check Apache status module: 执行 apachectl -M 失败: "

# Enough for 2,000 held connections plus the test's own files, pipes and peers.
OPEN_FILES = raise_open_files(8192)


def apache_gauges(body):
    return [line for line in body.decode("utf-8").splitlines() if line.startswith("apache_")]


def wait_until_steady(measure, quiet=0.3, timeout=5):
    """measure()'s value once it has not changed for quiet seconds."""
    deadline = time.monotonic() + timeout
    value, since = measure(), time.monotonic()
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        time.sleep(0.05)
        now = measure()
        if now != value:
            value, since = now, time.monotonic()
    return value


class ServiceCase(unittest.TestCase):
    """Starts one service per test, scraping scrape_uri with the stand-in apachectl."""

    def start_service(self, scrape_uri, apachectl=FAST_APACHECTL, service_class=Service,
                      **kwargs):
        self.bin_dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        self.addCleanup(shutil.rmtree, self.bin_dir, True)
        write_apachectl(self.bin_dir, apachectl)
        config = kwargs.pop("config_text", None) or (
            lambda s: default_config(s.log_path, s.port, extra=f"scrape_uri: {scrape_uri}\n"))
        open_files = kwargs.pop("open_files", None)
        svc = service_class(config_text=config, env={"PATH": self.bin_dir + ":/usr/bin:/bin"},
                            **kwargs)
        self.addCleanup(svc.stop)
        if open_files is None:
            svc.launch()
        else:
            # The child inherits the lower soft limit; this process gets its own back at once.
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, hard))
            try:
                svc.launch()
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        svc.start()
        # Once logging goes to the file, standard error carries only lines the log lost.
        # The reader of the pipe may still be catching up with the start-up lines.
        svc.stderr_mark = wait_until_steady(lambda: len(svc.stderr()), quiet=0.2)
        return svc

    def assert_healthz(self, svc):
        status, headers, body = svc.request("GET", "/healthz", timeout=10)
        self.assertEqual((status, body), (200, HEALTHZ_BODY))
        self.assertEqual(harness.header(headers, "Content-Type"), "application/json")

    def scrape(self, svc, timeout=30):
        """(status, body, seconds) of one scrape on a fresh connection."""
        start = time.monotonic()
        status, _, body = svc.request("GET", "/metrics", timeout=timeout)
        return status, body, time.monotonic() - start

    def scrapes_in_background(self, svc, count):
        """Starts count scrapes at once; returns their threads and the list their results
        (status, body, seconds) are appended to as they end."""
        results = []

        def scrape():
            results.append(self.scrape(svc))

        threads = [threading.Thread(target=scrape, daemon=True) for _ in range(count)]
        for thread in threads:
            thread.start()
        return threads, results

    def assert_alive(self, svc, quiet=True):
        self.assertIsNone(svc.proc.poll(), svc._describe("the service ended"))
        if quiet:
            self.assert_quiet(svc)

    def assert_quiet(self, svc):
        self.assertEqual(svc.stderr()[svc.stderr_mark:], "", "unexpected standard error")


class Scraper(threading.Thread):
    """Scrapes in a loop until stopped; keeps (start, end, status, gauge count) of each."""

    def __init__(self, svc):
        super().__init__(daemon=True)
        self.svc = svc
        self.stopping = threading.Event()
        self.results = []
        self.errors = []

    def run(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            try:
                status, _, body = self.svc.request("GET", "/metrics", timeout=30)
                self.results.append((start, time.monotonic(), status, len(apache_gauges(body))))
            except OSError as error:
                self.errors.append(repr(error))

    def stop(self):
        self.stopping.set()
        self.join(40)


class RealPageCase(ServiceCase):
    """A case whose tests share one stand-in status page serving the real Apache page."""

    @classmethod
    def setUpClass(cls):
        cls.page = StatusPage(REAL_PAGE)

    @classmethod
    def tearDownClass(cls):
        cls.page.close()


class LoadTest(RealPageCase):

    def test_keep_alive_connections_while_scraping(self):
        count, rounds = 1000, 5
        if OPEN_FILES < count + 200:
            self.skipTest(f"open-files limit {OPEN_FILES} is too low for {count} connections")
        svc = self.start_service(self.page.url)
        scrapers = [Scraper(svc) for _ in range(2)]
        for scraper in scrapers:
            scraper.start()
        socks = []
        try:
            load_start = time.monotonic()
            socks = open_connections(svc.host, svc.port, count)
            answers = drive_keep_alive(socks, HEALTHZ_REQUEST, rounds, timeout=90)
            load_end = time.monotonic()
        finally:
            for scraper in scrapers:
                scraper.stop()
            for sock in socks:
                sock.close()
        for i, conn_answers in enumerate(answers):
            self.assertEqual(len(conn_answers), rounds, i)
            for answer in conn_answers:
                self.assertEqual((answer.status, answer.body), (200, HEALTHZ_BODY), answer)
                self.assertNotEqual(answer.headers.get("connection", "").lower(), "close")
        results = [r for s in scrapers for r in s.results]
        self.assertEqual([e for s in scrapers for e in s.errors], [])
        self.assertTrue(results)
        for _, _, status, gauges in results:
            self.assertEqual((status, gauges), (200, NINE_GAUGES))
        # At least one scrape ran while the connections were busy.
        self.assertTrue(any(start < load_end and end > load_start
                            for start, end, _, _ in results), (load_start, load_end, results))
        self.assert_alive(svc)
        self.assert_healthz(svc)

    def test_idle_connections_do_not_starve_the_service(self):
        count = 2000
        if OPEN_FILES < count + 200:
            self.skipTest(f"open-files limit {OPEN_FILES} is too low for {count} connections")
        # Started with a soft limit too low for the idle clients: the service raises its own.
        svc = self.start_service(self.page.url, open_files=1024)
        socks = open_connections(svc.host, svc.port, count)
        try:
            # Accepted by the service itself, not only queued by the kernel.
            deadline = time.monotonic() + 30
            while (held := accepted_count(svc.proc.pid, svc.port, socks)) < count:
                if time.monotonic() > deadline:
                    self.fail(f"the service holds {held} of {count} connections")
                time.sleep(0.1)
            status, body, _ = self.scrape(svc)
            self.assertEqual((status, len(apache_gauges(body))), (200, NINE_GAUGES))
            self.assert_healthz(svc)
            # The held connections were waiting, not dropped: each still gets its answer.
            answers = drive_keep_alive(socks, HEALTHZ_REQUEST, 1, timeout=60)
            for answer in answers:
                self.assertEqual((answer[0].status, answer[0].body), (200, HEALTHZ_BODY))
        finally:
            for sock in socks:
                sock.close()
        self.assert_alive(svc)

    def test_slow_clients_do_not_hold_up_others(self):
        svc = self.start_service(self.page.url)
        # More slow clients than the service has io threads.
        slow = [socket.create_connection((svc.host, svc.port), timeout=10) for _ in range(4)]
        for sock in slow:
            self.addCleanup(sock.close)
        request = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n\r\n"
        head, tail = request[:-6], request[-6:]
        for sock in slow:
            sock.sendall(head)
        for byte in tail:
            time.sleep(1)
            # Served in full while the slow requests are still incomplete.
            self.assert_healthz(svc)
            status, body, _ = self.scrape(svc)
            self.assertEqual((status, len(apache_gauges(body))), (200, NINE_GAUGES))
            readable, _, _ = select.select(slow, [], [], 0)
            self.assertEqual(readable, [], "answered before the request was complete")
            for sock in slow:
                sock.sendall(bytes([byte]))
        for sock in slow:
            data = b""
            while b"\r\n\r\n" not in data or not data.endswith(HEALTHZ_BODY):
                chunk = sock.recv(4096)
                self.assertTrue(chunk, data)
                data += chunk
            self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
        self.assert_alive(svc)


class FaultTest(ServiceCase):
    def test_apache_that_never_answers(self):
        silent = SilentApache()
        self.addCleanup(silent.close)
        svc = self.start_service(silent.url)
        threads, results = self.scrapes_in_background(svc, 3)
        self.assertTrue(silent.wait_accepted(1, 20), silent.accepted)
        # The three scrapes share one gather, stuck on the fetch; everything else is still
        # served.
        self.assert_healthz(svc)
        self.assertTrue(all(thread.is_alive() for thread in threads))
        for thread in threads:
            thread.join(40)
            self.assertFalse(thread.is_alive(), "a scrape never answered")
        for status, body, took in results:
            self.assertEqual(status, 200)
            self.assertEqual(apache_gauges(body), [])
            self.assertLess(took, 20)
        self.assertTrue(svc.wait_for_stdout(FETCH_ERROR, 5), svc.stdout())
        lines = [line for line in svc.stdout().splitlines() if line.startswith("Error fetching")]
        self.assertEqual(len(lines), 1, svc.stdout())
        self.assertEqual(silent.accepted, 1)
        for line in lines:
            self.assertTrue(line.startswith(f"{FETCH_ERROR}{silent.url}: "), line)
        self.assert_alive(svc)
        self.assert_healthz(svc)

    def test_apachectl_that_never_ends(self):
        # The script and both of its children carry this folder in their command lines; the
        # background child keeps the output pipe open after the script itself is gone.
        svc = self.start_service("http://127.0.0.1:1/server-status?auto", apachectl="true")
        hang = os.path.join(self.bin_dir, "hang-sleep")
        os.symlink(shutil.which("sleep"), hang)
        write_apachectl(self.bin_dir, f'"{hang}" 3600 &\n"{hang}" 3601\n')
        self.addCleanup(self.kill_leftovers)
        threads, results = self.scrapes_in_background(svc, 3)
        deadline = time.monotonic() + 10
        # The three scrapes share one collection: one script and its two children.
        while len(processes_under(self.bin_dir)) < 3:
            if time.monotonic() > deadline:
                self.fail(f"the stand-ins did not all start: {processes_under(self.bin_dir)}")
            time.sleep(0.05)
        self.assert_healthz(svc)
        for thread in threads:
            thread.join(40)
            self.assertFalse(thread.is_alive(), "a scrape never answered")
        for status, body, took in results:
            self.assertEqual(status, 200)
            self.assertEqual(apache_gauges(body), [])
            self.assertLess(took, 20)
        deadline = time.monotonic() + 5
        while processes_under(self.bin_dir):
            if time.monotonic() > deadline:
                self.fail(f"left behind: {processes_under(self.bin_dir)}")
            time.sleep(0.05)
        self.assertEqual(children_of(svc.proc.pid), {}, "children not reaped")
        self.assertTrue(svc.wait_for_log(MODULE_ERROR, 5), svc.log_text())
        self.assertEqual(svc.log_text().count(MODULE_ERROR), 1, svc.log_text())
        self.assertNotIn("Error fetching", svc.stdout())
        self.assert_alive(svc)
        self.assert_healthz(svc)

    def kill_leftovers(self):
        for pid in processes_under(self.bin_dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def test_signal_during_many_inflight_scrapes(self):
        silent = SilentApache()
        self.addCleanup(silent.close)
        svc = self.start_service(silent.url)
        outcomes = []

        def scrape():
            try:
                outcomes.append(self.scrape(svc)[0])
            except OSError as error:
                outcomes.append(type(error).__name__)

        threads = [threading.Thread(target=scrape, daemon=True) for _ in range(20)]
        for thread in threads:
            thread.start()
        # All twenty share one collection, stuck on its fetch.
        self.assertTrue(silent.wait_accepted(1, 30), silent.accepted)
        time.sleep(0.5)  # the last scrapes join it
        start = time.monotonic()
        svc.signal(signal.SIGTERM)
        code = svc.wait(timeout=10)
        took = time.monotonic() - start
        self.assertEqual(code, 0, svc._describe("exit status"))
        self.assertLess(took, 5, "the stop took too long")
        # The clients are released, answered or closed, not left hanging.
        for thread in threads:
            thread.join(10)
            self.assertFalse(thread.is_alive(), outcomes)
        self.assertEqual(len(outcomes), 20)
        self.assert_quiet(svc)


def thread_count(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    """Samples the service's thread and child counts every 10 ms until stopped; keeps the
    largest of each."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.stopping = threading.Event()
        self.max_threads = 0
        self.max_children = 0

    def run(self):
        while not self.stopping.is_set():
            try:
                self.max_threads = max(self.max_threads, thread_count(self.pid))
            except OSError:
                return
            self.max_children = max(self.max_children, len(children_of(self.pid)))
            time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        self.join(10)


class ScrapeFloodTest(RealPageCase):
    """Hostile scrape rates: what a burst of scrapes may cost is bounded, whoever sends it."""

    # Each run of the stand-in appends a line to runs.txt, then takes its time.
    SLOW_APACHECTL = ('echo run >> "$(dirname "$0")/runs.txt"\nsleep {seconds}\n'
                      "echo 'Loaded Modules:'\necho ' status_module (shared)'")


    def runs(self):
        try:
            with open(os.path.join(self.bin_dir, "runs.txt"), encoding="ascii") as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def test_flood_of_scrapes_shares_collections_and_stays_bounded(self):
        clients = 300
        svc = self.start_service(self.page.url, apachectl=self.SLOW_APACHECTL.format(seconds=1))
        self.addCleanup(self.kill_leftovers)
        sampler = Sampler(svc.proc.pid)
        sampler.start()
        try:
            threads, results = self.scrapes_in_background(svc, clients)
            for thread in threads:
                thread.join(60)
        finally:
            sampler.stop()
        self.assertEqual(len(results), clients, "a client was never answered")
        for status, body, _ in results:
            self.assertEqual((status, len(apache_gauges(body))), (200, NINE_GAUGES))
        # Before scrapes shared collections: one thread and one apachectl per client.
        self.assertLessEqual(sampler.max_threads, 40)
        self.assertLessEqual(sampler.max_children, 4)
        self.assertLessEqual(self.runs(), 20)
        self.assertEqual(self.runs(), self.page.requests - self.requests_before)
        # Sequential scrapes each still run their own module check and fetch.
        for _ in range(2):
            runs, requests = self.runs(), self.page.requests
            status, body, _ = self.scrape(svc)
            self.assertEqual((status, len(apache_gauges(body))), (200, NINE_GAUGES))
            self.assertEqual((self.runs(), self.page.requests), (runs + 1, requests + 1))
        self.assert_alive(svc, quiet=False)
        self.assert_healthz(svc)

    def test_clients_that_hang_up_cancel_their_collection(self):
        svc = self.start_service(self.page.url, apachectl=self.SLOW_APACHECTL.format(seconds=30))
        self.addCleanup(self.kill_leftovers)
        request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        # Twenty clients wait long enough for their shared collection to start, then leave.
        socks = []
        for _ in range(20):
            sock = socket.create_connection((svc.host, svc.port), timeout=10)
            sock.sendall(request)
            socks.append(sock)
        deadline = time.monotonic() + 10
        while self.runs() == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.runs(), 1)
        for sock in socks:
            sock.close()
        # A hundred more leave at once.
        for _ in range(100):
            with socket.create_connection((svc.host, svc.port), timeout=10) as sock:
                sock.sendall(request)
        # Every collection lost its last client: its apachectl group is killed, not left to
        # run for its 30 s.
        deadline = time.monotonic() + 5
        while processes_under(self.bin_dir) or children_of(svc.proc.pid):
            if time.monotonic() > deadline:
                self.fail(f"left running: {processes_under(self.bin_dir)}")
            time.sleep(0.05)
        self.assertEqual(self.page.requests, self.requests_before)  # no fetch was made
        self.assert_alive(svc, quiet=False)
        self.assert_healthz(svc)

    def setUp(self):
        self.requests_before = self.page.requests

    def kill_leftovers(self):
        for pid in processes_under(self.bin_dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def mount_permitted():
    """None when a private tmpfs can be mounted here, else the reason it cannot."""
    unshare = shutil.which("unshare")
    if not unshare or not shutil.which("mount"):
        return "unshare or mount is missing"
    probe = tempfile.mkdtemp(prefix="tarnwick-mount-probe-")
    try:
        done = subprocess.run([unshare, "--mount", "--propagation", "private", "--", "mount",
                               "-t", "tmpfs", "-o", "size=256k", "tarnwick-probe", probe],
                              capture_output=True, text=True, timeout=10)
        if done.returncode != 0:
            return f"cannot mount a tmpfs in a private mount namespace: {done.stderr.strip()}"
        return None
    finally:
        os.rmdir(probe)


class PrivateTmpfsService(Service):
    """The service in a mount namespace of its own, whose log folder is a 256 KiB tmpfs.

    The mount goes away with the process. The test reaches the folder through
    /proc/<pid>/root, which resolves paths in the service's own namespace."""

    def command(self):
        self.mount_dir = os.path.join(self.dir, "logs")
        os.mkdir(self.mount_dir)
        return [shutil.which("unshare"), "--mount", "--propagation", "private", "--",
                "/bin/sh", "-c", 'mount -t tmpfs -o size=256k tarnwick-logs "$0" && exec "$@"',
                self.mount_dir] + super().command()

    def seen(self, path):
        """path as this test reaches it inside the service's namespace."""
        return f"/proc/{self.proc.pid}/root{path}"

    def log_text(self):
        try:
            with open(self.seen(self.inner_log_path), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class FullLogFolderTest(ServiceCase):
    def test_lines_lost_to_a_full_file_system_are_reported(self):
        reason = mount_permitted()
        if reason:
            self.skipTest(reason)
        page = StatusPage(REAL_PAGE + b"not a status line\n")
        self.addCleanup(page.close)

        def config(s):
            s.inner_log_path = os.path.join(s.dir, "logs", "exporter.log")
            return default_config(s.inner_log_path, s.port, extra=f"scrape_uri: {page.url}\n")

        svc = self.start_service(page.url, service_class=PrivateTmpfsService, config_text=config)
        failure = (f"Failed to write to log, write {svc.inner_log_path}: "
                   "no space left on device")

        def failures():
            return svc.stderr().count("Failed to write to log, ")

        def scrape_ok():
            status, body, _ = self.scrape(svc)
            self.assertEqual((status, len(apache_gauges(body))), (200, NINE_GAUGES))

        # With space left, each scrape logs exactly one line.
        lines_before = wait_until_steady(lambda: svc.log_text().count("\n"))
        scrape_ok()
        self.assertTrue(svc.wait_for_log(PARSE_WARNING, 5))
        self.assertEqual(svc.log_text().count("\n"), lines_before + 1, svc.log_text())
        self.assertEqual(failures(), 0, svc.stderr())
        stderr_before = len(svc.stderr())

        filler = svc.seen(os.path.join(svc.mount_dir, "filler"))
        with open(filler, "wb", buffering=0) as f:
            with self.assertRaises(OSError) as full:
                while True:
                    f.write(b"\0" * 4096)
        self.assertEqual(full.exception.errno, errno.ENOSPC)

        # The live file may still have room in its last page: log until a line is refused.
        for _ in range(100):
            scrape_ok()
            if svc.wait_for_stderr("Failed to write to log, ", 0.2):
                break
        refused = wait_until_steady(failures)
        self.assertGreaterEqual(refused, 1, svc.stderr())

        size_full = os.path.getsize(svc.seen(svc.inner_log_path))
        lost = 10
        for _ in range(lost):
            scrape_ok()
        self.assert_healthz(svc)
        deadline = time.monotonic() + 5
        while failures() < refused + lost and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)
        # One report per lost line, and nothing but those reports on standard error.
        self.assertEqual(svc.stderr()[stderr_before:], (failure + "\n") * (refused + lost))
        self.assertEqual(os.path.getsize(svc.seen(svc.inner_log_path)), size_full)

        # Space again: the next lines reach the file, with no further reports.
        os.unlink(filler)
        lines_before = svc.log_text().count("\n")
        for _ in range(3):
            scrape_ok()
        deadline = time.monotonic() + 5
        while svc.log_text().count("\n") < lines_before + 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(svc.log_text().count("\n"), lines_before + 3, svc.log_text()[-2000:])
        self.assertTrue(svc.log_text().endswith("]\n"), svc.log_text()[-2000:])
        self.assertEqual(failures(), refused + lost)
        self.assert_alive(svc, quiet=False)


if __name__ == "__main__":
    unittest.main()
