"""The command line of the real binary: help, man page, completion, errors and "@" files.

The binary runs through a symlink named "tarnwick", so its messages carry that name. Every
case here ends the process during parsing (help, a generated text or an error): a parse that
succeeded would go on to start the service. Before parsing, the service logs its version line
on standard error; what parsing writes follows it.
"""

import fcntl
import os
import pty
import re
import shutil
import struct
import subprocess
import tempfile
import termios
import unittest

import harness

HELP_80 = """usage: tarnwick [<flags>]

Flags:
  -h, --help                    Show context-sensitive help (also try
                                --help-long and --help-man).
  -s, --scrape_uri=SCRAPE_URI   Scrape URI
      --insecure                Ignore server certificate if using https,
                                Default: false.
      --extended_metrics        Publish apache_up, the whole status page and
                                self metrics, Default: false.
      --scrape_timeout=10s      Bound of one fetch of the status page
      --module_check            Check apachectl -M before each fetch, Default:
                                true.
  -c, --config="/etc/kelda-exporter/tarnwick.yaml"  
                                Configuration file
      --rate_limit_interval=1s  rate limit interval
      --rate_limit_size=100     rate limit size
      --use_ratelimit           use rate limit
      --web.config.file=""      Web configuration file: TLS, basic
                                authentication, security headers
      --version                 Show application version.

"""

HELP_60 = """usage: tarnwick [<flags>]

Flags:
  -h, --help                    Show context-sensitive help
                                (also try --help-long and
                                --help-man).
  -s, --scrape_uri=SCRAPE_URI   Scrape URI
      --insecure                Ignore server certificate if
                                using https, Default: false.
      --extended_metrics        Publish apache_up, the
                                whole status page and self
                                metrics, Default: false.
      --scrape_timeout=10s      Bound of one fetch of the
                                status page
      --module_check            Check apachectl -M before
                                each fetch, Default: true.
  -c, --config="/etc/kelda-exporter/tarnwick.yaml"  
                                Configuration file
      --rate_limit_interval=1s  rate limit interval
      --rate_limit_size=100     rate limit size
      --use_ratelimit           use rate limit
      --web.config.file=""      Web configuration file:
                                TLS, basic authentication,
                                security headers
      --version                 Show application version.

"""

# Every help text on one line: 120 columns leave room for all, 32 leave none (which means 80
# columns of text) and 20 less than none (which means no wrapping).
HELP_ONE_LINE = """usage: tarnwick [<flags>]

Flags:
  -h, --help                    Show context-sensitive help (also try --help-long and --help-man).
  -s, --scrape_uri=SCRAPE_URI   Scrape URI
      --insecure                Ignore server certificate if using https, Default: false.
      --extended_metrics        Publish apache_up, the whole status page and self metrics, Default: false.
      --scrape_timeout=10s      Bound of one fetch of the status page
      --module_check            Check apachectl -M before each fetch, Default: true.
  -c, --config="/etc/kelda-exporter/tarnwick.yaml"  
                                Configuration file
      --rate_limit_interval=1s  rate limit interval
      --rate_limit_size=100     rate limit size
      --use_ratelimit           use rate limit
      --web.config.file=""      Web configuration file: TLS, basic authentication, security headers
      --version                 Show application version.

"""

MAN_PAGE = r""".TH tarnwick 1  ""
.SH "NAME"
tarnwick
.SH "SYNOPSIS"
.TP
\fBtarnwick [<flags>]\fR

.SH "DESCRIPTION"

.SH "OPTIONS"
.TP
\fB-h, --help\fR
Show context-sensitive help (also try --help-long and --help-man).
.TP
\fB-s, --scrape_uri=SCRAPE_URI\fR
Scrape URI
.TP
\fB--insecure\fR
Ignore server certificate if using https, Default: false.
.TP
\fB--extended_metrics\fR
Publish apache_up, the whole status page and self metrics, Default: false.
.TP
\fB--scrape_timeout=10s\fR
Bound of one fetch of the status page
.TP
\fB--module_check\fR
Check apachectl -M before each fetch, Default: true.
.TP
\fB-c, --config="/etc/kelda-exporter/tarnwick.yaml"\fR
Configuration file
.TP
\fB--rate_limit_interval=1s\fR
rate limit interval
.TP
\fB--rate_limit_size=100\fR
rate limit size
.TP
\fB--use_ratelimit\fR
use rate limit
.TP
\fB--web.config.file=""\fR
Web configuration file: TLS, basic authentication, security headers
.TP
\fB--version\fR
Show application version.
"""

VISIBLE = ["--help", "--scrape_uri", "--insecure", "--extended_metrics", "--scrape_timeout",
           "--module_check", "--config",
           "--rate_limit_interval", "--rate_limit_size", "--use_ratelimit", "--web.config.file",
           "--version"]


def error(message):
    return f"tarnwick: error: {message}, try --help\n"


def after_version_line(test, stderr):
    """Standard error without the version line the service logs before parsing."""
    first, _, rest = stderr.partition("\n")
    test.assertIn("tarnwick version", first)
    return rest


class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarnwick-cli-")
        cls.program = os.path.join(cls.dir, "tarnwick")
        os.symlink(os.path.abspath(harness.binary()), cls.program)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def run_cli(self, *args, columns=None):
        env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        if columns is not None:
            env["COLUMNS"] = columns
        return subprocess.run([self.program, *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=20)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path

    def assert_ends(self, args, status, stdout="", stderr="", columns=None):
        result = self.run_cli(*args, columns=columns)
        self.assertEqual((result.returncode, result.stdout, after_version_line(self, result.stderr)),
                         (status, stdout, stderr))

    def test_help_at_each_width(self):
        for columns, text in [("80", HELP_80), ("60", HELP_60), ("120", HELP_ONE_LINE),
                              ("32", HELP_ONE_LINE), ("20", HELP_ONE_LINE),
                              (None, HELP_80), ("wide", HELP_80), ("", HELP_80)]:
            with self.subTest(columns=columns):
                self.assert_ends(["--help"], 0, stderr=text, columns=columns)
                self.assert_ends(["--help-long"], 0, stdout=text, columns=columns)

    def test_help_measures_the_terminal_it_goes_to(self):
        # Standard error on a 120-column terminal, COLUMNS unset: the terminal decides.
        for args, fd_name in [(["-h"], "stderr"), (["--help-long"], "stdout")]:
            with self.subTest(args=args):
                master, terminal = pty.openpty()
                try:
                    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
                    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
                    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
                    streams[fd_name] = terminal
                    process = subprocess.Popen([self.program, *args], env=env,
                                               stdin=subprocess.DEVNULL, **streams)
                    os.close(terminal)
                    terminal = -1
                    received = b""
                    while True:
                        try:
                            chunk = os.read(master, 65536)
                        except OSError:  # the terminal's last writer closed it
                            break
                        if not chunk:
                            break
                        received += chunk
                    process.communicate(timeout=20)
                    self.assertEqual(process.returncode, 0)
                    # The terminal turns each line break into "\r\n".
                    text = received.decode().replace("\r\n", "\n")
                    if fd_name == "stderr":
                        text = after_version_line(self, text)
                    self.assertEqual(text, HELP_ONE_LINE)
                finally:
                    os.close(master)
                    if terminal >= 0:
                        os.close(terminal)

    def test_man_page(self):
        self.assert_ends(["--help-man"], 0, stdout=MAN_PAGE)

    def test_version(self):
        # One line on standard output, ranked like the generated texts: it wins over help and
        # over a bad word after it, not over one before it.
        line = r"tarnwick \d+\.\d+\.\d+ \(revision ([0-9a-f]{7,}|unknown), GNU \d+\.\d+\.\d+\)\n"
        for args in (["--version"], ["--help", "--version"], ["--version", "--bogus"],
                     ["--config", "x", "--version"]):
            with self.subTest(args=args):
                result = self.run_cli(*args)
                self.assertEqual((result.returncode, after_version_line(self, result.stderr)),
                                 (0, ""))
                self.assertIsNotNone(re.fullmatch(line, result.stdout), result.stdout)
        self.assert_ends(["--bogus", "--version"], 1, stderr=error("unknown long flag '--bogus'"))

    def test_completion_candidates(self):
        every = "\n".join(VISIBLE)
        for args, stdout in [(["--"], every), (["--ins"], every), (["--config"], ""),
                             (["--config", "/e"], ""), (["--insecure", "--"], every),
                             (["foo"], ""), ([], "")]:
            with self.subTest(args=args):
                self.assert_ends(["--completion-bash", *args], 0, stdout=stdout)

    def test_errors(self):
        cases = [
            (["--foo"], "unknown long flag '--foo'"),
            (["--no-foo"], "unknown long flag '--no-foo'"),
            (["--no-config", "x"], "unknown long flag '--no-config'"),
            (["-x"], "unknown short flag '-x'"),
            (["-"], "unknown short flag '-'"),
            (["-hx"], "unknown short flag '-x'"),
            (["--config"], "expected argument for flag '--config'"),
            (["-c"], "expected argument for flag '-c'"),
            (["--rate_limit_size", "-5"], "expected argument for flag '--rate_limit_size'"),
            (["foo"], "unexpected foo"),
            (["--", "--config", "x"], "unexpected --config"),
            (["--insecure=false"], "unexpected false"),
            (["--config", "a", "--config", "b"], "flag 'config' cannot be repeated"),
            (["--insecure", "--no-insecure"], "flag 'insecure' cannot be repeated"),
            (["--extended_metrics", "--no-extended_metrics"],
             "flag 'extended_metrics' cannot be repeated"),
            (["--extended_metrics=true"], "unexpected true"),
            (["--rate_limit_size", "5x"], 'strconv.ParseFloat: parsing "5x": invalid syntax'),
            (["--rate_limit_size=1e999"],
             'strconv.ParseFloat: parsing "1e999": value out of range'),
            (["--rate_limit_interval=10"], 'time: missing unit in duration "10"'),
            (["--rate_limit_interval=5y"], 'time: unknown unit "y" in duration "5y"'),
            (["--rate_limit_interval=.s"], 'time: invalid duration ".s"'),
            (["@"], "expected @ file to expand arguments from"),
            (["--help", "--bogus"], "unknown long flag '--bogus'"),
            (["--bogus", "--help-man"], "unknown long flag '--bogus'"),
            (["--rate_limit_size=x", "--bogus"], "unknown long flag '--bogus'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_ends(args, 1, stderr=error(message))

    def test_precedence(self):
        every = "\n".join(VISIBLE)
        cases = [
            (["--no-help"], "", HELP_80),
            (["--help", "--rate_limit_size=x"], "", HELP_80),
            (["--help", "--config", "a", "--config", "b"], "", HELP_80),
            (["--help", "--help-man"], MAN_PAGE, ""),
            (["--help-man", "--bogus"], MAN_PAGE, ""),
            (["--help-man", "--help-long"], MAN_PAGE, ""),
            (["--completion-bash", "--con"], every, ""),
            (["--help-man", "--completion-bash", "--"], every, ""),
        ]
        for args, stdout, stderr in cases:
            with self.subTest(args=args):
                self.assert_ends(args, 0, stdout=stdout, stderr=stderr, columns="80")

    def test_argument_files(self):
        args = self.write("args", "--config\n# comment\n/tmp/x.yaml\n")
        # The file gives "--config /tmp/x.yaml": a second --config repeats it, help still wins.
        self.assert_ends([f"@{args}", "--config", "y"], 1,
                         stderr=error("flag 'config' cannot be repeated"))
        self.assert_ends([f"@{args}", "-h"], 0, stderr=HELP_80, columns="80")
        value = self.write("value", "x\n")
        self.assert_ends([f"@{args}", "-s", f"@{value}", "foo"], 1, stderr=error("unexpected foo"))

        missing = os.path.join(self.dir, "missing")
        self.assert_ends([f"@{missing}"], 1, stderr=error(
            f'failed to open arguments file "{missing}": open {missing}: no such file or directory'))
        self.assert_ends([f"@{self.dir}"], 1, stderr=error(
            f'failed to read arguments from "{self.dir}": read {self.dir}: is a directory'))

        selfish = os.path.join(self.dir, "self")
        self.write("self", f"--insecure\n@{selfish}\n")
        self.assert_ends([f"@{selfish}"], 1, stderr=error(
            f'failed to read arguments from "{selfish}": @ files nested more than 10 levels deep'))

        long_line = self.write("long", "a" * 65536 + "\n")
        self.assert_ends([f"@{long_line}"], 1, stderr=error(
            f'failed to read arguments from "{long_line}": read {long_line}: line too long '
            "(the limit is 65536 bytes with the line break)"))

    def test_generated_bash_script_completes_in_bash(self):
        result = self.run_cli("--completion-script-bash")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith("\n_tarnwick_bash_autocomplete() {\n"),
                        result.stdout)
        script = self.write("completion.bash", result.stdout)
        driver = (
            f'source "{script}"\n'
            'complete -p tarnwick\n'
            'for line in "tarnwick --" "tarnwick --ins" "tarnwick --config /e" "tarnwick -"; do\n'
            '  read -r -a COMP_WORDS <<< "$line"\n'
            '  [[ $line == *" " ]] && COMP_WORDS+=("")\n'
            '  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n'
            '  _tarnwick_bash_autocomplete\n'
            '  echo "$line => ${COMPREPLY[*]}"\n'
            'done\n')
        env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        env["PATH"] = self.dir + os.pathsep + env.get("PATH", "")
        shell = subprocess.run(["bash", "--norc", "--noprofile", "-c", driver], env=env,
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(shell.returncode, 0, shell.stderr)
        self.assertEqual(shell.stdout.splitlines(), [
            "complete -F _tarnwick_bash_autocomplete tarnwick",
            "tarnwick -- => " + " ".join(VISIBLE),
            "tarnwick --ins => --insecure",
            "tarnwick --config /e => ",
            "tarnwick - => ",
        ])

    def test_generated_zsh_script(self):
        bash = self.run_cli("--completion-script-bash")
        zsh = self.run_cli("--completion-script-zsh")
        self.assertEqual(zsh.returncode, 0)
        header = ("\n#compdef tarnwick\n"
                  "autoload -U compinit && compinit\n"
                  "autoload -U bashcompinit && bashcompinit\n\n")
        self.assertTrue(zsh.stdout.startswith(header), zsh.stdout)
        # After its header, the same function and registration as the bash script.
        self.assertEqual("\n" + zsh.stdout[len(header):] + "\n", bash.stdout)


if __name__ == "__main__":
    unittest.main()
