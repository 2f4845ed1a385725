"""The install layout and the systemd unit: what `cmake --install` puts where, systemd's own
verdict on the unit (verify, security exposure), and the service run under the unit's
sandbox as an unprivileged user, scraping a private Apache through the stock apachectl."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import Service, free_port

import sandbox

BUILD_DIR = os.environ.get("TARNWICK_BUILD_DIR", "")
MAX_EXPOSURE = 3.0


class SandboxedService(Service):
    """The harness's Service, started through the unit's sandbox instead of directly."""

    def __init__(self, argv, port, **kwargs):
        super().__init__(args=["--config", "unused"], cwd="/")
        self.port = port
        self._argv = argv

    def command(self):
        return self._argv


class InstalledUnitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Below /run rather than /tmp: the unit's PrivateTmp hides /tmp from the service.
        cls.root = tempfile.mkdtemp(prefix="tarnwick-install-", dir="/run")
        os.chmod(cls.root, 0o755)
        cls.prefix = os.path.join(cls.root, "usr")
        run = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise AssertionError(f"cmake --install failed:\n{run.stdout}{run.stderr}")
        cls.unit = os.path.join(cls.prefix, "lib/systemd/system/tarnwick.service")
        cls.settings = sandbox.unit_settings(cls.unit)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_install_puts_every_file_where_its_reader_looks(self):
        binary = self.path("bin/tarnwick")
        self.assertTrue(os.stat(binary).st_mode & stat.S_IXOTH)
        config = self.path("etc/kelda-exporter/tarnwick.yaml")
        self.assertEqual(sandbox.exec_start(self.settings), [binary, "--config", config])
        # The man page: generated from --help-man, renders without a warning from groff.
        man = self.path("share/man/man1/tarnwick.1")
        rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", man],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))
        with open(man, encoding="utf-8") as f:
            page = f.read()
        self.assertIn("tarnwick \\- Prometheus exporter", page)
        self.assertIn("--scrape_uri", page)
        self.assertIn("--version", page)
        # zsh: compinit takes a file in fpath only with "#compdef" on its first line.
        zsh = self.path("share/zsh/site-functions/_tarnwick")
        with open(zsh, encoding="utf-8") as f:
            self.assertEqual(f.readline(), "#compdef tarnwick\n")

    def test_bash_completion_offers_the_options_of_the_installed_binary(self):
        script = self.path("share/bash-completion/completions/tarnwick")
        cases = [
            (["tarnwick", "--"], {"--help", "--config", "--scrape_uri", "--use_ratelimit",
                                  "--version"}),
            (["tarnwick", "--config", ""], set()),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                line = " ".join(f"'{w}'" for w in words)
                run = subprocess.run(
                    ["bash", "-c", f'source "{script}"; COMP_WORDS=({line}); '
                                   f'COMP_CWORD={len(words) - 1}; _tarnwick_bash_autocomplete; '
                                   'printf "%s\\n" "${COMPREPLY[@]}"'],
                    capture_output=True, text=True, timeout=30,
                    env={"PATH": self.path("bin") + ":/usr/bin:/bin"})
                self.assertEqual(run.returncode, 0, run.stderr)
                offered = set(run.stdout.split())
                self.assertTrue(expected <= offered if expected else not offered,
                                f"offered {offered}")

    def test_systemd_verifies_the_unit_and_rates_its_exposure(self):
        env = dict(os.environ, MANPATH=self.path("share/man"))
        verify = subprocess.run(["systemd-analyze", "verify", self.unit], capture_output=True,
                                text=True, timeout=60, env=env)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))
        security = subprocess.run(["systemd-analyze", "security", "--offline=true",
                                   "--no-pager", self.unit],
                                  capture_output=True, text=True, timeout=60)
        figure = re.search(r"Overall exposure level for tarnwick\.service: (\d+\.\d+)",
                           security.stdout)
        self.assertIsNotNone(figure, security.stdout + security.stderr)
        self.assertLessEqual(float(figure.group(1)), MAX_EXPOSURE, security.stdout)

    @unittest.skipUnless(os.geteuid() == 0, "mount namespaces and user switches need root")
    def test_sandboxed_service_reads_apache_config_as_unprivileged_user(self):
        # Debian's own /etc/apache2, copied; the second case takes away read access to the
        # enabled modules, to show the scrape check would catch a sandbox that hides them.
        for hide_modules, want_gauges in ((False, True), (True, False)):
            with self.subTest(hide_modules=hide_modules), sandbox.PrivateApache() as apache:
                if hide_modules:
                    os.chmod(os.path.join(apache.conf_dir, "mods-enabled"), 0o700)
                self.run_sandboxed_scrape(apache, want_gauges)

    def run_sandboxed_scrape(self, apache, want_gauges):
        logs = tempfile.mkdtemp(prefix="logs-", dir=self.root)
        os.chown(logs, 65534, 65534)
        config = os.path.join(logs, "tarnwick.yaml")
        with open(self.path("etc/kelda-exporter/tarnwick.yaml"), encoding="utf-8") as f:
            example = f.read()
        port = free_port()
        with open(config, "w", encoding="utf-8") as f:
            f.write(sandbox.adapt_config(example, port, apache.status_url,
                                         os.path.join(logs, "exporter.log")))
        argv = sandbox.sandboxed(self.settings, [self.path("bin/tarnwick"), "--config", config],
                                 binds=[apache.bind()], user="nobody", group="nogroup",
                                 logs_dir=logs)
        with SandboxedService(argv, port) as svc:
            svc.start(timeout=20)
            status, _, body = svc.request("GET", "/metrics")
            text = body.decode("utf-8")
            self.assertEqual(status, 200)
            self.assertEqual("apache_idle_workers" in text, want_gauges, f"{text}\n{svc.stderr()}")
            # Files the service makes follow the unit's UMask, owned by its user.
            log = os.stat(os.path.join(logs, "exporter.log"))
            self.assertEqual((log.st_uid, stat.S_IMODE(log.st_mode)), (65534, 0o640))
            started = time.monotonic()
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(timeout=15), 0)
            timeout = self.settings["TimeoutStopSec"][-1]
            self.assertLess(time.monotonic() - started, int(timeout.rstrip("s")) / 5)


if __name__ == "__main__":
    unittest.main()
