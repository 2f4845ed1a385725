"""The extended metrics against Debian's Apache in every shape of status page: event MPM with
ExtendedStatus On (with mod_ssl and a proxy balancer) and Off, prefork and worker; Prometheus
scraping them; Apache stopped."""

import re
import subprocess
import unittest

import apache
from harness import Service, free_port
from prometheus import JOB, Prometheus

SCOREBOARD_STATES = {"_": "waiting", "S": "starting", "R": "reading", "W": "sending",
                     "K": "keepalive", "D": "dns", "C": "closing", "L": "logging",
                     "G": "graceful_stop", "I": "idle_cleanup", ".": "open_slot"}
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')

# Families every page with mod_status gives, and those of each page setting.
ALWAYS = {"apache_up", "apache_info", "apache_generation", "apache_workers", "apache_scoreboard",
          "apache_busy_workers", "apache_idle_workers", "tarnwick_build_info",
          "tarnwick_collect_duration_seconds", "process_cpu_seconds_total",
          "process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
          "process_max_fds", "process_start_time_seconds"}
EXTENDED_STATUS = {"apache_accesses_total", "apache_sent_bytes_total",
                   "apache_duration_seconds_total", "apache_cpu_seconds_total",
                   "apache_total_accesses", "apache_total_kbytes", "apache_uptime_seconds"}
EVENT = {"apache_connections", "apache_processes"}
BALANCER = {"apache_proxy_balancer_worker_up", "apache_proxy_balancer_worker_elected_total",
            "apache_proxy_balancer_worker_busy", "apache_proxy_balancer_worker_sent_bytes_total",
            "apache_proxy_balancer_worker_received_bytes_total"}
# Lines that come and go with the moment (CPU load once CPU time shows, rates after a second).
MAY_APPEAR = {"apache_cpu_load", "apache_requests_per_second", "apache_bytes_per_second",
              "apache_bytes_per_request"}


def parse_exposition(text):
    """{(name, ((label, value), ...)): value}; fails on a repeated series."""
    series = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, line
        labels = tuple(sorted(LABEL.findall(match.group(2) or "")))
        key = (match.group(1), labels)
        assert key not in series, line
        series[key] = float(match.group(3).replace("+Inf", "inf"))
    return series


def value(series, name, **labels):
    return series[(name, tuple(sorted(labels.items())))]


def scoreboard_of(page_text):
    for line in page_text.splitlines():
        if line.startswith("Scoreboard: "):
            return line[len("Scoreboard: "):]
    raise AssertionError("no Scoreboard line:\n" + page_text)


class ExtendedMetricsEndToEndTest(unittest.TestCase):
    """Four private Apaches for the whole class: a backend (event, ExtendedStatus Off), a front
    (event, ExtendedStatus On, mod_ssl, a balancer over the backend and a closed port), prefork
    and worker."""

    @classmethod
    def setUpClass(cls):
        cls.instances = []
        try:
            cls.backend = cls.started(apache.Apache(extended_status=False))
            cls.closed_port = free_port()
            cls.members = [f"http://127.0.0.1:{cls.backend.port}",
                           f"http://127.0.0.1:{cls.closed_port}"]
            cls.front = cls.started(apache.Apache(
                modules=["proxy", "proxy_http", "proxy_balancer", "slotmem_shm",
                         "lbmethod_byrequests", "socache_shmcb", "ssl"],
                extra=["ProxyStatus On", "<Proxy balancer://app>",
                       *(f"    BalancerMember {member}" for member in cls.members),
                       "</Proxy>", "ProxyPass /app balancer://app",
                       "SSLSessionCache shmcb:@ROOT@/run/ssl_scache(512000)"]))
            cls.prefork = cls.started(apache.Apache(mpm="prefork"))
            cls.worker = cls.started(apache.Apache(mpm="worker"))
            # Requests through the balancer: the closed member fails once and shows an error.
            for _ in range(20):
                cls.front.get("/app/")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def started(cls, instance):
        cls.instances.append(instance)
        return instance.start()

    @classmethod
    def tearDownClass(cls):
        for instance in cls.instances:
            instance.close()

    def service(self, httpd):
        return Service(args=["--scrape_uri", httpd.status_url, "--extended_metrics"],
                       path_prefix=httpd.bin_dir)

    def scrape(self, svc):
        status, _, body = svc.request("GET", "/metrics", headers={"Accept": "text/plain"},
                                      timeout=30)
        self.assertEqual(status, 200, body)
        return body.decode("utf-8")

    def promtool_clean(self, text):
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stderr.decode() + "\n" + text)

    def check_page(self, httpd, families):
        """Scrapes the service between two fetches of the page and compares."""
        with self.service(httpd) as svc:
            svc.start()
            before = apache.parse_status(httpd.status_text())
            text = self.scrape(svc)
            after_text = httpd.status_text()
            log = svc.log_text()
        after = apache.parse_status(after_text)
        self.promtool_clean(text)
        self.assertNotIn("Failed to parse", log)
        series = parse_exposition(text)
        names = {name for name, _ in series}
        self.assertEqual(names - MAY_APPEAR, families, text)
        self.assertEqual(value(series, "apache_up"), 1)
        self.assertEqual(value(series, "apache_info", version=after["ServerVersion"],
                               mpm=after["ServerMPM"]), 1)
        self.assertEqual(value(series, "apache_generation", type="config"),
                         float(after["ParentServerConfigGeneration"]))
        self.assertEqual(value(series, "apache_generation", type="mpm"),
                         float(after["ParentServerMPMGeneration"]))
        # Counters lie between the page before and the page after.
        counters = [("apache_accesses_total", {}, "Total Accesses", 1),
                    ("apache_sent_bytes_total", {}, "Total kBytes", 1024),
                    ("apache_duration_seconds_total", {}, "Total Duration", 0.001),
                    ("apache_cpu_seconds_total", {"mode": "user"}, "CPUUser", 1),
                    ("apache_cpu_seconds_total", {"mode": "system"}, "CPUSystem", 1),
                    ("apache_cpu_seconds_total", {"mode": "children_user"}, "CPUChildrenUser", 1),
                    ("apache_cpu_seconds_total", {"mode": "children_system"},
                     "CPUChildrenSystem", 1)]
        for name, labels, key, scale in counters:
            if "apache_accesses_total" not in families:
                break
            got = value(series, name, **labels)
            self.assertLessEqual(float(before[key]) * scale, got + 1e-9, (name, labels))
            self.assertLessEqual(got, float(after[key]) * scale + 1e-9, (name, labels))
        # Every state is there and the counts add up to the slots of the page.
        scoreboard = scoreboard_of(after_text)
        counts = {state: value(series, "apache_scoreboard", state=state)
                  for state in SCOREBOARD_STATES.values()}
        self.assertEqual(sum(counts.values()), len(scoreboard), text)
        self.assertGreaterEqual(counts["sending"], 1)  # the service's own request
        self.assertEqual(counts["open_slot"], scoreboard.count("."))
        busy = value(series, "apache_workers", state="busy")
        self.assertGreaterEqual(busy, 1)
        self.assertLessEqual(busy + value(series, "apache_workers", state="idle"),
                             len(scoreboard))
        if "apache_processes" in families:
            self.assertEqual(value(series, "apache_processes", state="all"),
                             float(after["Processes"]))
            self.assertEqual(value(series, "apache_processes", state="stopping"),
                             float(after["Stopping"]))
            for state in ("total", "writing", "keepalive", "closing"):
                self.assertGreaterEqual(value(series, "apache_connections", state=state), 0)
        return series, after

    def test_event_extended_with_mod_ssl_and_a_balancer(self):
        series, page = self.check_page(self.front, ALWAYS | EXTENDED_STATUS | EVENT | BALANCER)
        self.assertIn("OpenSSL", page["ServerVersion"])  # mod_ssl is loaded
        good, closed = self.members
        self.assertEqual(page[f"ProxyBalancer[0]Name"], "balancer://app")
        for index, member in enumerate(self.members):
            prefix = f"ProxyBalancer[0]Worker[{index}]"
            self.assertEqual(page[prefix + "Name"], member)
            labels = {"balancer": "balancer://app", "worker": member}
            self.assertEqual(value(series, "apache_proxy_balancer_worker_up", **labels),
                             1 if "Ok" in page[prefix + "Status"].split() else 0)
            self.assertEqual(value(series, "apache_proxy_balancer_worker_elected_total",
                                   **labels), float(page[prefix + "Elected"]))
            for name, key in (("sent", "Sent"), ("received", "Rcvd")):
                shown = page[prefix + key]
                self.assertTrue(shown.endswith("K"), shown)
                self.assertEqual(value(series, f"apache_proxy_balancer_worker_{name}_bytes_total",
                                       **labels), float(shown[:-1]) * 1024)
        self.assertEqual(value(series, "apache_proxy_balancer_worker_up", balancer="balancer://app",
                               worker=good), 1)
        self.assertEqual(value(series, "apache_proxy_balancer_worker_up", balancer="balancer://app",
                               worker=closed), 0)

    def test_event_without_extended_status(self):
        self.check_page(self.backend, ALWAYS | EVENT)

    def test_prefork(self):
        self.check_page(self.prefork, ALWAYS | EXTENDED_STATUS)

    def test_worker_then_apache_stopped(self):
        self.check_page(self.worker, ALWAYS | EXTENDED_STATUS)
        with self.service(self.worker) as svc:
            svc.start()
            self.worker.stop()
            text = self.scrape(svc)
            self.assertTrue(svc.wait_for_stdout("Error fetching Apache status: "))
        self.promtool_clean(text)
        series = parse_exposition(text)
        self.assertEqual(value(series, "apache_up"), 0)
        self.assertEqual({name for name, _ in series if name.startswith("apache_")}, {"apache_up"})
        self.assertIn(("tarnwick_collect_duration_seconds", (("step", "fetch"),)), series)

    def test_prometheus_queries(self):
        with self.service(self.front) as svc:
            svc.start()
            with Prometheus(f"127.0.0.1:{svc.port}") as prometheus:
                prometheus.wait_for('apache_up{job="%s"}' % JOB,
                                    lambda r: len(r) == 1 and r[0]["value"][1] == "1",
                                    "apache_up == 1")
                # Each scrape's own status request is an access: the rate is above zero once
                # two scrapes are in.
                rate = prometheus.wait_for(
                    'rate(apache_accesses_total{job="%s"}[1m])' % JOB,
                    lambda r: len(r) == 1 and float(r[0]["value"][1]) > 0,
                    "a rate of accesses")
                self.assertGreater(float(rate[0]["value"][1]), 0)
                states = prometheus.wait_for('apache_scoreboard{job="%s"}' % JOB,
                                             lambda r: len(r) == len(SCOREBOARD_STATES),
                                             "every scoreboard state")
                self.assertEqual(sorted(r["metric"]["state"] for r in states),
                                 sorted(SCOREBOARD_STATES.values()))
                total = sum(float(r["value"][1]) for r in states)
                self.assertEqual(total, len(scoreboard_of(self.front.status_text())))


if __name__ == "__main__":
    unittest.main()
