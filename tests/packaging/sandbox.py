"""Runs a command the way the systemd unit would run the service, without systemd, and a
private Apache whose configuration sits where Debian puts Apache's.

This machine has no running systemd, so the unit's file-system and privilege settings are
reproduced in a private mount namespace (util-linux `unshare`, `mount`, `setpriv`), read
from the unit file itself so that the two cannot drift apart:

  ProtectSystem=strict   every mount read-only except /proc, /sys, /dev and the writable paths
  LogsDirectory=         /var/log/<name> (or the path given) stays writable
  PrivateTmp=yes         fresh /tmp and /var/tmp
  ProtectHome=yes        empty, read-only /home, /root and /run/user
  User=, Group=          the ids the service runs as (a test may name another unprivileged user)
  NoNewPrivileges=yes, CapabilityBoundingSet=   setpriv --no-new-privs, empty bounding set
  UMask=                 the umask

Not reproduced: the seccomp filters (SystemCallFilter, RestrictAddressFamilies,
MemoryDenyWriteExecute, LockPersonality ...), PrivateDevices and the kernel-protection
settings. They take effect only in the kernel, and a scrape is the only way to know that
they leave `apachectl -M` alone; see README.

PrivateApache copies the machine's /etc/apache2 to a temporary folder, changes only the
listening address and the run-time folders (so nothing of the machine's own Apache is
touched) and mounts the copy over /etc/apache2 in the namespaces of its own processes and of
the sandbox: the stock /usr/sbin/apachectl then reads it exactly as it reads Debian's.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

from harness import free_port

SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def unit_settings(path):
    """The [Service] settings of a unit file as {key: [values in order]}."""
    settings, section = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            if section == "Service" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def _mount_points():
    points = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            point = line.split()[4].replace("\\040", " ")
            points.append(point)
    return points


def _under(path, roots):
    return any(path == root or path.startswith(root.rstrip("/") + "/") for root in roots)


def sandbox_script(settings, command, binds=(), user=None, group=None, logs_dir=None):
    """A shell script that, run as root in a fresh mount namespace, applies the unit's
    settings and then executes command (a list) as the unit's user. logs_dir stands in for
    the unit's LogsDirectory (a test that must not touch /var/log)."""
    if settings.get("ProtectSystem", [""])[-1] != "strict":
        raise ValueError("the unit does not set ProtectSystem=strict")
    writable = list(settings.get("ReadWritePaths", []))
    for name in settings.get("LogsDirectory", []):
        writable.append(logs_dir or (name if name.startswith("/") else "/var/log/" + name))
    lines = ["set -e"]
    for source, target in binds:                    # e.g. the private /etc/apache2
        lines.append(f"mount --bind {shlex.quote(source)} {shlex.quote(target)}")
    for path in writable:
        lines.append(f"mount --bind {shlex.quote(path)} {shlex.quote(path)}")
    api = ("/proc", "/sys", "/dev")
    for point in sorted(set(_mount_points()) | {t for _, t in binds}):
        if _under(point, api) or point in writable:
            continue
        lines.append(f"mount -o remount,bind,ro {shlex.quote(point)} 2>/dev/null || true")
    # ro remounts of the whole tree must not reach the writable paths bound above.
    for path in writable:
        lines.append(f"mount -o remount,bind,rw {shlex.quote(path)}")
    # A remount that failed unnoticed would leave a weaker sandbox than the unit's: even root
    # must not be able to write to the root folder now.
    lines.append("if touch /.tarnwick-sandbox-probe 2>/dev/null; then "
                 "rm -f /.tarnwick-sandbox-probe; echo 'sandbox: / is writable' >&2; exit 97; fi")
    if settings.get("PrivateTmp", ["no"])[-1] == "yes":
        lines += ["mount -t tmpfs -o mode=1777 tmpfs /tmp",
                  "mount -t tmpfs -o mode=1777 tmpfs /var/tmp"]
    if settings.get("ProtectHome", ["no"])[-1] == "yes":
        for home in ("/home", "/root", "/run/user"):
            lines.append(f"[ -d {home} ] && mount -t tmpfs -o ro,mode=0755 tmpfs {home} || true")
    user = user or settings["User"][-1]
    group = group or settings.get("Group", [user])[-1]
    setpriv = ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups"]
    if settings.get("NoNewPrivileges", ["no"])[-1] == "yes":
        setpriv.append("--no-new-privs")
    if settings.get("CapabilityBoundingSet", [None])[-1] == "":
        setpriv += ["--bounding-set=-all", "--inh-caps=-all"]
    umask = settings.get("UMask", ["0022"])[-1]
    lines.append(f"umask {umask}")
    lines.append("exec " + " ".join(shlex.quote(a) for a in
                                      setpriv + ["--", "env", "-i", f"PATH={SYSTEMD_PATH}",
                                                 "LANG=C"] + list(command)))
    return "\n".join(lines) + "\n"


def sandboxed(settings, command, binds=(), user=None, group=None, logs_dir=None):
    """The argument list that runs command under the unit's settings."""
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            sandbox_script(settings, command, binds, user, group, logs_dir)]


def exec_start(settings):
    return shlex.split(settings["ExecStart"][-1])


def adapt_config(text, port, scrape_uri, log_path=None):
    """The example configuration with only its addresses changed (and, for a test that must
    not write below /var/log, the log path)."""
    text = re.sub(r"(?m)^port: .*$", f"port: {port}", text)
    text = re.sub(r"(?m)^scrape_uri: .*$", f"scrape_uri: {scrape_uri}", text)
    if log_path is not None:
        text = re.sub(r"(?m)^  log_path: .*$", f"  log_path: {log_path}", text)
    return text


class PrivateApache:
    """Debian's Apache set-up, copied: apache2.conf, envvars, mods-enabled (mod_status with
    "Require local", ExtendedStatus on), sites-enabled; only the port and the run-time
    folders differ. Seen at /etc/apache2 by processes started through bind()."""

    def __init__(self, source="/etc/apache2"):
        self.port = free_port()
        # Below /run, like Debian's /run/apache2 and /run/lock/apache2: apachectl insists on
        # finding its run-time folders before any command, and the unit's PrivateTmp would
        # hide them below /tmp.
        self.dir = tempfile.mkdtemp(prefix="tarnwick-apache2-", dir="/run")
        os.chmod(self.dir, 0o755)
        self.conf_dir = os.path.join(self.dir, "apache2")
        shutil.copytree(source, self.conf_dir, symlinks=True)
        self.run_dir = os.path.join(self.dir, "run")
        for sub in ("run", "lock", "log"):
            os.mkdir(os.path.join(self.dir, sub))
            os.chmod(os.path.join(self.dir, sub), 0o755)
        with open(os.path.join(self.conf_dir, "ports.conf"), "w", encoding="utf-8") as f:
            f.write(f"Listen 127.0.0.1:{self.port}\n")
        sites = os.path.join(self.conf_dir, "sites-enabled")
        for name in os.listdir(sites):
            path = os.path.join(sites, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            os.remove(path)     # a link into sites-available: write a file of our own
            with open(path, "w", encoding="utf-8") as f:
                f.write(re.sub(r"<VirtualHost \*:80>", f"<VirtualHost 127.0.0.1:{self.port}>",
                               text))
        with open(os.path.join(self.conf_dir, "envvars"), "a", encoding="utf-8") as f:
            f.write(f"\n# private instance for a test\n"
                    f"export APACHE_RUN_DIR={self.run_dir}\n"
                    f"export APACHE_PID_FILE={self.run_dir}/apache2.pid\n"
                    f"export APACHE_LOCK_DIR={self.dir}/lock\n"
                    f"export APACHE_LOG_DIR={self.dir}/log\n")
        self.pid_file = os.path.join(self.run_dir, "apache2.pid")

    @property
    def status_url(self):
        return f"http://127.0.0.1:{self.port}/server-status?auto"

    def bind(self):
        """The (source, target) pair that shows this copy at /etc/apache2."""
        return (self.conf_dir, "/etc/apache2")

    def _in_namespace(self, *command):
        # APACHE_STARTED_BY_SYSTEMD keeps apachectl from handing "start" to systemctl,
        # which would start the machine's own Apache instead.
        script = (f"mount --bind {shlex.quote(self.conf_dir)} /etc/apache2 && "
                  "APACHE_STARTED_BY_SYSTEMD=true "
                  + " ".join(shlex.quote(a) for a in command))
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh",
                               "-c", script], capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)

    def start(self):
        run = self._in_namespace("/usr/sbin/apachectl", "start")
        if run.returncode != 0:
            raise RuntimeError(f"apachectl start: {run.stdout}{run.stderr}")
        deadline = time.monotonic() + 15
        while not os.path.exists(self.pid_file):
            if time.monotonic() > deadline:
                raise RuntimeError("private Apache wrote no pid file")
            time.sleep(0.05)
        return self

    def stop(self):
        try:
            with open(self.pid_file, encoding="ascii") as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            pid = None
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pid = None
        deadline = time.monotonic() + 15
        while pid is not None and os.path.exists(f"/proc/{pid}"):
            with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                deadline += 5
            time.sleep(0.05)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()
        return False
