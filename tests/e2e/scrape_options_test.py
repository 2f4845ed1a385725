"""The `scrape:` block against real Apaches that need a private CA, a client certificate,
basic auth or a virtual host: each reached with the right options, each refused without them,
with the reason on standard output; and the set-up refusals of options that cannot work."""

import os
import re
import socket
import time
import unittest

import secured_apaches
from harness import Service, default_config

UP = re.compile(r"^apache_up (\S+)$", re.M)


class ScrapeOptionsEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = secured_apaches.SecuredApaches().start()

    @classmethod
    def tearDownClass(cls):
        cls.peers.close()

    def config(self, url, block):
        def text(svc):
            return (default_config(svc.log_path, svc.port) +
                    f"scrape_uri: {url}\nextended_metrics: true\n" +
                    "scrape:\n  module_check: false\n" + block)
        return text

    def scrape(self, url, block):
        """(apache_up, standard output) of one scrape of the metrics path."""
        with Service(config_text=self.config(url, block)) as svc:
            svc.start()
            status, _, body = svc.request("GET", "/metrics", timeout=30)
            self.assertEqual(status, 200, body)
            text = body.decode()
            up = UP.findall(text)
            self.assertEqual(len(up), 1, text)
            if up[0] != "1":
                # The answer can arrive before the reader of standard output has read the reason.
                svc.wait_for_stdout("Error fetching Apache status: ", 5)
            return float(up[0]), svc.stdout()

    def test_each_peer_is_up_with_its_options_and_down_without(self):
        reasons = {
            "tls": "SSL certificate problem: unable to get local issuer certificate",
            "client_cert": "alert certificate required",
            "basic_auth": "unexpected status code: 401",
            "vhost": "unexpected status code: 404",
        }
        for name, httpd in self.peers.all().items():
            with self.subTest(name):
                up, out = self.scrape(httpd.status_url, self.peers.scrape_block(name))
                self.assertEqual(up, 1, out)
                self.assertNotIn("Error fetching", out)
                # Without the right option: down, and why on standard output. The client
                # certificate case keeps the CA, so only the missing certificate fails it.
                block = (self.peers.scrape_block("tls") if name == "client_cert" else "")
                up, out = self.scrape(httpd.status_url, block)
                self.assertEqual(up, 0, out)
                self.assertIn("Error fetching Apache status: " , out)
                self.assertIn(reasons[name], out)
                self.assertNotIn(secured_apaches.PASSWORD, out)

    def test_rotated_and_vanished_password_file(self):
        secret = os.path.join(self.peers.dir, "rotating-password")
        with open(secret, "w", encoding="utf-8") as f:
            f.write("wrong\n")
        block = f"  basic_auth: {{username: {secured_apaches.USERNAME}, password_file: {secret}}}\n"
        url = self.peers.basic_auth.status_url
        with Service(config_text=self.config(url, block)) as svc:
            svc.start()
            scrape = lambda: svc.request("GET", "/metrics", timeout=30)[2].decode()
            self.assertEqual(UP.findall(scrape()), ["0"])
            # Read at every scrape: the right password takes effect without a restart.
            with open(secret, "w", encoding="utf-8") as f:
                f.write(secured_apaches.PASSWORD + "\n")
            self.assertEqual(UP.findall(scrape()), ["1"])
            os.remove(secret)
            self.assertEqual(UP.findall(scrape()), ["0"])
            self.assertTrue(svc.wait_for_stdout(
                f"Error fetching Apache status: failed to fetch data from {url}: "
                f"password_file: open {secret}: no such file or directory\n", 5), svc.stdout())
            self.assertIsNone(svc.proc.poll())
            self.assertNotIn(secured_apaches.PASSWORD, svc.stdout() + svc.stderr() +
                             svc.log_text())

    def test_certificate_names_and_authorities(self):
        url = self.peers.tls.status_url
        ca = f"  tls:\n    ca_file: {self.peers.ca_file}\n"
        cases = [
            # The certificate also names apache.test: checking that name while connecting to
            # 127.0.0.1 works; a name it lacks does not.
            ("right name", ca + f"    server_name: {secured_apaches.SERVER_NAME}\n", 1, None),
            ("wrong name", ca + "    server_name: wrong.test\n", 0,
             "SSL: no alternative certificate subject name matches target host name "
             "'wrong.test'"),
            ("another CA", f"  tls: {{ca_file: {self.peers.other_ca_file}}}\n", 0,
             "SSL certificate problem"),
            ("verification off", "  tls: {insecure_skip_verify: true}\n", 1, None),
            ("TLS 1.3 at least", ca + "    min_version: TLS13\n", 1, None),
        ]
        for name, block, want_up, reason in cases:
            with self.subTest(name):
                up, out = self.scrape(url, block)
                self.assertEqual(up, want_up, out)
                if reason:
                    self.assertIn(reason, out)
        # A TLS handshake with a plain-HTTP port.
        plain = self.peers.vhost
        up, out = self.scrape(f"https://127.0.0.1:{plain.port}/server-status?auto", ca)
        self.assertEqual(up, 0, out)
        self.assertIn(f"failed to fetch data from https://127.0.0.1:{plain.port}/", out)

    def test_flags_override_the_block(self):
        # A peer that accepts (the backlog does) and never answers: --scrape_timeout bounds it.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            url = f"http://127.0.0.1:{silent.getsockname()[1]}/server-status?auto"
            with Service(args=["--scrape_timeout", "300ms"],
                         config_text=self.config(url, "  timeout: 20s\n")) as svc:
                svc.start()
                start = time.monotonic()
                _, _, body = svc.request("GET", "/metrics", timeout=30)
                self.assertLess(time.monotonic() - start, 5)
                self.assertEqual(UP.findall(body.decode()), ["0"])
                # The library reports the time it measured, which may fall a little short.
                svc.wait_for_stdout("Operation timed out after", 5)
                waited = re.search(r"Operation timed out after (\d+) milliseconds", svc.stdout())
                self.assertIsNotNone(waited, svc.stdout())
                self.assertLess(int(waited.group(1)), 1000, svc.stdout())
        # --module_check turns the check the block turned off back on; no apachectl here.
        with Service(args=["--module_check"], env={"PATH": "/nonexistent"},
                     config_text=self.config(self.peers.vhost.status_url,
                                             self.peers.scrape_block("vhost"))) as svc:
            svc.start()
            _, _, body = svc.request("GET", "/metrics", timeout=30)
            self.assertEqual(UP.findall(body.decode()), ["0"])
            self.assertNotIn("Error fetching", svc.stdout())
            self.assertTrue(svc.wait_for_log("Failed to check Apache status module"))

    def test_options_that_cannot_work_stop_set_up(self):
        p = self.peers
        url = p.client_cert.status_url
        cases = [
            ("key of another certificate",
             f"  tls:\n    cert_file: {p.client_cert_file}\n    key_file: {p.dir}/server.key\n",
             f"scrape.tls.key_file: {p.dir}/server.key does not match the certificate in "
             f"{p.client_cert_file}"),
            ("missing CA", "  tls: {ca_file: /nonexistent/ca.pem}\n",
             "scrape.tls.ca_file: open /nonexistent/ca.pem: no such file or directory"),
            ("misspelt key", "  basic_auth: {username: u, pasword: x}\n",
             "scrape: line 10: field pasword not found in type collector.BasicAuth"),
            ("bad header", "  headers: {'X Y': z}\n",
             "scrape.headers: header name \"X Y\" has a character HTTP does not allow in names"),
            ("unknown TLS version", "  tls: {min_version: SSLv3}\n",
             "scrape.tls.min_version: unknown TLS version \"SSLv3\""),
        ]
        for name, block, error in cases:
            with self.subTest(name):
                with Service(config_text=self.config(url, block)) as svc:
                    svc.launch()
                    self.assertEqual(svc.wait(), 1, svc.stderr())
                    self.assertIn(f"config file {svc.config_path}: {error}", svc.stderr())
                    self.assertNotIn("Listening", svc.stdout())


if __name__ == "__main__":
    unittest.main()
