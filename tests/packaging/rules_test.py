"""The alert and recording rules: promtool's checks and unit tests, and every metric they
read is one the service exposes with extended metrics on."""

import subprocess
import unittest

import apache
import yaml

import promql
import shipped


class RulesTest(unittest.TestCase):
    def promtool(self, *args, cwd=None):
        run = subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=60,
                             cwd=cwd)
        self.assertEqual(run.returncode, 0, f"promtool {' '.join(args)}:\n{run.stdout}{run.stderr}")
        return run.stdout

    def test_promtool_checks_the_file_and_its_unit_tests_pass(self):
        self.assertIn("SUCCESS", self.promtool("check", "rules", shipped.RULES))
        self.assertIn("SUCCESS", self.promtool("test", "rules", shipped.RULES_TESTS))

    def test_every_alert_has_a_unit_test_that_makes_it_fire_and_one_where_it_stays_quiet(self):
        with open(shipped.RULES, encoding="utf-8") as f:
            alerts = {rule["alert"] for group in yaml.safe_load(f)["groups"]
                      for rule in group["rules"] if "alert" in rule}
        with open(shipped.RULES_TESTS, encoding="utf-8") as f:
            cases = [case for test in yaml.safe_load(f)["tests"]
                     for case in test.get("alert_rule_test", [])]
        fired = {case["alertname"] for case in cases if case.get("exp_alerts")}
        quiet = {case["alertname"] for case in cases if not case.get("exp_alerts")}
        self.assertEqual(alerts, {"TarnwickDown", "ApacheDown", "ApacheRestarted",
                                  "ApacheWorkersSaturated"})
        self.assertEqual(alerts - fired, set(), "alerts no test makes fire")
        self.assertEqual(alerts - quiet, set(), "alerts no test keeps quiet")

    def test_rules_read_only_metrics_the_service_exposes(self):
        with open(shipped.RULES, encoding="utf-8") as f:
            rules = [rule for group in yaml.safe_load(f)["groups"] for rule in group["rules"]]
        recorded = {rule["record"] for rule in rules if "record" in rule}
        wanted = {}
        for rule in rules:
            for name in promql.metric_names(rule["expr"]):
                wanted.setdefault(name, rule.get("alert") or rule.get("record"))
        server = apache.start_private_apache()
        try:
            with shipped.extended_service(server) as svc:
                svc.start()
                status, _, body = svc.request("GET", "/metrics")
                self.assertEqual(status, 200)
                exposed = promql.exposed_names(body.decode("utf-8"))
        finally:
            server.stop()
        missing = {name: rule for name, rule in wanted.items()
                   if name not in exposed | recorded | shipped.PROMETHEUS_SERIES}
        self.assertEqual(missing, {}, f"rules read metrics the service does not expose; "
                                      f"it exposes {sorted(exposed)}")


if __name__ == "__main__":
    unittest.main()
