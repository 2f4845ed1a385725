"""Paths of what ships beside the binary, and one scrape of the service in extended mode."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from harness import Service, free_port

SOURCE_DIR = os.environ.get("TARNWICK_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
RULES = os.path.join(SOURCE_DIR, "contrib", "prometheus", "tarnwick-rules.yml")
RULES_TESTS = os.path.join(SOURCE_DIR, "contrib", "prometheus", "tarnwick-rules.test.yml")
DASHBOARD = os.path.join(SOURCE_DIR, "contrib", "grafana", "tarnwick-apache.json")
UNIT_TEMPLATE = os.path.join(SOURCE_DIR, "packaging", "tarnwick.service.in")
EXAMPLE_CONFIG = os.path.join(SOURCE_DIR, "packaging", "tarnwick.yaml")

# Series Prometheus makes itself for every target, which rules and panels may use.
PROMETHEUS_SERIES = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                     "scrape_samples_post_metric_relabeling", "scrape_series_added"}


def extended_service(apache):
    """The service in extended mode, scraping the given private Apache."""
    return Service(args=["--extended_metrics", "--scrape_uri", apache.status_url],
                   path_prefix=apache.apachectl_dir)


class Prometheus:
    """Debian's Prometheus on a free loopback port: scrapes one target every second as job
    "tarnwick" and evaluates the shipped rules every second."""

    def __init__(self, target, rule_files=()):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-prometheus-")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "  evaluation_interval: 1s\n"
                    "rule_files:\n" + "".join(f"  - {path}\n" for path in rule_files) +
                    "scrape_configs:\n  - job_name: tarnwick\n    static_configs:\n"
                    f"      - targets: ['{target}']\n")
        self.args = ["prometheus", f"--config.file={config}",
                     f"--storage.tsdb.path={os.path.join(self.dir, 'data')}",
                     f"--web.listen-address=127.0.0.1:{self.port}"]
        self.log_path = os.path.join(self.dir, "prometheus.log")
        self.proc = None

    def __enter__(self):
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, cwd=self.dir)
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(self.url("/-/ready"), timeout=2) as answer:
                    if answer.status == 200:
                        return self
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise AssertionError("Prometheus did not become ready:\n" + self.log())
            time.sleep(0.2)

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def api(self, path, **params):
        """The "data" of an API answer; an error answer (a query that does not parse, say)
        raises QueryError with Prometheus's message."""
        url = self.url(path) + ("?" + urllib.parse.urlencode(params) if params else "")
        try:
            with urllib.request.urlopen(url, timeout=10) as answer:
                body = json.load(answer)
        except urllib.error.HTTPError as error:
            body = json.load(error)
        if body.get("status") != "success":
            raise QueryError(f"{body.get('errorType')}: {body.get('error')}")
        return body["data"]

    def query(self, expr):
        return self.api("/api/v1/query", query=expr)["result"]

    def query_range(self, expr, start, end, step):
        return self.api("/api/v1/query_range", query=expr, start=start, end=end,
                        step=step)["result"]


class QueryError(Exception):
    pass
