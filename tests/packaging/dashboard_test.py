"""The Grafana dashboard against Debian's Prometheus: every panel's query, with the
dashboard's variables filled in as Grafana fills them, parses and returns data while
Prometheus scrapes the service (extended metrics on) in front of a real private Apache. The
shipped rules are loaded in the same Prometheus: each evaluates without error and every
recording rule yields series.

With TARNWICK_PICTURE=<png> (make picture) the run lasts a few minutes under a changing
load, and the main panels are drawn from the same queries into that file."""

import json
import os
import re
import threading
import time
import unittest

import apache
import yaml

import shipped

# Grafana's $__rate_interval is at least four scrape intervals; Prometheus here scrapes
# every second.
RATE_INTERVAL = "15s"
READY_TIMEOUT = 60.0


def dashboard():
    with open(shipped.DASHBOARD, encoding="utf-8") as f:
        return json.load(f)


def panel_queries(board):
    """(panel title, expression) for every target of every panel, rows included."""
    queries = []
    for panel in board["panels"]:
        for inner in [panel] + panel.get("panels", []):
            for target in inner.get("targets", []):
                queries.append((inner["title"], target["expr"]))
    return queries


def substitute(expr, instance):
    """The expression as Grafana sends it for one selected instance: a regex-escaped value
    inside a PromQL string, whose backslashes are doubled."""
    expr = expr.replace("$__rate_interval", RATE_INTERVAL).replace("$__interval", "1s")
    value = re.escape(instance).replace("\\", "\\\\")
    return re.sub(r"\$\{?instance\}?", lambda _: value, expr)


class Traffic(threading.Thread):
    """Requests to Apache until stopped; the load follows a slow wave for the picture."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.stopping = threading.Event()

    def run(self):
        started = time.monotonic()
        while not self.stopping.is_set():
            phase = (time.monotonic() - started) % 60
            burst = 5 + int(25 * (1 - abs(phase - 30) / 30))
            try:
                self.server.traffic(burst)
                self.server.traffic(1, "/missing")
            except OSError:
                pass
            self.stopping.wait(0.1)

    def stop(self):
        self.stopping.set()
        self.join(10)


class DashboardTest(unittest.TestCase):
    def test_dashboard_shape_grafana_needs(self):
        board = dashboard()
        self.assertGreaterEqual(board["schemaVersion"], 36)
        variables = {v["name"]: v for v in board["templating"]["list"]}
        self.assertEqual(variables["datasource"]["type"], "datasource")
        self.assertEqual(variables["datasource"]["query"], "prometheus")
        self.assertEqual(variables["instance"]["datasource"]["uid"], "${datasource}")
        for panel in board["panels"]:
            self.assertEqual(panel["datasource"]["uid"], "${datasource}", panel["title"])
        ids = [panel["id"] for panel in board["panels"]]
        self.assertEqual(len(ids), len(set(ids)), "panel ids repeat")

    def test_every_panel_query_returns_data_from_a_live_scrape(self):
        board = dashboard()
        server = apache.start_private_apache()
        traffic = Traffic(server)
        traffic.start()
        try:
            with shipped.extended_service(server) as svc:
                svc.start()
                instance = f"127.0.0.1:{svc.port}"
                with shipped.Prometheus(instance, [shipped.RULES]) as prom:
                    self.wait_for_rates(prom, instance)
                    self.check_panels(board, prom, instance)
                    self.check_rules(prom)
                    picture = os.environ.get("TARNWICK_PICTURE")
                    if picture:
                        import picture as drawing   # needs python3-matplotlib
                        drawing.draw(board, prom, instance, picture, substitute)
        finally:
            traffic.stop()
            server.stop()

    def wait_for_rates(self, prom, instance):
        probe = substitute('rate(apache_accesses_total{instance=~"$instance"}[$__rate_interval])',
                           instance)
        deadline = time.monotonic() + READY_TIMEOUT
        while not prom.query(probe):
            if time.monotonic() > deadline:
                targets = prom.api("/api/v1/targets")
                self.fail(f"no rate after {READY_TIMEOUT}s; targets: {targets}\n{prom.log()}")
            time.sleep(0.5)

    def check_panels(self, board, prom, instance):
        queries = panel_queries(board)
        self.assertGreater(len(queries), 0)
        failures = []
        for title, expr in queries:
            query = substitute(expr, instance)
            try:
                if not prom.query(query):
                    failures.append(f"{title}: no data for {query}")
            except shipped.QueryError as error:
                failures.append(f"{title}: {query}: {error}")
        self.assertEqual(failures, [])

    def check_rules(self, prom):
        # Rules are evaluated every second; give each group a round after the rates exist.
        deadline = time.monotonic() + 10
        while True:
            rules = [rule for group in prom.api("/api/v1/rules")["groups"]
                     for rule in group["rules"]]
            bad = [f"{r['name']}: {r.get('health')} {r.get('lastError', '')}" for r in rules
                   if r.get("health") != "ok"]
            empty = [r["name"] for r in rules
                     if r["type"] == "recording" and not prom.query(r["name"])]
            if (not bad and not empty) or time.monotonic() > deadline:
                break
            time.sleep(1)
        with open(shipped.RULES, encoding="utf-8") as f:
            shipped_rules = sum(len(group["rules"]) for group in yaml.safe_load(f)["groups"])
        self.assertEqual(len(rules), shipped_rules)
        self.assertEqual(bad, [])
        self.assertEqual(empty, [], "recording rules without series")


if __name__ == "__main__":
    unittest.main()
