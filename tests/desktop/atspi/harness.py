"""The real pieces a person's desktop session has, started in a temporary
folder and stopped again, also on failure: the broker stand-in on loopback,
the service in dry run, a virtual display with a tray host, a session bus with
the accessibility bus, and the window itself."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import qm_ipc


class Sandbox:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.dir = tempfile.mkdtemp(prefix="quillmarsh-atspi-")
        self.procs = []
        self.env = dict(os.environ)
        for sub in ("etc", "state", "log", "run", "home", "xdg"):
            os.makedirs(os.path.join(self.dir, sub))
        os.chmod(os.path.join(self.dir, "xdg"), 0o700)
        self.env.update({
            "QUILLMARSH_AGENT_CONFIG_DIR": self.path("etc"),
            "QUILLMARSH_AGENT_STATE_DIR": self.path("state"),
            "QUILLMARSH_AGENT_LOG_DIR": self.path("log"),
            "QUILLMARSH_AGENT_RUNTIME_DIR": self.path("run"),
            "QUILLMARSH_AGENT_DRYRUN": "1",
            # No probe of a public endpoint: traffic stays on this machine.
            "QUILLMARSH_AGENT_CAPTIVE_PROBE_URL": "",
            "HOME": self.path("home"),
            "XDG_RUNTIME_DIR": self.path("xdg"),
            "XDG_STATE_HOME": self.path("home", "state"),
            "XDG_CONFIG_HOME": self.path("home", "config"),
        })
        self.service = None
        self.gui = None
        self.key = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    @property
    def socket(self):
        return self.path("run", "agent.sock")

    def spawn(self, argv, name, env=None):
        out = open(self.path(name + ".out"), "w")
        err = open(self.path(name + ".err"), "w")
        proc = subprocess.Popen(argv, stdout=out, stderr=err, env=env or self.env,
                                start_new_session=True)
        self.procs.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def close(self):
        for proc in reversed(self.procs):
            self.stop(proc)
        shutil.rmtree(self.dir, ignore_errors=True)

    # ---- the cloud and the service ----------------------------------------

    def start_standin(self):
        self.spawn([self.bin("tools/broker_standin/quillmarsh-broker-standin"), "--auto-approve"],
                   "standin")
        out = self.wait_file_line("standin.out", "ready")
        fields = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.key = fields["provisioning_key"]
        self.standin_url = fields["url"]
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))))
        cfg = json.load(open(os.path.join(root, "config", "base.json")))
        cfg.update({"broker_url": fields["url"],
                    "pinned_broker_spki": fields["pin"].replace("sha256//", ""),
                    "verify_tls": False})
        json.dump(cfg, open(self.path("etc", "base.json"), "w"), indent=2)

    def start_service(self):
        self.service = self.spawn([self.bin("service/quillmarsh-agent-svc")], "service")
        self.wait(lambda: self.try_ask("get_status") is not None, 20, "the service to answer")

    def stop_service(self):
        self.stop(self.service)
        self.service = None

    def ask(self, method, payload=None):
        return qm_ipc.request(self.socket, method, payload)

    def try_ask(self, method, payload=None):
        try:
            return self.ask(method, payload)
        except (OSError, RuntimeError):
            return None

    def cli(self, *args, stdin=None):
        return subprocess.run([self.bin("cli/quillmarsh-agent")] + list(args), env=self.env,
                              input=stdin, capture_output=True, text=True, timeout=60)

    def enrol_sign_in_connect(self):
        done = self.cli("enroll", "--principal", "ana@example.com", stdin=self.key + "\n")
        assert done.returncode == 0, done.stdout + done.stderr
        done = self.cli("sign-in")
        assert done.returncode == 0, done.stdout + done.stderr
        self.wait(lambda: (self.ask("get_status") or {}).get("state") == "connected", 60,
                  "the service to connect")

    # ---- the desktop ------------------------------------------------------

    def start_display(self):
        number = 100 + os.getpid() % 300
        while os.path.exists("/tmp/.X11-unix/X%d" % number):
            number += 1
        self.env["DISPLAY"] = ":%d" % number
        self.spawn(["Xvfb", ":%d" % number, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                   "xvfb")
        self.wait(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number), 10, "Xvfb")
        # A session bus of our own; the accessibility bus starts on it.
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                              "--print-pid=1"], env=self.env, capture_output=True, text=True,
                             check=True).stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        self.bus_pid = int(bus[1])
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.env["QT_ACCESSIBILITY"] = "1"
        self.env["NO_AT_BRIDGE"] = "0"
        launcher = "/usr/libexec/at-spi-bus-launcher"
        self.spawn([launcher], "atspi")
        self.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                    "--height", "32", "--SetDockType", "true", "--transparent", "false"],
                   "trayer")
        time.sleep(1.0)

    def start_gui(self, *args):
        self.gui = self.spawn([self.bin("cli/quillmarsh-agent"), "--gui"] + list(args), "gui")
        return self.gui

    def close_display(self):
        if getattr(self, "bus_pid", None):
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    # ---- helpers ----------------------------------------------------------

    def bin(self, rel):
        return os.path.join(self.build, rel)

    def wait_file_line(self, name, word, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                text = open(self.path(name)).read()
            except OSError:
                text = ""
            if re.search(r"^%s" % word, text, re.M):
                return text
            time.sleep(0.1)
        raise AssertionError("%s never said %s" % (name, word))

    @staticmethod
    def wait(check, seconds, what):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if check():
                return
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + what)
