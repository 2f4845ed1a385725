"""The service against a real, private Apache httpd: the nine gauges, a missing mod_status, and
Apache gone."""

import math
import re
import unittest

import apache
from harness import Service

# Metric name → (the key Apache writes, help text), in the order the exposition lists them.
GAUGES = {
    "apache_busy_workers": ("BusyWorkers", "Number of busy workers"),
    "apache_bytes_per_request": ("BytesPerReq", "Average number of bytes per request"),
    "apache_bytes_per_second": ("BytesPerSec", "Number of bytes transferred per second"),
    "apache_cpu_load": ("CPULoad", "Current CPU load of Apache"),
    "apache_idle_workers": ("IdleWorkers", "Number of idle workers"),
    "apache_requests_per_second": ("ReqPerSec", "Number of requests per second"),
    "apache_total_accesses": ("Total Accesses", "Total number of requests served by Apache"),
    "apache_total_kbytes": ("Total kBytes", "Total kilobytes transferred by Apache"),
    "apache_uptime_seconds": ("Uptime", "Uptime of the Apache server in seconds"),
}


def parse_exposition(text):
    """{name: value} of the sample lines; also checks each family's HELP and TYPE lines."""
    samples = {}
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        help_line, type_line, sample_line = lines[i:i + 3]
        name = sample_line.split(" ")[0]
        help_text = GAUGES[name][1] if name in GAUGES else None
        if help_text is not None:
            assert help_line == f"# HELP {name} {help_text}", help_line
            assert type_line == f"# TYPE {name} gauge", type_line
        value = sample_line.split(" ")[1]
        samples[name] = float(value.replace("+Inf", "inf").replace("-Inf", "-inf"))
        i += 3
    return samples


class ApacheEndToEndTest(unittest.TestCase):
    def scrape(self, svc):
        status, _, body = svc.request("GET", "/metrics", headers={"Accept": "text/plain"},
                                      timeout=30)
        self.assertEqual(status, 200, body)
        return body.decode("utf-8")

    def test_nine_gauges_show_the_status_page(self):
        with apache.Apache() as httpd:
            httpd.warm_up()
            with Service(args=["--scrape_uri", httpd.status_url],
                         path_prefix=httpd.bin_dir) as svc:
                svc.start()
                body = self.scrape(svc)
                page = httpd.status_values()  # right after the scrape
                log, out = svc.log_text(), svc.stdout()
            samples = parse_exposition(body)
            self.assertEqual(list(samples), sorted(GAUGES), body)
            for name, (key, _) in GAUGES.items():
                got, shown = samples[name], float(page[key])
                if name in ("apache_total_accesses", "apache_total_kbytes"):
                    # Counters: the service's fetch and ours came in between.
                    self.assertLessEqual(got, shown, name)
                    self.assertGreaterEqual(got, shown - 3, name)
                elif name == "apache_uptime_seconds":
                    self.assertLessEqual(abs(got - shown), 2, name)
                elif name == "apache_busy_workers":
                    self.assertGreaterEqual(got, 1, name)  # the status request itself
                    self.assertLessEqual(got, 3, name)
                elif name == "apache_idle_workers":
                    self.assertLessEqual(abs(got - shown), 25, name)
                else:
                    # Rates and averages move with every request and second.
                    self.assertTrue(math.isfinite(got) and got > 0, name)
                    self.assertLessEqual(abs(got - shown), 0.5 * shown, (name, got, shown))
            # The page's text lines (host name, ServerVersion, Scoreboard ...) are Apache's own:
            # a healthy Apache logs no error.
            self.assertNotIn("Failed to parse", log)
            self.assertNotIn("[ERROR]", log)
            self.assertNotIn("Error fetching Apache status", out)

    def test_scrape_address_from_the_config_file(self):
        with apache.Apache() as httpd:
            httpd.warm_up()
            config = ("log:\n  level: debug\n  log_path: @LOG_PATH@\n"
                      "address: 127.0.0.1\nport: @PORT@\n"
                      f"scrape_uri: {httpd.status_url}\n")
            with Service(config_text=config, path_prefix=httpd.bin_dir) as svc:
                svc.start()
                samples = parse_exposition(self.scrape(svc))
            self.assertEqual(list(samples), sorted(GAUGES))

    def test_without_mod_status(self):
        with apache.Apache(status_module=False) as httpd:
            self.assertNotIn("status_module", httpd.modules())
            with Service(args=["--scrape_uri", httpd.status_url],
                         path_prefix=httpd.bin_dir) as svc:
                svc.start()
                body = self.scrape(svc)
                self.assertNotIn("apache_", body)
                self.assertTrue(svc.wait_for_log("Apache status module is not enabled"),
                                svc.log_text())
                self.assertRegex(svc.log_text(),
                                 r"\[WARNING\].*Apache status module is not enabled")
                self.assertNotIn("Error fetching Apache status", svc.stdout())

    def test_apache_stopped(self):
        with apache.Apache() as httpd:
            url, port = httpd.status_url, httpd.port
            httpd.stop()
            with Service(args=["--scrape_uri", url], path_prefix=httpd.bin_dir) as svc:
                svc.start()
                body = self.scrape(svc)
                self.assertNotIn("apache_", body)
                line = (f"Error fetching Apache status: failed to fetch data from {url}: "
                        f"Failed to connect to 127.0.0.1 port {port} after ")
                self.assertTrue(svc.wait_for_stdout(line), svc.stdout())
                error_line = [l for l in svc.stdout().splitlines() if l.startswith(line)]
                self.assertEqual(len(error_line), 1, svc.stdout())
                self.assertRegex(error_line[0], r" after \d+ ms: Couldn't connect to server$")


if __name__ == "__main__":
    unittest.main()
