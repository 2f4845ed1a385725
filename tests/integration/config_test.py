"""The configuration file on the real binary: what it moves, and how its problems show."""

import os
import re
import socket
import subprocess
import tempfile
import unittest

import harness
from harness import Service


def can_bind(host, port):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind((host, port))
            return True
    except OSError:
        return False


def can_unshare_mounts():
    """True when a private mount namespace with a bind mount can be made (root, no seccomp
    rule against it)."""
    try:
        probe = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /var/log', tempfile.gettempdir()],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        return probe.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class PrivateVarLogService(Service):
    """A Service whose /var/log is a temporary folder of its own (a bind mount in a private
    mount namespace), for runs that log to the default log path."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.var_log = os.path.join(self.dir, "var-log")
        os.mkdir(self.var_log)
        self.log_path = os.path.join(self.var_log, "exporter.log")

    def command(self):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /var/log && exec "$@"', self.var_log] + super().command()


def listening_line(host, port):
    return f"Listening and serving tarnwick on [http://{host}:{port}]\n"


class ConfigFileTest(unittest.TestCase):
    def setUp(self):
        apachectl = harness.StandInApachectl()
        self.path_prefix = apachectl.__enter__()
        self.addCleanup(apachectl.__exit__, None, None, None)

    def test_port_alone_moves_the_listener(self):
        # Only the port (and a log path inside the test folder): everything else is default.
        config = "log:\n  log_path: @LOG_PATH@\nport: @PORT@\n"
        with Service(config_text=config, path_prefix=self.path_prefix) as svc:
            svc.start()
            self.assertIn(listening_line("127.0.0.1", svc.port), svc.stdout())
            status, _, body = svc.request("GET", "/healthz")
            self.assertEqual(status, 200, body)
            self.assertIn("Loaded config file from: " + svc.config_path, svc.stderr())
            self.assertTrue(svc.wait_for_log(f"Server is running on 127.0.0.1:{svc.port}"),
                            svc.log_text())

    def test_metrics_path_moves_the_endpoint_and_the_landing_link(self):
        config = "log:\n  log_path: @LOG_PATH@\nport: @PORT@\nmetricsPath: /m\n"
        with Service(config_text=config, path_prefix=self.path_prefix) as svc:
            svc.start()
            status, headers, body = svc.request("GET", "/m")
            # The exposition, not the landing page handler (which answers 404 off "/").
            self.assertEqual(status, 200, body)
            self.assertTrue(harness.header(headers, "Content-Type").startswith("text/plain"))
            status, _, _ = svc.request("GET", "/metrics")
            self.assertEqual(status, 404)
            status, _, body = svc.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertIn(b'href="/m"', body)
            self.assertNotIn(b'href="/metrics"', body)

    def test_snake_case_metrics_path_key_is_ignored(self):
        config = "log:\n  log_path: @LOG_PATH@\nport: @PORT@\nmetrics_path: /m\n"
        with Service(config_text=config, path_prefix=self.path_prefix) as svc:
            svc.start()
            self.assertEqual(svc.request("GET", "/metrics")[0], 200)
            self.assertEqual(svc.request("GET", "/m")[0], 404)

    def test_scrape_settings_error_is_logged_and_set_up_goes_on(self):
        # Only the second reader knows "insecure"; its error reaches the log file.
        config = "log:\n  log_path: @LOG_PATH@\nport: @PORT@\ninsecure: 1\n"
        with Service(config_text=config, path_prefix=self.path_prefix) as svc:
            svc.start()
            self.assertIn('level=info msg="CommonConfig file loaded"\n', svc.stderr())
            self.assertTrue(svc.wait_for_log("Use default config"), svc.log_text())
            self.assertRegex(svc.log_text(),
                             r"(?m)^\[ERROR\] .*\]:  Failed to unpack config: yaml: unmarshal "
                             r"errors:\n  line 4: cannot unmarshal !!int `1` into bool$")
            self.assertRegex(svc.log_text(), r"(?m)^\[INFO\] .*\]:  Use default config$")

    def test_bad_port_keeps_the_default_beside_a_good_address(self):
        if not can_bind("127.0.0.2", 8080):
            self.skipTest("127.0.0.2:8080 cannot be bound here (in use, or no such address)")
        config = "log:\n  log_path: @LOG_PATH@\naddress: 127.0.0.2\nport: abc\n"
        with Service(config_text=config, path_prefix=self.path_prefix) as svc:
            svc.host, svc.port = "127.0.0.2", 8080
            try:
                svc.start()
            except AssertionError:
                if "address already in use" in svc.stderr():
                    self.skipTest("127.0.0.2:8080 was taken meanwhile")
                raise
            self.assertIn(listening_line("127.0.0.2", 8080), svc.stdout())
            # The logger still writes to standard error while the file is read; the message's
            # line break is escaped in the text form.
            self.assertIn('level=error msg="Failed to parse config file: yaml: unmarshal errors:'
                          '\\n  line 4: cannot unmarshal !!str `abc` into int"\n', svc.stderr())
            self.assertIn('level=info msg="Use default config"\n', svc.stderr())

    def test_emptied_log_settings_fail_set_up(self):
        # "log" without a value empties all four log settings, a null document empties every
        # field: either way the empty maximum size cannot be read.
        for config in ("log:\nport: @PORT@\n", "---\n", "~\n"):
            with self.subTest(config=config), \
                    Service(config_text=config, path_prefix=self.path_prefix) as svc:
                svc.launch()
                self.assertEqual(svc.wait(), 1, svc._describe("exit status"))
                error = 'strconv.ParseFloat: parsing "": invalid syntax'
                self.assertIn('level=error msg="Parsing log size failed: ', svc.stderr())
                self.assertTrue(svc.stderr().endswith(error + "\n"), svc.stderr())
                self.assertNotIn("Listening and serving", svc.stdout())

    def test_missing_file_is_reported_twice_and_defaults_serve(self):
        if not can_unshare_mounts():
            self.skipTest("no private mount namespace here: the default log path "
                          "/var/log/exporter.log would be written for real")
        if not can_bind("127.0.0.1", 8080):
            self.skipTest("the default port 127.0.0.1:8080 is in use")
        missing = os.path.join(tempfile.gettempdir(), "tarnwick-no-such-dir", "tarnwick.yaml")
        self.assertFalse(os.path.exists(missing))
        with PrivateVarLogService(args=["--config", missing], path_prefix=self.path_prefix) as svc:
            svc.port = 8080
            try:
                svc.start()
            except AssertionError:
                if "address already in use" in svc.stderr():
                    self.skipTest("127.0.0.1:8080 was taken meanwhile")
                raise
            self.assertIn(listening_line("127.0.0.1", 8080), svc.stdout())
            self.assertIn('level=error msg="Failed to read config file: open ' + missing +
                          ': no such file or directory"\n', svc.stderr())
            self.assertIn('level=info msg="Use default config"\n', svc.stderr())
            # The second reader runs after logging has moved to the (default) log file.
            self.assertTrue(svc.wait_for_log(missing + " file not found"), svc.log_text())
            self.assertRegex(svc.log_text(),
                             r"(?m)^\[ERROR\] .*\]:  " + re.escape(missing) + " file not found$")
            self.assertRegex(svc.log_text(), r"(?m)^\[DEBUG\] .*\]:  Use default config$")
            self.assertEqual(svc.request("GET", "/metrics")[0], 200)
            svc.signal()
            self.assertEqual(svc.wait(), 0, svc._describe("exit status"))


if __name__ == "__main__":
    unittest.main()
