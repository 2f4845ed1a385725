"""Debian's Prometheus server scraping the real binary: as shipped (OpenMetrics first, so the
service answers text 0.0.4) and with native histograms (protobuf first)."""

import gzip
import subprocess
import unittest

from harness import Service, header
from prometheus import JOB, Prometheus

try:
    import apache  # the private Apache fixture, when the collector's tests provide it
except ImportError:
    apache = None

# The request headers of Prometheus 2.42, as shipped and with --enable-feature=native-histograms.
SHIPPED_ACCEPT = ("application/openmetrics-text;version=1.0.0,"
                  "application/openmetrics-text;version=0.0.1;q=0.75,"
                  "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
NATIVE_ACCEPT = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                 "encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
                 "application/openmetrics-text;version=0.0.1;q=0.75,"
                 "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
DELIMITED_TYPE = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                  "encoding=delimited; escaping=underscores")
APACHE_METRICS = [
    "apache_busy_workers", "apache_bytes_per_request", "apache_bytes_per_second",
    "apache_cpu_load", "apache_idle_workers", "apache_requests_per_second",
    "apache_total_accesses", "apache_total_kbytes", "apache_uptime_seconds",
]
# The first scrape comes about 5.5 s after Prometheus starts; allow for a loaded machine.


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def delimited_family_names(body):
    """The name (field 1) of every length-delimited MetricFamily message in the body."""
    names, pos = [], 0
    while pos < len(body):
        length, pos = read_varint(body, pos)
        end = pos + length
        if end > len(body):
            raise AssertionError("message runs past the end of the body")
        field_pos = pos
        while field_pos < end:
            key, field_pos = read_varint(body, field_pos)
            field, wire = key >> 3, key & 7
            if wire == 2:
                size, field_pos = read_varint(body, field_pos)
                if field == 1:
                    names.append(body[field_pos:field_pos + size].decode("utf-8"))
                field_pos += size
            elif wire == 0:
                _, field_pos = read_varint(body, field_pos)
            else:
                raise AssertionError(f"unexpected wire type {wire} in a MetricFamily")
        pos = end
    return names


def up_is_one(result):
    return len(result) == 1 and result[0]["value"][1] == "1"


class PrometheusScrapeTest(unittest.TestCase):
    """Each test runs its own service and its own Prometheus; Apache is shared when present."""

    apache_status_url = None
    apache_path = None

    @classmethod
    def setUpClass(cls):
        cls._apache = None
        if apache is not None:
            cls._apache = apache.start_private_apache()
            cls.apache_status_url = cls._apache.status_url
            cls.apache_path = cls._apache.apachectl_dir

    @classmethod
    def tearDownClass(cls):
        if cls._apache is not None:
            cls._apache.stop()

    def service(self):
        if self.apache_status_url is None:
            return Service()
        return Service(args=["--scrape_uri", self.apache_status_url], path_prefix=self.apache_path)

    def scrape(self, svc, accept, encoding=None):
        headers = {"Accept": accept}
        if encoding:
            headers["Accept-Encoding"] = encoding
        status, response_headers, body = svc.request("GET", "/metrics", headers=headers)
        self.assertEqual(status, 200, body)
        return response_headers, body

    def check_apache_series(self, prometheus):
        if self.apache_status_url is None:
            return
        selector = '{job="%s",__name__=~"apache_.+"}' % JOB
        result = prometheus.wait_for(selector, lambda r: len(r) == len(APACHE_METRICS),
                                     "the nine apache_* series")
        self.assertEqual(sorted(r["metric"]["__name__"] for r in result), APACHE_METRICS)
        accesses = prometheus.query('apache_total_accesses{job="%s"}' % JOB)
        self.assertGreaterEqual(float(accesses[0]["value"][1]), 1.0)

    def test_text_for_prometheus_as_shipped(self):
        with self.service() as svc:
            svc.start()
            response_headers, body = self.scrape(svc, SHIPPED_ACCEPT, "gzip")
            self.assertEqual(header(response_headers, "Content-Type"), TEXT_TYPE)
            self.assertEqual(header(response_headers, "Content-Encoding"), "gzip")
            self.assertIsNone(header(response_headers, "Vary"))
            text = gzip.decompress(body).decode("utf-8")
            if self.apache_status_url is not None:
                names = [line.split(" ")[2] for line in text.splitlines()
                         if line.startswith("# TYPE ")]
                self.assertEqual(names, APACHE_METRICS)

            check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                                   capture_output=True, timeout=60)
            self.assertEqual(check.returncode, 0,
                             check.stderr.decode() + check.stdout.decode() + "\n" + text)

            with Prometheus(f"127.0.0.1:{svc.port}") as prometheus:
                prometheus.wait_for('up{job="%s"}' % JOB, up_is_one, "up == 1")
                self.check_apache_series(prometheus)

    def test_protobuf_for_prometheus_with_native_histograms(self):
        with self.service() as svc:
            svc.start()
            response_headers, body = self.scrape(svc, NATIVE_ACCEPT, "gzip")
            self.assertEqual(header(response_headers, "Content-Type"), DELIMITED_TYPE)
            self.assertEqual(header(response_headers, "Content-Encoding"), "gzip")
            names = delimited_family_names(gzip.decompress(body))
            if self.apache_status_url is not None:
                self.assertEqual(names, APACHE_METRICS)

            with Prometheus(f"127.0.0.1:{svc.port}",
                                  features=["native-histograms"]) as prometheus:
                prometheus.wait_for('up{job="%s"}' % JOB, up_is_one, "up == 1")
                self.check_apache_series(prometheus)


if __name__ == "__main__":
    unittest.main()
