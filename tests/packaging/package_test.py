"""The Debian package on this machine: installed with dpkg, run as installed (under the
unit's sandbox, as the package's user, scraping a private Apache whose configuration sits
at /etc/apache2), installed again, upgraded, removed while the service runs and purged;
afterwards nothing of it is left but the system user Debian's policy keeps.

Run by `make package-test` as root (TARNWICK_DEB names the .deb). It refuses to run when
tarnwick is already installed, and removes the user again if it created it."""

import grp
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import Service, free_port, port_listening

import sandbox

DEB = os.environ.get("TARNWICK_DEB", "")
UNIT = "/lib/systemd/system/tarnwick.service"
CONFIG = "/etc/kelda-exporter/tarnwick.yaml"
LOG_DIR = "/var/log/tarnwick"
# Where the package or its scripts write; compared before installing and after purging.
WATCHED = ["/etc", "/usr", "/lib/systemd", "/var/lib/systemd", "/var/log", "/var/lib/dpkg/info"]
# Changed by creating the system user, which stays (Debian policy 9.2.1).
KEPT = {"/etc/passwd-", "/etc/group-", "/etc/shadow-", "/etc/gshadow-", "/etc/subuid-",
        "/etc/subgid-"}


def run(*argv, check=True, timeout=300):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} exited {done.returncode}:\n"
                             f"{done.stdout}{done.stderr}")
    return done


def installed_version():
    done = run("dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", "tarnwick",
               check=False)
    return done.stdout.split()[1] if done.returncode == 0 and done.stdout.startswith(
        "installed") else None


def snapshot():
    paths = set()
    for root in WATCHED:
        for folder, dirs, files in os.walk(root):
            paths.add(folder)
            paths.update(os.path.join(folder, name) for name in dirs + files)
    return paths


def installed_processes():
    """Processes running the installed binary (other tests on this machine may run their own
    builds of tarnwick, which do not count)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe").startswith("/usr/bin/tarnwick"):
                found.append(int(pid))
        except OSError:
            pass
    return found


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


class Installed(Service):
    """The installed binary, started as the installed unit starts it."""

    def __init__(self, port, apache=None):
        super().__init__(args=["--config", CONFIG], cwd="/")
        self.port = port
        self.settings = sandbox.unit_settings(UNIT)
        binds = [apache.bind()] if apache else []
        self._argv = sandbox.sandboxed(self.settings, sandbox.exec_start(self.settings), binds)

    def command(self):
        return self._argv


@unittest.skipUnless(os.geteuid() == 0, "installs a package: run as root")
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DEB or not os.path.exists(DEB):
            raise unittest.SkipTest("TARNWICK_DEB does not name a built package (make deb)")
        if run("dpkg-query", "-W", "tarnwick", check=False).returncode == 0:
            raise AssertionError("tarnwick is already known to dpkg here: the test would "
                                 "change an installation it does not own")
        cls.user_existed = user_exists("tarnwick")
        cls.before = snapshot()
        cls.work = tempfile.mkdtemp(prefix="tarnwick-package-")

    @classmethod
    def tearDownClass(cls):
        if installed_version() is not None or run("dpkg-query", "-W", "tarnwick",
                                                  check=False).returncode == 0:
            run("dpkg", "--purge", "tarnwick", check=False)
        if not cls.user_existed and user_exists("tarnwick"):
            run("deluser", "--system", "--quiet", "tarnwick", check=False)
            try:
                grp.getgrnam("tarnwick")
                run("delgroup", "--system", "--quiet", "tarnwick", check=False)
            except KeyError:
                pass
        shutil.rmtree(cls.work, ignore_errors=True)

    def upgrade_package(self):
        """The same package as version <version>+upgrade, built with dpkg-deb."""
        tree = os.path.join(self.work, "tree")
        run("dpkg-deb", "-R", DEB, tree)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"(?m)^Version: (.*)$", r"Version: \1+upgrade", text)
        with open(control, "w", encoding="utf-8") as f:
            f.write(text)
        upgraded = os.path.join(self.work, "tarnwick-upgrade.deb")
        run("dpkg-deb", "--root-owner-group", "-b", tree, upgraded)
        return upgraded

    def adapt_config(self, apache):
        """The installed example configuration with only its addresses changed."""
        with open(CONFIG, encoding="utf-8") as f:
            example = f.read()
        port = free_port()
        with open(CONFIG, "w", encoding="utf-8") as f:
            f.write(sandbox.adapt_config(example, port, apache.status_url))
        return port

    def test_package_lifecycle(self):
        # Steps depend on each other (a system is installed, then changed): one test, in
        # order, each step named in its failure.
        version = run("dpkg-deb", "-f", DEB, "Version").stdout.strip()
        self.step_install(version)
        self.step_binary_answers(version)
        with sandbox.PrivateApache() as apache:
            port = self.adapt_config(apache)
            with open(CONFIG, encoding="utf-8") as f:
                adapted = f.read()
            self.step_scrape_under_unit(port, apache)
            self.step_unparsable_config(adapted)
            self.step_install_again_and_upgrade(version, adapted)
            self.step_remove_while_running(port, apache)
        self.step_purge()

    def step_install(self, version):
        run("dpkg", "-i", DEB)
        self.assertEqual(installed_version(), version)
        user = pwd.getpwnam("tarnwick")
        self.assertLess(user.pw_uid, 1000, "not a system user")
        self.assertIn(user.pw_shell, ("/usr/sbin/nologin", "/bin/false"))
        log_dir = os.stat(LOG_DIR)
        self.assertEqual((log_dir.st_uid, stat.S_IMODE(log_dir.st_mode)), (user.pw_uid, 0o750))
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "tarnwick").stdout
        self.assertIn(CONFIG, conffiles)
        # Enabled, not started: this machine runs no systemd.
        self.assertFalse(os.path.isdir("/run/systemd/system"))
        self.assertEqual(os.path.realpath(
            "/etc/systemd/system/multi-user.target.wants/tarnwick.service"), os.path.realpath(UNIT))
        self.assertEqual(installed_processes(), [])
        # systemd's verdict on the unit as installed, with its binary and man page in place.
        verified = run("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))
        security = run("systemd-analyze", "security", "--offline=true", "--no-pager", UNIT)
        print(security.stdout.strip().splitlines()[-1], flush=True)
        # Depends names the package of every shared library the binary links.
        depends = run("dpkg-deb", "-f", DEB, "Depends").stdout
        needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", "/usr/bin/tarnwick").stdout)
        for library in needed:
            owner = run("dpkg", "-S", f"*/{library}").stdout.split(":")[0]
            with self.subTest(library=library):
                self.assertRegex(depends, rf"(^|[ ,]){re.escape(owner)}([ ,(]|$)")

    def step_binary_answers(self, version):
        shown = run("/usr/bin/tarnwick", "--version")
        self.assertEqual(shown.stdout.count("\n"), 1)
        self.assertIn(version.split("+")[0], shown.stdout)
        helped = run("/usr/bin/tarnwick", "--help")
        self.assertIn("\nusage: tarnwick [<flags>]\n", helped.stderr)
        self.assertIn("--version", helped.stderr)
        run("man", "--warnings", "-E", "UTF-8", "-Tutf8", "-Z", "tarnwick")

    def step_scrape_under_unit(self, port, apache):
        with Installed(port, apache) as svc:
            svc.start(timeout=20)
            status, _, body = svc.request("GET", "/metrics")
            self.assertEqual(status, 200)
            self.assertRegex(body.decode("utf-8"), r"(?m)^apache_idle_workers \d+",
                             f"no Apache gauges through the installed service\n{svc.stderr()}")
            started = time.monotonic()
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(timeout=15), 0)
            self.assertLess(time.monotonic() - started, 3)
        log = os.stat(os.path.join(LOG_DIR, "exporter.log"))
        self.assertEqual((pwd.getpwuid(log.st_uid).pw_name, stat.S_IMODE(log.st_mode)),
                         ("tarnwick", 0o640))

    def step_unparsable_config(self, adapted):
        # With a file that does not parse the service runs on its defaults (127.0.0.1:8080)
        # and says why on standard error, which systemd puts in the journal.
        if port_listening(8080):
            print("unparsable configuration not tried: port 8080 is taken here", flush=True)
            return
        with open(CONFIG, "w", encoding="utf-8") as f:
            f.write("log: [unclosed\n")
        try:
            with Installed(8080) as svc:
                svc.start(timeout=20)
                self.assertTrue(svc.wait_for_stderr("Failed to parse config file: yaml: "))
                self.assertTrue(svc.wait_for_stderr("Use default config"))
                status, _, _ = svc.request("GET", "/healthz")
                self.assertEqual(status, 200)
        finally:
            with open(CONFIG, "w", encoding="utf-8") as f:
                f.write(adapted)

    def step_install_again_and_upgrade(self, version, adapted):
        uid = pwd.getpwnam("tarnwick").pw_uid
        run("dpkg", "-i", DEB)
        run("dpkg", "-i", self.upgrade_package())
        self.assertEqual(installed_version(), version + "+upgrade")
        self.assertEqual(pwd.getpwnam("tarnwick").pw_uid, uid)
        with open(CONFIG, encoding="utf-8") as f:
            self.assertEqual(f.read(), adapted, "the operator's configuration was replaced")
        self.assertFalse(os.path.exists(CONFIG + ".dpkg-dist"))

    def step_remove_while_running(self, port, apache):
        with Installed(port, apache) as svc:
            svc.start(timeout=20)
            run("dpkg", "-r", "tarnwick")
            self.assertFalse(os.path.exists("/usr/bin/tarnwick"))
            self.assertTrue(os.path.exists(CONFIG), "remove must keep the conffile")
            status, _, _ = svc.request("GET", "/healthz")
            self.assertEqual(status, 200, "the running service should outlive the removal")
            svc.signal(signal.SIGTERM)
            self.assertEqual(svc.wait(timeout=15), 0)

    def step_purge(self):
        run("dpkg", "--purge", "tarnwick")
        self.assertNotEqual(run("dpkg-query", "-W", "tarnwick", check=False).returncode, 0)
        left = sorted(path for path in snapshot() - self.before if path not in KEPT)
        self.assertEqual(left, [])
        self.assertTrue(user_exists("tarnwick"), "the system user should stay after a purge")


if __name__ == "__main__":
    unittest.main()
