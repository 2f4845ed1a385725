"""The rate limiter on the real binary: 429 on the metrics path only, refill, bad settings."""

import time
import unittest

import harness
from harness import Service, header


class RateLimitTest(unittest.TestCase):
    def setUp(self):
        # Fails at once with a line on its standard error: scrapes still succeed, quickly.
        self.apachectl = harness.StandInApachectl("echo 'no apache here' >&2\nexit 1")
        self.path_prefix = self.apachectl.__enter__()
        self.addCleanup(self.apachectl.__exit__, None, None, None)

    def service(self, *args):
        return Service(args=list(args), path_prefix=self.path_prefix)

    def test_size_one_refuses_the_second_scrape_until_the_next_tick(self):
        with self.service("--use_ratelimit", "--rate_limit_size=1",
                          "--rate_limit_interval=1s") as svc:
            svc.start()
            status, _, _ = svc.request("GET", "/metrics")
            self.assertEqual(status, 200)
            status, headers, body = svc.request("GET", "/metrics")
            self.assertEqual(status, 429)
            self.assertEqual(body, b"rate limited")
            self.assertEqual(header(headers, "Content-Type"), "text/html")

            # The other routes never take a token, however empty the bucket is.
            for path in ("/", "/healthz", "/favicon.ico") * 3:
                status, _, _ = svc.request("GET", path)
                self.assertEqual(status, 200, path)

            # One tick later there is a token again.
            deadline = time.monotonic() + 5
            while True:
                status, _, _ = svc.request("GET", "/metrics")
                if status == 200 or time.monotonic() > deadline:
                    break
                self.assertEqual(status, 429)
                time.sleep(0.1)
            self.assertEqual(status, 200, "no token came back within 5 s")

            self.assertTrue(svc.wait_for_log(
                "ratelimit middleware init rateLimitInterval: 1s, rateLimitSize: 1"), svc.log_text())
            self.assertIn("ratelimit middleware init", svc.log_text())

    def test_limiter_that_cannot_be_built_fails_set_up(self):
        cases = [
            (["--rate_limit_size=0"], "limit must be greater than zero"),
            (["--rate_limit_size=0", "--rate_limit_interval=0s"], "limit must be greater than zero"),
            (["--rate_limit_interval=0s"], "invalid limit"),
        ]
        for args, error in cases:
            with self.subTest(args=args), self.service("--use_ratelimit", *args) as svc:
                svc.launch()
                self.assertEqual(svc.wait(), 1, svc._describe("exit status"))
                log = svc.log_text()
                self.assertIn("ratelimit middleware init error: " + error, log)
                self.assertNotIn("rateLimitInterval", log)
                self.assertIn(error, svc.stderr())
                self.assertNotIn("Listening and serving", svc.stdout())

    def test_options_have_no_effect_without_use_ratelimit(self):
        with self.service("--rate_limit_size=0", "--rate_limit_interval=0s") as svc:
            svc.start()
            for _ in range(5):
                status, _, _ = svc.request("GET", "/metrics")
                self.assertEqual(status, 200)
            self.assertNotIn("ratelimit middleware", svc.log_text())


if __name__ == "__main__":
    unittest.main()
