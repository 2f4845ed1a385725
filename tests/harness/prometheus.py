"""Debian's Prometheus server, private to one test: a free loopback port, a temporary folder,
one target scraped every second (and rules evaluated every second, when given)."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from harness import free_port

JOB = "tarnwick"
QUERY_TIMEOUT = 40.0


class QueryError(Exception):
    """An error answer of the query API (a query that does not parse, say)."""


class Prometheus:
    """A context manager: started and ready on enter, stopped and removed on exit."""

    def __init__(self, target, rule_files=(), features=(), job=None, job_extra=""):
        """job: the text of a whole scrape_configs entry (indented as a list item) instead of
        the default job that scrapes target's /metrics. job_extra: further lines of the default
        job, each indented by four spaces (scheme, tls_config, basic_auth ...)."""
        self.dir = tempfile.mkdtemp(prefix="tarnwick-prometheus-")
        self.port = free_port()
        self.proc = None
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "  evaluation_interval: 1s\n"
                    + ("rule_files:\n" + "".join(f"  - {path}\n" for path in rule_files)
                       if rule_files else "")
                    + "scrape_configs:\n"
                    + (job or f"  - job_name: {JOB}\n    metrics_path: /metrics\n"
                       + job_extra
                       + f"    static_configs:\n      - targets: ['{target}']\n"))
        self.args = ["prometheus", f"--config.file={config}",
                     f"--storage.tsdb.path={os.path.join(self.dir, 'data')}",
                     f"--web.listen-address=127.0.0.1:{self.port}"]
        self.args += [f"--enable-feature={feature}" for feature in features]
        self.log_path = os.path.join(self.dir, "prometheus.log")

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
                text = self.log()
                self.__exit__()
                raise AssertionError("Prometheus did not become ready:\n" + text)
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
        """The "data" of an API answer; an error answer raises QueryError with Prometheus's
        message."""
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
        """The result vector of an instant query."""
        return self.api("/api/v1/query", query=expr)["result"]

    def query_range(self, expr, start, end, step):
        return self.api("/api/v1/query_range", query=expr, start=start, end=end,
                        step=step)["result"]

    def wait_for(self, expr, accept, what):
        """Polls the query until accept(result) holds; fails with the targets' state."""
        deadline = time.monotonic() + QUERY_TIMEOUT
        result = None
        while time.monotonic() < deadline:
            result = self.query(expr)
            if accept(result):
                return result
            time.sleep(0.5)
        with urllib.request.urlopen(self.url("/api/v1/targets"), timeout=5) as response:
            targets = response.read().decode("utf-8", "replace")
        raise AssertionError(f"{what}: last result of {expr} was {result}\n"
                             f"targets: {targets}\nlog:\n{self.log()}")


def targets(prometheus):
    """The active targets of the API: scrape URL, health and last error of each."""
    return prometheus.api("/api/v1/targets")["activeTargets"]
