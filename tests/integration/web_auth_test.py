"""--web.config.file on the real binary over plain HTTP: basic auth on every path, security
headers, the rate limiter behind authentication, changes under a running service, set-up
errors."""

import base64
import concurrent.futures
import os
import subprocess
import time
import unittest

import harness
from harness import Service, header


def bcrypt(password, cost=4):
    out = subprocess.run(["htpasswd", "-nbBC", str(cost), "user", password], check=True,
                         capture_output=True, text=True).stdout
    return out.strip().split(":", 1)[1]


def basic(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": f"Basic {token}"}


def web_config(users, headers=None):
    lines = ["basic_auth_users:"] + [f"  {u}: '{h}'" for u, h in users.items()]
    if headers:
        lines += ["http_server_config:", "  headers:"]
        lines += [f"    {name}: {value}" for name, value in headers.items()]
    return "\n".join(lines) + "\n"


def write(path, text):
    # Written beside and renamed over, as a careful operator (or a config tool) does.
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


class WebAuthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hash_secret = bcrypt("secret")
        cls.hash_changed = bcrypt("changed")

    def setUp(self):
        self.apachectl = harness.StandInApachectl("echo 'no apache here' >&2\nexit 1")
        self.path_prefix = self.apachectl.__enter__()
        self.addCleanup(self.apachectl.__exit__, None, None, None)

    def service(self, web_text, *args, config_extra=None):
        svc = Service(args=list(args), path_prefix=self.path_prefix,
                      config_text=None if config_extra is None else
                      (lambda s: harness.default_config(s.log_path, s.port, extra=config_extra)))
        svc.web_path = os.path.join(svc.dir, "web.yml")
        if web_text is not None:
            write(svc.web_path, web_text)
        return svc

    def test_every_path_needs_credentials_and_every_answer_has_the_headers(self):
        text = web_config({"alice": self.hash_secret},
                          {"X-Frame-Options": "deny", "Strict-Transport-Security": "max-age=60"})
        with self.service(text) as svc:
            svc.args += ["--web.config.file=" + svc.web_path]
            svc.start()
            for path in ("/", "/healthz", "/favicon.ico", "/metrics", "/no-such-page"):
                for creds in (None, basic("alice", "wrong"), basic("bob", "secret"),
                              {"Authorization": "Basic not-base64"}):
                    status, headers, body = svc.request("GET", path, headers=creds)
                    self.assertEqual(status, 401, (path, creds))
                    self.assertEqual(header(headers, "WWW-Authenticate"), "Basic")
                    self.assertEqual(body, b"Unauthorized\n")
                    self.assertEqual(header(headers, "X-Frame-Options"), "deny")
                status, headers, body = svc.request("GET", path, headers=basic("alice", "secret"))
                expected = 404 if path == "/no-such-page" else 200
                self.assertEqual(status, expected, (path, body))
                self.assertEqual(header(headers, "X-Frame-Options"), "deny", path)
                self.assertEqual(header(headers, "Strict-Transport-Security"), "max-age=60")
                self.assertIsNone(header(headers, "WWW-Authenticate"))
            # No password or hash is ever written to the log.
            log = svc.log_text()
            self.assertNotIn("secret", log)
            self.assertNotIn(self.hash_secret[7:], log)

    def test_unauthenticated_clients_cannot_drain_the_rate_limiter(self):
        with self.service(web_config({"alice": self.hash_secret})) as svc:
            svc.args += ["--web.config.file", svc.web_path, "--use_ratelimit",
                         "--rate_limit_size=1", "--rate_limit_interval=1h"]
            svc.start()
            for _ in range(10):
                status, _, _ = svc.request("GET", "/metrics")
                self.assertEqual(status, 401)
            status, _, _ = svc.request("GET", "/metrics", headers=basic("alice", "secret"))
            self.assertEqual(status, 200)
            status, _, body = svc.request("GET", "/metrics", headers=basic("alice", "secret"))
            self.assertEqual((status, body), (429, b"rate limited"))

    def test_a_flood_of_wrong_passwords_does_not_hold_up_other_clients(self):
        # Cost 10: each wrong password is tens of milliseconds of bcrypt, on threads of their
        # own; the io threads keep answering a client whose password is cached.
        with self.service(web_config({"alice": bcrypt("secret", cost=10)})) as svc:
            svc.args += ["--web.config.file=" + svc.web_path]
            svc.start()
            self.assertEqual(svc.request("GET", "/healthz", headers=basic("alice", "secret"))[0],
                             200)
            with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
                flood = [pool.submit(svc.request, "GET", "/metrics",
                                     headers=basic("alice" if i % 2 else "nobody", f"wrong{i}"))
                         for i in range(24)]
                answered_during_flood = 0
                while not all(f.done() for f in flood):
                    status, _, _ = svc.request("GET", "/healthz", headers=basic("alice", "secret"))
                    self.assertEqual(status, 200)
                    answered_during_flood += 1
                self.assertTrue(all(f.result()[0] == 401 for f in flood))
            self.assertGreater(answered_during_flood, 1)

    def test_changes_apply_without_restart_and_an_invalid_file_keeps_the_last_good_one(self):
        with self.service(web_config({"alice": self.hash_secret})) as svc:
            svc.args += ["--web.config.file=" + svc.web_path]
            svc.start()
            conn = svc.connection()  # one kept-alive connection: changes apply per request
            self.addCleanup(conn.close)

            def status_on_conn(password):
                conn.request("GET", "/healthz", headers=basic("alice", password))
                response = conn.getresponse()
                response.read()
                return response.status

            self.assertEqual(status_on_conn("secret"), 200)  # now cached
            write(svc.web_path, web_config({"alice": self.hash_changed}))
            changed_at = time.monotonic()
            while status_on_conn("secret") == 200:
                self.assertLess(time.monotonic() - changed_at, 2.5, "old password still valid")
                time.sleep(0.05)
            self.assertEqual(status_on_conn("changed"), 200)
            self.assertTrue(svc.wait_for_log("Reloaded web config file"), svc.log_text())

            write(svc.web_path, "basic_auth_users:\n  alice: changed\n")
            # The file is looked at when requests come: keep asking until it has been.
            deadline = time.monotonic() + 5
            while "Failed to reload" not in svc.log_text():
                self.assertLess(time.monotonic(), deadline, svc.log_text())
                self.assertEqual(status_on_conn("changed"), 200)
                time.sleep(0.05)
            error_lines = [l for l in svc.log_text().splitlines() if "Failed to reload" in l]
            self.assertEqual(len(error_lines), 1, error_lines)
            self.assertIn("[ERROR]", error_lines[0])
            self.assertIn("line 2: basic_auth_users.alice: not a bcrypt hash", error_lines[0])
            self.assertNotIn("alice: changed", error_lines[0])
            time.sleep(1.2)  # past another check: still the last good configuration
            self.assertEqual(status_on_conn("changed"), 200)
            self.assertEqual(svc.request("GET", "/healthz")[0], 401)

    def test_config_file_key_and_the_flag_that_wins_over_it(self):
        # The file's key alone turns authentication on.
        with self.service(web_config({"alice": self.hash_secret}),
                          config_extra="web_config_file: @WEB@\n") as svc:
            with open(svc.config_path, encoding="utf-8") as f:
                text = f.read().replace("@WEB@", svc.web_path)
            with open(svc.config_path, "w", encoding="utf-8") as f:
                f.write(text)
            svc.start()
            self.assertEqual(svc.request("GET", "/healthz")[0], 401)
            self.assertEqual(svc.request("GET", "/healthz", headers=basic("alice", "secret"))[0],
                             200)
        # Given, the flag wins: here it names a file without users.
        with self.service("# no users\n", config_extra="web_config_file: /nonexistent/web.yml\n") as svc:
            svc.args += ["--web.config.file=" + svc.web_path]
            svc.start()
            self.assertEqual(svc.request("GET", "/healthz")[0], 200)

    def test_invalid_files_fail_set_up_before_the_listening_line(self):
        def openssl(*args, cwd):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=cwd)

        cases = [
            ("basic_auth_users:\n  alice: secret\n",
             "web config file @WEB@: line 2: basic_auth_users.alice: not a bcrypt hash"),
            ("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  extra: 1\n",
             "web config file @WEB@: line 4: tls_server_config: unknown key \"extra\""),
            ("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
             "  client_auth_type: Always\n",
             "line 4: tls_server_config.client_auth_type: unknown value \"Always\""),
            ("tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
             "web config file @WEB@: tls_server_config.key_file: @DIR@/other.key: does not match "
             "certificate @DIR@/server.crt"),
            ("tls_server_config:\n  cert_file: absent.crt\n  key_file: server.key\n",
             "tls_server_config.cert_file: open @DIR@/absent.crt: no such file or directory"),
            (None, "web config file: open @WEB@: no such file or directory"),
        ]
        for text, error in cases:
            with self.subTest(error=error), self.service(text) as svc:
                for name in ("server", "other"):
                    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-subj", "/CN=localhost", "-days", "1",
                            "-keyout", f"{name}.key", "-out", f"{name}.crt", cwd=svc.dir)
                svc.args += ["--web.config.file=" + svc.web_path]
                svc.launch()
                self.assertEqual(svc.wait(), 1, svc._describe("exit status"))
                self.assertNotIn("Listening and serving", svc.stdout())
                expected = error.replace("@WEB@", svc.web_path).replace("@DIR@", svc.dir)
                # One line on standard error naming the file and the key.
                lines = [l for l in svc.stderr().splitlines() if expected in l]
                self.assertEqual(len(lines), 1, svc.stderr())
                self.assertTrue(lines[0].startswith("web config file"), lines[0])
                self.assertTrue(any("SetUp error: " in l and expected in l
                                    for l in svc.log_text().splitlines()), svc.log_text())
                self.assertNotIn("PRIVATE KEY", svc.stderr() + svc.log_text())


if __name__ == "__main__":
    unittest.main()
