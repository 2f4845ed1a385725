"""Real clients of the service over TLS: Debian's Prometheus scraping with scheme https, the
test CA and basic auth (and with a wrong password), and headless Chromium loading the landing
page."""

import os
import subprocess
import unittest

from landing_page_test import CHROMIUM_FLAGS, DomReader, chromium
from prometheus import JOB, Prometheus, targets
from prometheus_test import APACHE_METRICS, up_is_one
from tls import Pki, TlsService, web_config_text

try:
    import apache
except ImportError:
    apache = None

PASSWORD = "tls-e2e-Passw0rd"


def bcrypt_hash(user, password):
    line = subprocess.run(["htpasswd", "-nbBC", "10", user, password], check=True,
                          capture_output=True, timeout=30).stdout.decode().strip()
    return line.split(":", 1)[1]


class TlsPeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki()
        cls.cert, cls.key = cls.pki.issue("server")

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()

    def test_prometheus_scrapes_over_https_with_basic_auth(self):
        if apache is None:
            self.skipTest("the private Apache fixture is missing")
        server = apache.start_private_apache()
        self.addCleanup(server.stop)
        users = f"basic_auth_users:\n  prometheus: '{bcrypt_hash('prometheus', PASSWORD)}'\n"
        svc = TlsService(web_config_text(self.cert, self.key, extra=users),
                         args=["--scrape_uri", server.status_url],
                         path_prefix=server.apachectl_dir)
        self.addCleanup(svc.stop)
        svc.start()

        def job(password):
            return (f"    scheme: https\n    tls_config:\n      ca_file: {self.pki.ca_cert}\n"
                    f"    basic_auth:\n      username: prometheus\n      password: {password}\n")

        target = f"127.0.0.1:{svc.port}"
        # Both at once: each waits for its first scrape.
        with Prometheus(target, job_extra=job(PASSWORD)) as good, \
                Prometheus(target, job_extra=job("wrong")) as bad:
            good.wait_for('up{job="%s"}' % JOB, up_is_one, "up == 1")
            selector = '{job="%s",__name__=~"apache_.+"}' % JOB
            result = good.wait_for(selector, lambda r: len(r) == len(APACHE_METRICS),
                                   "the nine apache_* series")
            self.assertEqual(sorted(r["metric"]["__name__"] for r in result), APACHE_METRICS)
            self.assertTrue(all(t["scrapeUrl"].startswith("https://") for t in targets(good)))

            bad.wait_for('up{job="%s"}' % JOB,
                         lambda r: len(r) == 1 and r[0]["value"][1] == "0", "up == 0")
            [state] = targets(bad)
            self.assertEqual(state["health"], "down")
            self.assertIn("401", state["lastError"])
        self.assertNotIn(PASSWORD, svc.stderr() + svc.log_text())

    @unittest.skipUnless(chromium(), "chromium is not installed")
    def test_chromium_loads_the_landing_page_over_https(self):
        svc = TlsService(web_config_text(self.cert, self.key))
        self.addCleanup(svc.stop)
        svc.start()
        profile = os.path.join(svc.dir, "chromium")

        def dump_dom(*flags):
            command = ["timeout", "60", chromium()] + CHROMIUM_FLAGS + [
                "--user-data-dir=" + profile, *flags, "--dump-dom", svc.url("/")]
            result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=90)
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
            dom = DomReader()
            dom.feed(result.stdout.decode("utf-8"))
            return dom

        # The test CA is not in Chromium's store: the page does not load as it stands.
        self.assertNotEqual(dump_dom().title, "tarnwick")
        # Trusted by the server key's hash: Chromium still checks that the server holds that key.
        dom = dump_dom("--ignore-certificate-errors-spki-list=" + self.pki.spki_hash(self.cert))
        self.assertEqual(dom.title, "tarnwick")
        self.assertEqual(dom.links, [["/metrics", "Metrics"], ["/healthz", "Health Check"]])


if __name__ == "__main__":
    unittest.main()
