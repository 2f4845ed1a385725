"""/probe against real peers: four private Apaches that each need a module (private CA,
client certificate, basic auth, name-based virtual host) give apache_up 1 through their module
and 0 without it; then Debian's Prometheus probes all of them and one dead target with the
relabelling the README documents, and its query API shows apache_up 1 for each live target and
0 for the dead one, each under its own instance label."""

import shutil
import tempfile
import unittest
import urllib.parse

from harness import Service, default_config, free_port, write_apachectl
from prometheus import Prometheus
from secured_apaches import SecuredApaches

NAMES = ("tls", "client_cert", "basic_auth", "vhost")


def sample(body, name):
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


class ProbeRealPeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = SecuredApaches().start()
        # Probes skip the module check; an apachectl that fails proves they do.
        cls.bin_dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        write_apachectl(cls.bin_dir, "exit 1")

    @classmethod
    def tearDownClass(cls):
        cls.peers.close()
        shutil.rmtree(cls.bin_dir, ignore_errors=True)

    def target(self, name):
        instance = self.peers.all()[name]
        if name in ("tls", "client_cert"):
            return f"https://127.0.0.1:{instance.port}/server-status?auto"
        return f"127.0.0.1:{instance.port}"

    def service(self):
        modules = "".join(
            f"    {name}:\n" + self.peers.scrape_block(name).replace("\n  ", "\n      ")
            .replace("  ", "      ", 1) for name in NAMES)

        def config(svc):
            return default_config(svc.log_path, svc.port) + (
                "probe:\n  modules:\n" + modules + '  allowed_targets:\n    - "127.0.0.0/8"\n')
        return Service(config_text=config, path_prefix=self.bin_dir)

    def test_each_peer_is_up_through_its_module_only(self):
        with self.service() as svc:
            svc.start()
            for name in NAMES:
                query = urllib.parse.urlencode({"target": self.target(name), "module": name})
                with self.subTest(name=name):
                    status, _, body = svc.request("GET", "/probe?" + query)
                    self.assertEqual((status, sample(body, "apache_up")), (200, 1), body[:300])
                    status, _, body = svc.request(
                        "GET", "/probe?" + urllib.parse.urlencode({"target": self.target(name)}))
                    self.assertEqual((status, sample(body, "apache_up")), (200, 0))
            self.assertTrue(svc.wait_for_stdout("Error fetching Apache status", 5), svc.stdout())
            self.assertNotIn("s3cret", svc.stdout() + svc.stderr() + svc.log_text())

    def test_prometheus_probes_every_peer_and_a_dead_target(self):
        dead = f"127.0.0.1:{free_port()}"
        with self.service() as svc:
            svc.start()

            def job(name, targets, module):
                listed = ", ".join(f"'{t}'" for t in targets)
                return (f"  - job_name: {name}\n    metrics_path: /probe\n"
                        f"    params:\n      module: [{module}]\n"
                        f"    static_configs:\n      - targets: [{listed}]\n"
                        "    relabel_configs:\n"
                        "      - source_labels: [__address__]\n"
                        "        target_label: __param_target\n"
                        "      - source_labels: [__param_target]\n"
                        "        target_label: instance\n"
                        "      - target_label: __address__\n"
                        f"        replacement: 127.0.0.1:{svc.port}\n")

            jobs = "".join(job(f"apache_{name}", [self.target(name)], name) for name in NAMES)
            jobs += job("apache_plain", [dead], "default")
            with Prometheus(None, job=jobs) as prometheus:
                result = prometheus.wait_for(
                    'apache_up{job=~"apache_.*"}', lambda r: len(r) == 5, "five probed targets")
                up = {s["metric"]["instance"]: float(s["value"][1]) for s in result}
                expected = {self.target(name): 1.0 for name in NAMES}
                expected[dead] = 0.0
                self.assertEqual(up, expected)
                names = {s["metric"]["__name__"]
                         for s in prometheus.query('{job="apache_tls"}')}
                self.assertIn("tarnwick_probe_duration_seconds", names)
                self.assertNotIn("tarnwick_build_info", names)


if __name__ == "__main__":
    unittest.main()
