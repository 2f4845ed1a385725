"""Four private Apaches whose status page needs something more than a plain GET, with the
certificates and password they need, made with `openssl` and `htpasswd`:

    with SecuredApaches() as peers:            # all four started; stopped and removed on exit
        peers.tls            # https, certificate from a private CA, names 127.0.0.1 and
                             # apache.test (SERVER_NAME)
        peers.client_cert    # the same, and SSLVerifyClient require (a client certificate of
                             # the same CA)
        peers.basic_auth     # http, the status page behind basic auth (USERNAME / PASSWORD)
        peers.vhost          # http, the status page only on the name-based virtual host
                             # VHOST_NAME; the default host answers 404 there
        peers.ca_file, peers.client_cert_file, peers.client_key_file, peers.password_file,
        peers.other_ca_file  # a CA that signed none of them
        peers.scrape_block(name)     # the `scrape:` options (YAML lines, no key) that reach it
        peers.all()                  # {name: Apache}

Each instance is an apache.Apache (status_url, port, stop(), ...). Start them once per test
class: the certificates take about a second, each Apache about 50 ms.
"""

import os
import shutil
import ssl
import subprocess
import tempfile

from apache import Apache

SERVER_NAME = "apache.test"
VHOST_NAME = "status.internal"
USERNAME = "scraper"
PASSWORD = "s3cret-Pa55"

SSL_MODULES = ["socache_shmcb", "ssl"]


def _run(args, cwd):
    done = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {done.stderr.strip()}")


def make_certificates(folder):
    """ca.crt/ca.key, server.crt/key (127.0.0.1, localhost, SERVER_NAME), client.crt/key, and
    other-ca.crt, all PEM, readable by Apache's workers."""
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
          "-subj", "/CN=tarnwick test CA", "-keyout", "ca.key", "-out", "ca.crt"], folder)
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
          "-subj", "/CN=unrelated CA", "-keyout", "other-ca.key", "-out", "other-ca.crt"], folder)
    with open(os.path.join(folder, "server.ext"), "w", encoding="ascii") as f:
        f.write(f"subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:{SERVER_NAME}\n"
                "extendedKeyUsage=serverAuth\n")
    with open(os.path.join(folder, "client.ext"), "w", encoding="ascii") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    for name, subject in (("server", "/CN=127.0.0.1"), ("client", "/CN=tarnwick scraper")):
        _run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
              "-keyout", f"{name}.key", "-out", f"{name}.csr"], folder)
        _run(["openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey",
              "ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext",
              "-out", f"{name}.crt"], folder)
    for entry in os.listdir(folder):
        os.chmod(os.path.join(folder, entry), 0o644)


def _ssl_lines(folder, require_client):
    lines = ["SSLEngine on",
             f"SSLCertificateFile {folder}/server.crt",
             f"SSLCertificateKeyFile {folder}/server.key",
             "SSLSessionCache shmcb:@ROOT@/run/ssl_scache(512000)"]
    if require_client:
        lines += [f"SSLCACertificateFile {folder}/ca.crt", "SSLVerifyClient require",
                  "SSLVerifyDepth 2"]
    return lines


class SecuredApaches:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-secured-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.ca_file = os.path.join(self.dir, "ca.crt")
        self.other_ca_file = os.path.join(self.dir, "other-ca.crt")
        self.client_cert_file = os.path.join(self.dir, "client.crt")
        self.client_key_file = os.path.join(self.dir, "client.key")
        self.password_file = os.path.join(self.dir, "password")
        self.htpasswd_file = os.path.join(self.dir, "htpasswd")
        self.tls = self.client_cert = self.basic_auth = self.vhost = None

    def start(self):
        try:
            make_certificates(self.dir)
            _run(["htpasswd", "-b", "-c", self.htpasswd_file, USERNAME, PASSWORD], self.dir)
            os.chmod(self.htpasswd_file, 0o644)
            with open(self.password_file, "w", encoding="utf-8") as f:
                f.write(PASSWORD + "\n")
            context = ssl.create_default_context(cafile=self.ca_file)
            self.tls = Apache(modules=SSL_MODULES, extra=_ssl_lines(self.dir, False),
                              ssl_context=context).start()
            client_context = ssl.create_default_context(cafile=self.ca_file)
            client_context.load_cert_chain(self.client_cert_file, self.client_key_file)
            self.client_cert = Apache(modules=SSL_MODULES, extra=_ssl_lines(self.dir, True),
                                      ssl_context=client_context).start()
            self.basic_auth = Apache(
                modules=["auth_basic", "authn_core", "authn_file", "authz_user"],
                status_location=False,
                extra=["<Location /server-status>", "    SetHandler server-status",
                       "    AuthType Basic", '    AuthName "status"',
                       f"    AuthUserFile {self.htpasswd_file}", "    Require valid-user",
                       "</Location>"]).start()
            self.vhost = Apache(status_location=False, extra=[
                # The first virtual host is the default one: no status page there.
                "<VirtualHost *:*>", "    ServerName default.invalid", "</VirtualHost>",
                "<VirtualHost *:*>", f"    ServerName {VHOST_NAME}",
                "    <Location /server-status>", "        SetHandler server-status",
                "        Require local", "    </Location>", "</VirtualHost>"]).start()
        except BaseException:
            self.close()
            raise
        return self

    def all(self):
        return {"tls": self.tls, "client_cert": self.client_cert,
                "basic_auth": self.basic_auth, "vhost": self.vhost}

    def scrape_block(self, name):
        """The options that reach the named instance, as YAML lines of a `scrape:` block (or a
        probe module) without the key, indented by two spaces."""
        blocks = {
            "tls": [f"tls: {{ca_file: {self.ca_file}}}"],
            "client_cert": ["tls:", f"  ca_file: {self.ca_file}",
                            f"  cert_file: {self.client_cert_file}",
                            f"  key_file: {self.client_key_file}"],
            "basic_auth": ["basic_auth:", f"  username: {USERNAME}",
                           f"  password_file: {self.password_file}"],
            "vhost": ["headers:", f"  Host: {VHOST_NAME}"],
        }
        return "".join(f"  {line}\n" for line in blocks[name])

    def close(self):
        for instance in (self.tls, self.client_cert, self.basic_auth, self.vhost):
            if instance is not None:
                instance.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False
