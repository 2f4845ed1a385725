"""Test certificates made with openssl in a temporary folder, and the service serving TLS from a
web configuration that names them."""

import os
import shutil
import ssl
import subprocess
import tempfile

from harness import Service


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=30)


class Pki:
    """A test CA and the certificates it signs, as PEM files in one folder (removed by close).
    EC P-256 keys: quick to make."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-pki-")
        self.ca_cert, self.ca_key = self.path("ca.crt"), self.path("ca.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.ca_key, "-out", self.ca_cert, "-days", "2", "-subj",
                "/CN=tarnwick test CA", cwd=self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def issue(self, name, sans="DNS:localhost,IP:127.0.0.1", client=False):
        """Signs a new key's certificate; returns (cert path, key path)."""
        cert, key, csr, ext = (self.path(name + suffix) for suffix in (".crt", ".key", ".csr",
                                                                        ".ext"))
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", csr, "-subj", f"/CN={name}", cwd=self.dir)
        with open(ext, "w", encoding="ascii") as f:
            f.write(f"subjectAltName={sans}\n"
                    f"extendedKeyUsage={'clientAuth' if client else 'serverAuth'}\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
                "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-out", cert, "-days",
                "2", "-extfile", ext, cwd=self.dir)
        return cert, key

    def spki_hash(self, cert):
        """Base64 SHA-256 of the certificate's public key, as Chromium's
        --ignore-certificate-errors-spki-list takes it."""
        pubkey = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"],
                                check=True, capture_output=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pubkey,
                             check=True, capture_output=True).stdout
        digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                                check=True, capture_output=True).stdout
        return subprocess.run(["openssl", "base64"], input=digest, check=True,
                              capture_output=True).stdout.decode().strip()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def web_config_text(cert, key, extra_tls="", extra=""):
    """A web configuration serving TLS with cert and key; extra_tls: further lines of
    tls_server_config (indented by two), extra: further top-level text."""
    return (f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n" + extra_tls + extra)


class TlsService(Service):
    """The service with --web.config.file pointing at web_config (a text written into its
    folder as web.yml, rewritable with write_web_config)."""

    def __init__(self, web_config, args=(), **kwargs):
        super().__init__(args=args, **kwargs)
        self.web_config_path = os.path.join(self.dir, "web.yml")
        self.write_web_config(web_config)
        self.args.append("--web.config.file=" + self.web_config_path)

    def write_web_config(self, text):
        """Replaces the file in one step, as an operator's tools (or a rename) would."""
        temporary = self.web_config_path + ".new"
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, self.web_config_path)

    def url(self, path="/"):
        return f"https://{self.host}:{self.port}{path}"


def client_context(ca_cert, cert=None, key=None):
    """A Python TLS client context trusting ca_cert, with a client certificate when given."""
    context = ssl.create_default_context(cafile=ca_cert)
    if cert:
        context.load_cert_chain(cert, key)
    return context
