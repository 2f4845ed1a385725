"""Paths of what ships beside the binary, and one scrape of the service in extended mode."""

import json
import os

from harness import Service
from prometheus import Prometheus, QueryError  # noqa: F401 (used as shipped.Prometheus)

SOURCE_DIR = os.environ.get("TARNWICK_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
RULES = os.path.join(SOURCE_DIR, "contrib", "prometheus", "tarnwick-rules.yml")
RULES_TESTS = os.path.join(SOURCE_DIR, "contrib", "prometheus", "tarnwick-rules.test.yml")
DASHBOARD = os.path.join(SOURCE_DIR, "contrib", "grafana", "tarnwick-apache.json")
UNIT_TEMPLATE = os.path.join(SOURCE_DIR, "packaging", "tarnwick.service.in")
EXAMPLE_CONFIG = os.path.join(SOURCE_DIR, "packaging", "tarnwick.yaml")

# Series Prometheus makes itself for every target, which rules and panels may use.
PROMETHEUS_SERIES = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                     "scrape_samples_post_metric_relabeling", "scrape_series_added"}


def extended_service(apache):
    """The service in extended mode, scraping the given private Apache."""
    return Service(args=["--extended_metrics", "--scrape_uri", apache.status_url],
                   path_prefix=apache.apachectl_dir)


