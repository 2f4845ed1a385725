"""The landing page as a browser renders it: headless Chromium against the real binary."""

import html.parser
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

from harness import Service

ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "artifacts")
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
]


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class DomReader(html.parser.HTMLParser):
    """Collects the title, the heading, the links and the version paragraph of the DOM."""

    def __init__(self):
        super().__init__()
        self.title = ""
        self.heading = ""
        self.links = []
        self.version = ""
        self._in = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a":
            self.links.append([attrs.get("href"), ""])
            self._in = "a"
        elif tag == "title" or tag == "h1":
            self._in = tag
        elif tag == "p" and attrs.get("class") == "version":
            self._in = "version"

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in == "title":
            self.title += data
        elif self._in == "h1":
            self.heading += data
        elif self._in == "a":
            self.links[-1][1] += data
        elif self._in == "version":
            self.version += data


def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG without interlacing."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(b"\x89PNG\r\n\x1a\n"), "not a PNG"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                row[i] = (row[i] + pred) & 0xFF
        rows.append([tuple(row[x * channels:x * channels + 3]) for x in range(width)])
        previous = row
    return width, height, rows


@unittest.skipUnless(chromium(), "chromium is not installed")
class LandingPageInBrowserTest(unittest.TestCase):
    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="tarnwick-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, True)

    def run_chromium(self, *args):
        command = ["timeout", "60", chromium()] + CHROMIUM_FLAGS + [
            "--user-data-dir=" + self.profile] + list(args)
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=90)

    def test_page_renders_with_title_links_and_style(self):
        with Service() as svc:
            svc.start()
            url = f"http://{svc.host}:{svc.port}/"

            result = self.run_chromium("--dump-dom", url)
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
            dom = DomReader()
            dom.feed(result.stdout.decode("utf-8"))
            self.assertEqual(dom.title, "tarnwick")
            self.assertEqual(dom.heading, "tarnwick")
            self.assertEqual(dom.links, [["/metrics", "Metrics"], ["/healthz", "Health Check"]])
            self.assertTrue(dom.version.startswith("Version: "), dom.version)

            os.makedirs(ARTIFACTS, exist_ok=True)
            screenshot = os.path.join(ARTIFACTS, "landing_page.png")
            if os.path.exists(screenshot):
                os.unlink(screenshot)
            result = self.run_chromium("--screenshot=" + screenshot, "--window-size=1000,700", url)
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
            self.assertTrue(os.path.getsize(screenshot) > 0)

        # The style sheet took effect: the corners show the blue gradient, not a white page.
        # (The right-hand edge is a scroll bar: the page is taller than the window.)
        width, height, rows = png_pixels(screenshot)
        self.assertEqual((width, height), (1000, 700))
        for x, y in ((2, 2), (width - 40, 2), (2, height - 3), (width - 40, height - 3)):
            r, g, b = rows[y][x]
            self.assertGreater(b, 180, (x, y, rows[y][x]))
            self.assertLess(r, 140, (x, y, rows[y][x]))


if __name__ == "__main__":
    unittest.main()
