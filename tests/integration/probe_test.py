"""/probe: without a probe block it is an unknown path; with one, bad requests get 400, targets
outside the allow-list 403 without a connection, a live target apache_up 1 with only its own
families, a dead, hanging or redirecting one apache_up 0 without delaying other probes, and many
probes of a few slow targets share their collections."""

import concurrent.futures
import http.server
import os
import shutil
import socket
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import Service, StatusServer, default_config, free_port, write_apachectl

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")
with open(os.path.join(TESTDATA, "apache-2.4-event-extended.txt"), "rb") as _f:
    PAGE = _f.read()


class PageServer(StatusServer):
    """Answers every GET with the status page after .delay seconds, or with a redirect to
    .redirect; counts the requests it saw."""

    def __init__(self, delay=0.0, redirect=None, in_flight=None):
        self.delay = delay
        self.redirect = redirect
        self.requests = 0
        self.lock = threading.Lock()
        self.in_flight = in_flight
        super().__init__(PageHandler)


class InFlight:
    """Requests being answered at once across several servers, and the most seen."""

    def __init__(self):
        self.lock = threading.Lock()
        self.now = 0
        self.peak = 0

    def enter(self):
        with self.lock:
            self.now += 1
            self.peak = max(self.peak, self.now)

    def leave(self):
        with self.lock:
            self.now -= 1


class PageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            self.server.requests += 1
        if self.server.in_flight:
            self.server.in_flight.enter()
        if self.server.delay:
            time.sleep(self.server.delay)
        if self.server.in_flight:
            self.server.in_flight.leave()
        if self.server.redirect:
            self.send_response(302)
            self.send_header("Location", self.server.redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


def probe_config(allowed, modules="    default: {}\n"):
    def make(svc):
        patterns = "".join(f'    - "{p}"\n' for p in allowed)
        return default_config(svc.log_path, svc.port) + (
            "probe:\n  modules:\n" + modules + "  allowed_targets:\n" + patterns)
    return make


def families(body):
    """Family names in the order of their TYPE lines."""
    return [line.split()[2] for line in body.decode().splitlines() if line.startswith("# TYPE ")]


def sample(body, name):
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def q(target, module=None):
    query = {"target": target}
    if module:
        query["module"] = module
    return "/probe?" + urllib.parse.urlencode(query)


class ProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A module check would fail: probes must not run one unless a module asks.
        cls.bin_dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        write_apachectl(cls.bin_dir, "exit 1")
        cls.page = PageServer()

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        shutil.rmtree(cls.bin_dir, ignore_errors=True)

    def service(self, config_text=None, args=()):
        return Service(args=list(args), config_text=config_text, path_prefix=self.bin_dir)

    def test_without_a_probe_block_the_path_is_unknown(self):
        with self.service() as svc:
            svc.start()
            status, _, body = svc.request("GET", q(f"127.0.0.1:{self.page.port}"))
            self.assertEqual((status, body), (404, b"404 page not found\n"))

    def test_bad_requests_and_refused_targets(self):
        other = free_port()
        with self.service(probe_config([f"127.0.0.1:{other}", "[::1]:80"])) as svc:
            svc.start()
            before = self.page.requests
            cases = [
                ("/probe", 400, "the \"target\" parameter is missing"),
                ("/probe?target=a:1&target=b:2", 400, "given more than once"),
                (q(f"127.0.0.1:{other}", "nope"), 400, "unknown module \"nope\""),
                (q("ftp://127.0.0.1/"), 400, "unsupported scheme \"ftp\""),
                (q("127.0.0.1:99999"), 400, "the port must be a number from 1 to 65535"),
                (q("http://u:secret@127.0.0.1/"), 400, "user information"),
                (q(f"127.0.0.1:{self.page.port}"), 403,
                 f"target 127.0.0.1:{self.page.port} is not in probe.allowed_targets"),
                (q("127.1:80"), 400, "four decimal numbers"),
            ]
            for path, want_status, want_text in cases:
                with self.subTest(path=path):
                    status, _, body = svc.request("GET", path)
                    self.assertEqual(status, want_status)
                    text = body.decode()
                    self.assertIn(want_text, text)
                    self.assertEqual(text.count("\n"), 1, text)
                    self.assertNotIn("secret", text)
            # A refused target costs nothing: no connection reached it.
            self.assertEqual(self.page.requests, before)

    def test_a_live_target_answers_with_its_own_families_only(self):
        with self.service(probe_config(["127.0.0.1:*"])) as svc:
            svc.start()
            status, _, body = svc.request("GET", q(f"127.0.0.1:{self.page.port}"))
            self.assertEqual(status, 200, body)
            names = families(body)
            self.assertEqual(names[0], "apache_up")
            self.assertEqual(sample(body, "apache_up"), 1)
            self.assertIn("apache_scoreboard", names)
            self.assertIn("tarnwick_probe_duration_seconds", names)
            self.assertEqual([n for n in names if n.startswith("tarnwick_")],
                             ["tarnwick_probe_duration_seconds"])
            self.assertFalse([n for n in names if n.startswith("process_")], names)
            # A full address works the same way.
            status, _, body = svc.request("GET", q(self.page.url))
            self.assertEqual((status, sample(body, "apache_up")), (200, 1))

    def test_dead_hanging_and_redirecting_targets_give_up_zero_without_delaying_others(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)  # accepts, never answers
        self.addCleanup(listener.close)
        hang_port = listener.getsockname()[1]
        dead_port = free_port()
        outside = PageServer(redirect=f"http://127.0.0.2:{self.page.port}/server-status?auto")
        self.addCleanup(outside.close)
        with self.service(probe_config([f"127.0.0.1:{hang_port}", f"127.0.0.1:{dead_port}",
                                        f"127.0.0.1:{self.page.port}",
                                        f"127.0.0.1:{outside.port}"])) as svc:
            svc.start()
            results = {}

            def hanging():
                start = time.monotonic()
                results["hang"] = svc.request(
                    "GET", q(f"127.0.0.1:{hang_port}"),
                    headers={"X-Prometheus-Scrape-Timeout-Seconds": "2"}, timeout=20)
                results["hang_seconds"] = time.monotonic() - start

            thread = threading.Thread(target=hanging)
            thread.start()
            time.sleep(0.3)
            start = time.monotonic()
            status, _, body = svc.request("GET", q(f"127.0.0.1:{self.page.port}"))
            self.assertEqual((status, sample(body, "apache_up")), (200, 1))
            status, _, _ = svc.request("GET", "/healthz")
            self.assertEqual(status, 200)
            status, _, body = svc.request("GET", "/metrics")
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - start, 1.0)
            thread.join(20)
            status, _, body = results["hang"]
            self.assertEqual((status, sample(body, "apache_up")), (200, 0))
            # The header's 2 s less half a second bounds the fetch.
            self.assertGreater(results["hang_seconds"], 1.3)
            self.assertLess(results["hang_seconds"], 3.0)

            status, _, body = svc.request("GET", q(f"127.0.0.1:{dead_port}"))
            self.assertEqual((status, sample(body, "apache_up")), (200, 0))

            status, _, body = svc.request("GET", q(f"127.0.0.1:{outside.port}"))
            self.assertEqual((status, sample(body, "apache_up")), (200, 0))
            self.assertTrue(svc.wait_for_stdout("not in probe.allowed_targets", 5),
                            svc.stdout())

    def test_a_module_with_the_check_on_runs_apachectl(self):
        modules = "    default: {}\n    checked:\n      module_check: true\n"
        with self.service(probe_config(["127.0.0.1:*"], modules)) as svc:
            svc.start()
            target = f"127.0.0.1:{self.page.port}"
            status, _, body = svc.request("GET", q(target))
            self.assertEqual((status, sample(body, "apache_up")), (200, 1))
            # The stand-in apachectl fails, so the checked module never fetches.
            before = self.page.requests
            status, _, body = svc.request("GET", q(target, "checked"))
            self.assertEqual((status, sample(body, "apache_up")), (200, 0))
            self.assertEqual(self.page.requests, before)

    def test_the_rate_limiter_guards_probes(self):
        with self.service(probe_config(["127.0.0.1:*"]),
                          args=["--use_ratelimit", "--rate_limit_size=1",
                                "--rate_limit_interval=1m"]) as svc:
            svc.start()
            target = q(f"127.0.0.1:{self.page.port}")
            self.assertEqual(svc.request("GET", target)[0], 200)
            self.assertEqual(svc.request("GET", target)[0], 429)

    def test_a_misconfigured_module_stops_set_up(self):
        modules = "    tls:\n      tls:\n        ca_file: /nonexistent/ca.pem\n"
        with self.service(probe_config(["127.0.0.1:*"], modules)) as svc:
            svc.launch()
            self.assertEqual(svc.wait(), 1)
            self.assertIn("probe.modules.tls", svc.log_text() + svc.stdout() + svc.stderr())

    def test_many_probes_of_a_few_slow_targets_share_collections(self):
        """100 probes at once, 10 targets answering in 50 ms: each answers apache_up 1, the
        targets are fetched side by side (not one behind another) and probes of one target
        share fetches. The time is printed, not judged: a loaded or sanitized run is slow."""
        in_flight = InFlight()
        servers = [PageServer(delay=0.05, in_flight=in_flight) for _ in range(10)]
        for server in servers:
            self.addCleanup(server.close)
        with self.service(probe_config(["127.0.0.1:*"])) as svc:
            svc.start()

            def one(i):
                return svc.request("GET", q(f"127.0.0.1:{servers[i % 10].port}"), timeout=20)

            start = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
                answers = list(pool.map(one, range(100)))
            took = time.monotonic() - start
            print(f"100 probes of 10 targets answering in 50 ms: {took:.3f} s", flush=True)
            for status, _, body in answers:
                self.assertEqual((status, sample(body, "apache_up")), (200, 1))
            self.assertGreater(in_flight.peak, 1)
            self.assertLess(sum(server.requests for server in servers), 100)


if __name__ == "__main__":
    unittest.main()
