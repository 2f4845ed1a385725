"""The service's life on the real binary: start, signals, the graceful stop, serving failures
and the exit status, read from standard output, standard error and the log file.
"""

import os
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

import harness
from harness import Service, default_config, free_port

STOP_SEQUENCE = ["Stopping Server", "Shutting down server...", "Server gracefully stopped",
                 "Exit exporter server completed"]


def log_messages(text):
    """(level, message) of each log line: "[LEVEL] time  [caller]:  message"."""
    out = []
    for line in text.splitlines():
        if not line.startswith("["):
            if out:  # continuation of a message that held a line break
                out[-1] = (out[-1][0], out[-1][1] + "\n" + line)
            continue
        level = line[1:line.index("]")]
        message = line.split("]:  ", 1)[1] if "]:  " in line else line
        out.append((level, message))
    return out


def assert_in_order(test, messages, expected):
    """Each expected (level, message) appears after the previous one."""
    position = 0
    for want in expected:
        for i in range(position, len(messages)):
            if messages[i] == want:
                position = i + 1
                break
        else:
            test.fail(f"{want} not found in order in {messages}")


class SlowApachectl:
    """An apachectl first in PATH that marks each start in a file, sleeps, then lists the
    status module; the status address points at a closed port, so a scrape ends quickly after
    the sleep."""

    def __init__(self, test, seconds):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.marker = os.path.join(self.dir, "started")
        harness.write_apachectl(self.dir, f"touch '{self.marker}'\nsleep {seconds}\n"
                                "echo 'Loaded Modules:'\necho ' status_module (shared)'")
        self.scrape_uri = f"http://127.0.0.1:{free_port()}/server-status?auto"

    def config(self, svc):
        return default_config(svc.log_path, svc.port, extra=f"scrape_uri: {self.scrape_uri}\n")

    def wait_started(self, timeout=10):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.marker):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True


def scrape_in_background(svc):
    """Starts GET /metrics on a thread; returns a dict filled with status/body or error."""
    result = {}

    def run():
        try:
            status, headers, body = svc.request("GET", "/metrics", timeout=20)
            result.update(status=status, headers=headers, body=body)
        except Exception as e:  # noqa: BLE001 - reported by the test
            result["error"] = repr(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


class SignalTest(unittest.TestCase):
    def test_signal_stops_cleanly_with_messages_in_order(self):
        for sig, name in ((signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")):
            with self.subTest(signal=name), Service() as svc:
                svc.start()
                svc.signal(sig)
                self.assertEqual(svc.wait(), 0, svc.stderr())
                messages = log_messages(svc.log_text())
                assert_in_order(self, messages, [("INFO", f"service received signal: {name}")] +
                                [("INFO", m) for m in STOP_SEQUENCE])
                self.assertNotIn("WARNING", [level for level, _ in messages])
                self.assertTrue(svc.stdout().endswith("Shutting down server..."), svc.stdout())
                self.assertEqual(svc.stdout().count("Shutting down server..."), 1)
                self.assertEqual(svc.stderr().count("service received signal"), 0)

    def test_start_messages_and_listening_line(self):
        with Service() as svc:
            svc.start()
            self.assertEqual(svc.stdout(),
                             f"Listening and serving tarnwick on [http://127.0.0.1:{svc.port}]\n")
            self.assertIn('level=info msg="tarnwick version: 1.0.0\\n"', svc.stderr())
            self.assertTrue(svc.wait_for_log("Runing  tarnwick"), svc.log_text())
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0)
            assert_in_order(self, log_messages(svc.log_text()), [
                ("INFO", f"Server is running on 127.0.0.1:{svc.port}"),
                ("INFO", "Using command-line parameters to override configuration parameters"),
                ("INFO", "tarnwick sucessfully setup. SetUp running."),
                ("INFO", "Runing  tarnwick"),
            ])

    def test_signal_during_setup_ends_by_default_action(self):
        # A FIFO as the config file holds set-up in the config read until the signal comes.
        folder = tempfile.mkdtemp(prefix="tarnwick-fifo-")
        fifo = os.path.join(folder, "config.yaml")
        os.mkfifo(fifo)
        with Service(args=["--config", fifo]) as svc:
            svc.launch()
            self.assertTrue(svc.wait_for_stderr("version: 1.0.0"), svc.stderr())
            time.sleep(0.2)  # let set-up reach the blocking open
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(), -signal.SIGTERM)
            self.assertNotIn("service received signal", svc.stderr())
            self.assertEqual(svc.stdout(), "")
        os.unlink(fifo)
        os.rmdir(folder)

    def test_inflight_scrape_is_answered_during_stop(self):
        apachectl = SlowApachectl(self, 0.5)
        with Service(config_text=apachectl.config, path_prefix=apachectl.dir) as svc:
            svc.start()
            thread, result = scrape_in_background(svc)
            self.assertTrue(apachectl.wait_started())
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0, svc.stderr())
            thread.join(10)
            self.assertEqual(result.get("status"), 200, result)
            self.assertEqual(harness.header(result["headers"], "Connection"), "close")
            assert_in_order(self, log_messages(svc.log_text()),
                            [("INFO", "service received signal: terminated")] +
                            [("INFO", m) for m in STOP_SEQUENCE])

    def test_second_signal_during_stop_is_ignored(self):
        apachectl = SlowApachectl(self, 0.7)
        with Service(config_text=apachectl.config, path_prefix=apachectl.dir) as svc:
            svc.start()
            thread, result = scrape_in_background(svc)
            self.assertTrue(apachectl.wait_started())
            svc.signal(signal.SIGTERM)
            self.assertTrue(svc.wait_for_stdout("Shutting down server..."))
            svc.signal(signal.SIGINT)
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0, svc.stderr())
            thread.join(10)
            self.assertEqual(result.get("status"), 200, result)
            log = svc.log_text()
            self.assertEqual(log.count("service received signal"), 1, log)
            self.assertIn("Server gracefully stopped", log)

    def test_scrape_longer_than_the_grace_times_out_and_exits_zero(self):
        apachectl = SlowApachectl(self, 3)
        with Service(config_text=apachectl.config, path_prefix=apachectl.dir) as svc:
            svc.start()
            thread, result = scrape_in_background(svc)
            self.assertTrue(apachectl.wait_started())
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0, svc.stderr())
            messages = log_messages(svc.log_text())
            assert_in_order(self, messages, [("INFO", "Stopping Server"),
                                             ("WARNING", "Server shutdown timed out"),
                                             ("INFO", "Exit exporter server completed")])
            self.assertNotIn(("INFO", "Server gracefully stopped"), messages)
            thread.join(10)
            self.assertNotEqual(result.get("status"), 200, result)


class ServingFailureTest(unittest.TestCase):
    def test_listen_failures_exit_one_after_the_stop_sequence(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        taken = holder.getsockname()[1]
        try:
            cases = [
                (taken, f"listen tcp 127.0.0.1:{taken}: bind: address already in use"),
                (70000, "listen tcp: address 70000: invalid port"),
                (-1, "listen tcp: address -1: invalid port"),
            ]
            for port, error in cases:
                with self.subTest(port=port), Service(
                        config_text=lambda s, p=port: default_config(s.log_path, p)) as svc:
                    svc.launch()
                    self.assertEqual(svc.wait(), 1, svc.stdout())
                    self.assertEqual(svc.stdout(),
                                     f"Listening and serving tarnwick on [http://127.0.0.1:{port}]\n"
                                     "Shutting down server...")
                    self.assertTrue(svc.stderr().endswith("\n" + error + "\n"), svc.stderr())
                    assert_in_order(self, log_messages(svc.log_text()), [
                        ("ERROR", f"ListenAndServe Error: {error}\n"),
                        ("ERROR", f"Run error: {error}"),
                    ] + [("INFO", m) for m in STOP_SEQUENCE])
        finally:
            holder.close()

    def test_metrics_path_taken_by_another_route_fails_setup(self):
        for path, reason in (("", 'invalid metrics path "": it must not be empty'),
                             ("/", 'invalid metrics path "/": the landing page is served there'),
                             ("/healthz", 'invalid metrics path "/healthz": the health check is served there'),
                             ("/favicon.ico", 'invalid metrics path "/favicon.ico": the icon is served there')):
            with self.subTest(path=path), Service(
                    config_text=lambda s, p=path: default_config(s.log_path, s.port, metrics_path=p)) as svc:
                svc.launch()
                self.assertEqual(svc.wait(), 1)
                self.assertTrue(svc.stderr().endswith("\n" + reason + "\n"), svc.stderr())
                self.assertEqual(svc.stdout(), "")
                messages = log_messages(svc.log_text())
                self.assertEqual(messages.count(("ERROR", "SetUp error: " + reason)), 2, messages)
                self.assertNotIn(("INFO", "Stopping Server"), messages)


class ScrapeSettingsTest(unittest.TestCase):
    """The scrape address and insecure switch: the file's values, replaced only by options that
    are given, checked once, passwords never shown."""

    def settings_log(self, file_uri, file_insecure, args):
        extra = f"scrape_uri: '{file_uri}'\ninsecure: {'true' if file_insecure else 'false'}\n"
        with Service(args=args, config_text=lambda s: default_config(s.log_path, s.port, extra=extra)) as svc:
            svc.start()
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0, svc.stderr())
            return svc.log_text(), svc.stdout() + svc.stderr()

    def test_checks_and_warnings(self):
        default = "http://localhost/server-status?auto"
        cases = [
            ("http://u:secret@host:abc/x", True, [], [
                ("WARNING", 'Invalid scrape uri: invalid URI format: parse "http://u:xxxxx@host:abc/x": '
                            'invalid port ":abc" after host'),
                ("WARNING", "Use default scrape uri: " + default),
                ("WARNING", "Insecure mode enabled, this is not recommended for production use."),
            ]),
            ("http://u:secret@host:abc/x", True, ["--no-insecure", "--scrape_uri", "ftp://h/x"], [
                ("WARNING", "Invalid scrape uri: unsupported scheme: ftp"),
                ("WARNING", "Use default scrape uri: " + default),
            ]),
            ("ftp://h/x", False, ["--insecure", "--scrape_uri", "https://h/server-status?auto"], [
                ("WARNING", "Insecure mode enabled, this is not recommended for production use."),
            ]),
            ("https://h/server-status?auto", False, [], []),
        ]
        for file_uri, file_insecure, args, warnings in cases:
            with self.subTest(file_uri=file_uri, args=args):
                log, output = self.settings_log(file_uri, file_insecure, args)
                messages = log_messages(log)
                assert_in_order(self, messages, [
                    ("INFO", "Using command-line parameters to override configuration parameters")] +
                    warnings + [("INFO", "tarnwick sucessfully setup. SetUp running.")])
                self.assertEqual([m for m in messages if m[0] == "WARNING"], warnings)
                self.assertNotIn("secret", log + output)

    def test_a_password_that_breaks_the_address_is_never_shown(self):
        # Each of these ends the address's authority early or is changed by quoting, so a mask
        # applied to the finished message would miss it.
        for password in ("P4ss#w0rd", "P4ss/w0rd", "P4ss?w0rd", 'P4ss"w0rd', "P4ss\\w0rd",
                         "P4ss\tw0rd", "P4ss%zzw0rd"):
            with self.subTest(password=password):
                uri = f"http://admin:{password}@host:1/server-status?auto"
                log, output = self.settings_log("", False, ["--scrape_uri", uri])
                messages = log_messages(log)
                self.assertTrue(any(m[1].startswith("Invalid scrape uri: ") for m in messages),
                                messages)
                for piece in ("P4ss", "w0rd"):
                    self.assertNotIn(piece, log + output)

    def test_given_option_replaces_the_file_address(self):
        apachectl = SlowApachectl(self, 0)
        option_uri = f"http://u:secret@127.0.0.1:{free_port()}/server-status?auto"
        with Service(args=["--scrape_uri", option_uri], config_text=apachectl.config,
                     path_prefix=apachectl.dir) as svc:
            svc.start()
            status, _, _ = svc.request("GET", "/metrics", timeout=30)
            self.assertEqual(status, 200)
            # The failed fetch names the address it used, with the password masked.
            self.assertTrue(svc.wait_for_stdout(option_uri.replace("secret", "xxxxx")), svc.stdout())
            self.assertNotIn(apachectl.scrape_uri, svc.stdout())
            self.assertNotIn("secret", svc.stdout() + svc.stderr() + svc.log_text())


class AddressTest(unittest.TestCase):
    def test_ipv6_literal_is_bracketed_and_listens(self):
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
                probe.bind(("::1", 0))
                port = probe.getsockname()[1]
        except OSError:
            self.skipTest("no IPv6 loopback")
        with Service(config_text=lambda s: default_config(s.log_path, port, address="::1")) as svc:
            svc.host, svc.port = "::1", port
            svc.start()
            self.assertEqual(svc.stdout(), f"Listening and serving tarnwick on [http://[::1]:{port}]\n")
            status, _, _ = svc.request("GET", "/healthz")
            self.assertEqual(status, 200)
            self.assertTrue(svc.wait_for_log(f"Server is running on [::1]:{port}"), svc.log_text())
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0)

    def test_empty_address_listens_on_every_interface(self):
        with Service(config_text=lambda s: default_config(s.log_path, s.port, address='""')) as svc:
            svc.start()
            self.assertEqual(svc.stdout(), f"Listening and serving tarnwick on [http://:{svc.port}]\n")
            status, _, _ = svc.request("GET", "/healthz")
            self.assertEqual(status, 200)
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(), 0)


if __name__ == "__main__":
    unittest.main()
