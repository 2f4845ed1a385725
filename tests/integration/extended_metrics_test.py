"""The extended metrics switch: the config file's `extended_metrics`, replaced by
--extended_metrics / --no-extended_metrics only when given; with it off the answer is exactly the
nine gauges of before, with it on the whole page, and a failed collection still answers 200."""

import http.server
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Service, StatusServer, default_config, write_apachectl

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")
with open(os.path.join(TESTDATA, "apache-2.4-event-balancer-ssl.txt"), "rb") as _f:
    BALANCER_PAGE = _f.read()


class PageServer(StatusServer):
    """Answers every GET with .body and .status."""

    def __init__(self):
        self.body = BALANCER_PAGE
        self.status = 200
        super().__init__(PageHandler)


class PageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(self.server.status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(self.server.body)))
        self.end_headers()
        self.wfile.write(self.server.body)


class ExtendedMetricsSwitchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = PageServer()
        cls.bin_dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        write_apachectl(cls.bin_dir, "echo ' status_module (shared)'")

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        shutil.rmtree(cls.bin_dir, ignore_errors=True)

    def setUp(self):
        self.page.body, self.page.status = BALANCER_PAGE, 200

    def scrape_with(self, file_value, args):
        """(status, body, log) of one scrape; file_value None leaves the key out of the file."""
        extra = f"scrape_uri: {self.page.url}\n"
        if file_value is not None:
            extra += f"extended_metrics: {'true' if file_value else 'false'}\n"
        with Service(args=args, path_prefix=self.bin_dir,
                     config_text=lambda s: default_config(s.log_path, s.port, extra=extra)) as svc:
            svc.start()
            status, _, body = svc.request("GET", "/metrics", headers={"Accept": "text/plain"})
            return status, body.decode("utf-8"), svc.log_text()

    def test_the_option_replaces_the_file_only_when_given(self):
        _, plain, plain_log = self.scrape_with(None, [])
        self.assertEqual(plain.count("# TYPE "), 9, plain)
        self.assertNotIn("Failed to parse", plain_log)
        cases = [
            (None, [], False),
            (False, [], False),
            (True, [], True),
            (True, ["--no-extended_metrics"], False),
            (False, ["--extended_metrics"], True),
            (None, ["--extended_metrics"], True),
        ]
        for file_value, args, on in cases:
            with self.subTest(file=file_value, args=args):
                status, body, log = self.scrape_with(file_value, args)
                self.assertEqual(status, 200)
                self.assertNotIn("Failed to parse", log)
                if on:
                    self.assertIn("\napache_up 1\n", body)
                    self.assertIn('apache_proxy_balancer_worker_up{balancer="balancer://app",'
                                  'worker="http://127.0.0.1:50961"} 0\n', body)
                    check = subprocess.run(["promtool", "check", "metrics"],
                                           input=body.encode(), capture_output=True, timeout=60)
                    self.assertEqual(check.returncode, 0, check.stderr.decode() + body)
                else:
                    # Off: byte for byte the nine gauges of a run that never heard of the switch.
                    self.assertEqual(body, plain)

    def test_failed_fetch_gives_up_zero_and_status_200(self):
        self.page.status, self.page.body = 404, b"not here\n"
        with Service(args=["--scrape_uri", self.page.url, "--extended_metrics"],
                     path_prefix=self.bin_dir) as svc:
            svc.start()
            status, _, body = svc.request("GET", "/metrics", headers={"Accept": "text/plain"})
            self.assertTrue(svc.wait_for_stdout("Error fetching Apache status: unexpected "
                                                "status code: 404"))
        text = body.decode("utf-8")
        self.assertEqual(status, 200)
        self.assertIn("\napache_up 0\n", text)
        apache = {line.split(" ")[0].split("{")[0] for line in text.splitlines()
                  if line.startswith("apache_")}
        self.assertEqual(apache, {"apache_up"})
        self.assertIn('tarnwick_collect_duration_seconds{step="fetch"} ', text)
        self.assertIn("\nprocess_open_fds ", text)


if __name__ == "__main__":
    unittest.main()
