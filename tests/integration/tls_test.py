"""TLS from the web configuration, against real clients (curl, openssl s_client, Python's ssl):
trust, client-certificate policies, versions, a plain HTTP client, and a certificate replaced
under the running service."""

import shutil
import socket
import ssl
import subprocess
import time
import unittest

from tls import Pki, TlsService, client_context, web_config_text

HEALTHZ_BODY = b'{"status":"ok","message":"tarnwick is running normally."}\n'


def curl(url, *args):
    """(exit code, body, stderr) of one curl fetch."""
    result = subprocess.run(["curl", "-sS", "--max-time", "10", "--noproxy", "*", *args, url],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


def s_client(port, *args):
    """Exit code and output of a handshake by openssl s_client that sends nothing."""
    result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace")


def peer_serial(svc, ca_cert):
    with socket.create_connection((svc.host, svc.port), timeout=10) as raw:
        with client_context(ca_cert).wrap_socket(raw, server_hostname="localhost") as tls:
            return tls.getpeercert()["serialNumber"]


@unittest.skipUnless(shutil.which("curl") and shutil.which("openssl"), "curl or openssl missing")
class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki()
        cls.server_cert, cls.server_key = cls.pki.issue("server")
        cls.client_cert, cls.client_key = cls.pki.issue("client", sans="DNS:scraper.example",
                                                        client=True)
        cls.other_pki = Pki()  # a CA the service does not trust
        cls.foreign_cert, cls.foreign_key = cls.other_pki.issue("foreign", client=True)

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()
        cls.other_pki.close()

    def start(self, extra_tls="", cert=None, key=None):
        svc = TlsService(web_config_text(cert or self.server_cert, key or self.server_key,
                                         extra_tls))
        self.addCleanup(svc.stop)
        svc.start()
        self.assertIn(f"[https://127.0.0.1:{svc.port}]", svc.stdout())
        return svc

    def test_curl_trusting_the_ca_gets_answers_over_http_1_1(self):
        svc = self.start()
        code, body, err = curl(svc.url("/healthz"), "--cacert", self.pki.ca_cert, "-v")
        self.assertEqual((code, body), (0, HEALTHZ_BODY), err)
        self.assertIn("ALPN: server accepted http/1.1", err)
        # Without the CA the certificate is refused by the client: the service is not trusted
        # by accident.
        code, _, err = curl(svc.url("/healthz"))
        self.assertEqual(code, 60, err)
        # Keep-alive: three requests on one TLS connection.
        code, body, err = curl(svc.url("/healthz"), "--cacert", self.pki.ca_cert, "-v",
                               "--next", "--cacert", self.pki.ca_cert, svc.url("/"),
                               "--next", "--cacert", self.pki.ca_cert, svc.url("/healthz"))
        self.assertEqual(code, 0, err)
        self.assertEqual(body.count(HEALTHZ_BODY), 2)
        self.assertIn("Re-using existing connection", err)

    def test_pipelined_requests_in_one_record_are_all_answered(self):
        # Both requests in one TLS record: the second is already read (and decrypted) when the
        # first is answered, and the socket has nothing more to say.
        svc = self.start()
        request = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"
        with socket.create_connection((svc.host, svc.port), timeout=10) as raw:
            with client_context(self.pki.ca_cert).wrap_socket(
                    raw, server_hostname="localhost") as tls:
                tls.sendall(request + request)
                answer = b""
                while answer.count(HEALTHZ_BODY) < 2:
                    chunk = tls.recv(4096)
                    self.assertTrue(chunk, answer)
                    answer += chunk
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK\r\n"), 2)

    def test_client_certificate_policies(self):
        ca = f"  client_ca_file: {self.pki.ca_cert}\n"
        trusted = ("--cert", self.client_cert, "--key", self.client_key)
        foreign = ("--cert", self.foreign_cert, "--key", self.foreign_key)
        # Policy -> whether a handshake with (no certificate, one the CA signed, a foreign one)
        # succeeds, as Go's crypto/tls defines the policies.
        cases = {
            "NoClientCert": (True, True, True),
            "RequestClientCert": (True, True, True),
            "RequireAnyClientCert": (False, True, True),
            "VerifyClientCertIfGiven": (True, True, False),
            "RequireAndVerifyClientCert": (False, True, False),
        }
        for policy, expected in cases.items():
            # A CA without a policy that looks at certificates is a configuration error.
            svc = self.start(f"  client_auth_type: {policy}\n" + (ca if policy != "NoClientCert"
                                                                   else ""))
            for client_args, accepted in zip(((), trusted, foreign), expected):
                with self.subTest(policy=policy, client=client_args[1:2]):
                    code, body, err = curl(svc.url("/healthz"), "--cacert", self.pki.ca_cert,
                                           *client_args)
                    if accepted:
                        self.assertEqual((code, body), (0, HEALTHZ_BODY), err)
                    else:
                        # Refused during the handshake (TLS 1.3 reports it on the first read).
                        self.assertIn(code, (35, 56), err)
                        self.assertEqual(body, b"")
            svc.stop()

    def test_client_allowed_sans(self):
        other_cert, other_key = self.pki.issue("other-client", sans="DNS:other.example",
                                               client=True)
        svc = self.start(f"  client_auth_type: RequireAndVerifyClientCert\n"
                         f"  client_ca_file: {self.pki.ca_cert}\n"
                         f"  client_allowed_sans: [scraper.example, 10.0.0.1]\n")
        code, body, err = curl(svc.url("/healthz"), "--cacert", self.pki.ca_cert, "--cert",
                               self.client_cert, "--key", self.client_key)
        self.assertEqual((code, body), (0, HEALTHZ_BODY), err)
        code, body, err = curl(svc.url("/healthz"), "--cacert", self.pki.ca_cert, "--cert",
                               other_cert, "--key", other_key)
        self.assertNotEqual(code, 0, err)
        self.assertEqual(body, b"")
        self.assertTrue(svc.wait_for_stderr("client certificate has none of the allowed SANs", 5),
                        svc.stderr())

    def test_protocol_versions(self):
        svc = self.start()  # the default minimum: TLS 1.2
        code, out = s_client(svc.port, "-tls1_1")
        self.assertNotEqual(code, 0, out)
        self.assertIn("alert protocol version", out)
        code, out = s_client(svc.port, "-tls1_2")
        self.assertEqual(code, 0, out)
        self.assertIn("Protocol  : TLSv1.2", out)
        svc.stop()

        svc = self.start("  min_version: TLS13\n")
        self.assertNotEqual(s_client(svc.port, "-tls1_2")[0], 0)
        self.assertEqual(s_client(svc.port, "-tls1_3")[0], 0)
        svc.stop()

        svc = self.start("  max_version: TLS12\n"
                         "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n"
                         "  curve_preferences: [CurveP384]\n")
        code, out = s_client(svc.port)
        self.assertEqual(code, 0, out)
        self.assertIn("Protocol  : TLSv1.2", out)
        self.assertIn("Cipher    : ECDHE-ECDSA-AES128-GCM-SHA256", out)
        self.assertIn("Server Temp Key: ECDH, secp384r1", out)
        self.assertNotEqual(s_client(svc.port, "-tls1_3")[0], 0)
        self.assertNotEqual(s_client(svc.port, "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384")[0], 0)

    def test_plain_http_client_is_told_and_closed(self):
        svc = self.start()
        with socket.create_connection((svc.host, svc.port), timeout=10) as sock:
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            while chunk := sock.recv(4096):
                answer += chunk
        self.assertEqual(answer, b"HTTP/1.0 400 Bad Request\r\n\r\n"
                                 b"Client sent an HTTP request to an HTTPS server.\n")
        code, body, err = curl(svc.url("/healthz"), "--cacert", self.pki.ca_cert)
        self.assertEqual((code, body), (0, HEALTHZ_BODY), err)

    def test_certificate_rotated_under_the_running_service(self):
        cert, key = self.pki.issue("rotating")
        svc = self.start(cert=cert, key=key)
        first = peer_serial(svc, self.pki.ca_cert)
        # A keep-alive connection opened before the rotation.
        raw = socket.create_connection((svc.host, svc.port), timeout=10)
        old = client_context(self.pki.ca_cert).wrap_socket(raw, server_hostname="localhost")
        self.addCleanup(old.close)

        new_cert, new_key = self.pki.issue("rotated")
        shutil.copyfile(new_key, key)
        shutil.copyfile(new_cert, cert)
        deadline = time.monotonic() + 10
        serial = first
        while serial == first and time.monotonic() < deadline:
            time.sleep(0.2)
            serial = peer_serial(svc, self.pki.ca_cert)
        self.assertNotEqual(serial, first, "new connections still get the old certificate")

        # The connection made before keeps its own session and goes on being served.
        old.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = b""
        while not answer.endswith(HEALTHZ_BODY):
            chunk = old.recv(4096)
            self.assertTrue(chunk, answer)
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertIsNone(svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
