"""Debian's Prometheus scraping private Apaches and one dead target through /probe, with the
relabelling the README documents: the query API shows apache_up 1 for each live target and 0
for the dead one, each under its own instance label."""

import shutil
import tempfile
import unittest

from apache import Apache
from harness import Service, default_config, free_port, write_apachectl
from prometheus import Prometheus


class PrometheusProbeTest(unittest.TestCase):
    def test_relabelled_probes_show_each_target_up_or_down(self):
        apaches = [Apache(), Apache()]
        for instance in apaches:
            instance.start()
            self.addCleanup(instance.stop)
        dead = f"127.0.0.1:{free_port()}"
        live = [f"127.0.0.1:{instance.port}" for instance in apaches]
        # Probes skip the module check; an apachectl that fails proves they do.
        bin_dir = tempfile.mkdtemp(prefix="tarnwick-apachectl-")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        write_apachectl(bin_dir, "exit 1")

        def config(svc):
            return default_config(svc.log_path, svc.port) + (
                "probe:\n  modules:\n    default: {}\n  allowed_targets:\n"
                '    - "127.0.0.0/8"\n')

        with Service(config_text=config, path_prefix=bin_dir) as svc:
            svc.start()
            targets = ", ".join(f"'{t}'" for t in live + [dead])
            job = ("  - job_name: apache\n    metrics_path: /probe\n"
                   "    params:\n      module: [default]\n"
                   f"    static_configs:\n      - targets: [{targets}]\n"
                   "    relabel_configs:\n"
                   "      - source_labels: [__address__]\n        target_label: __param_target\n"
                   "      - source_labels: [__param_target]\n        target_label: instance\n"
                   f"      - target_label: __address__\n        replacement: 127.0.0.1:{svc.port}\n")
            with Prometheus(None, job=job) as prometheus:
                result = prometheus.wait_for(
                    'apache_up{job="apache"}', lambda r: len(r) == 3, "three probed targets")
                up = {sample["metric"]["instance"]: float(sample["value"][1]) for sample in result}
                self.assertEqual(up, {live[0]: 1.0, live[1]: 1.0, dead: 0.0})
                # Every target answered, dead one included: Prometheus's own up is 1 for all.
                scraped = prometheus.query('up{job="apache"}')
                self.assertEqual(sorted(float(s["value"][1]) for s in scraped), [1.0, 1.0, 1.0])
                # Only the probe's own family of the service reaches Prometheus.
                names = {s["metric"]["__name__"] for s in prometheus.query('{job="apache"}')}
                self.assertIn("tarnwick_probe_duration_seconds", names)
                self.assertNotIn("tarnwick_build_info", names)


if __name__ == "__main__":
    unittest.main()
