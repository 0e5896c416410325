#!/usr/bin/python3
"""The uploader as a new player meets it, on a real X display with a tray.

Starts its own X server (Xvfb), a private D-Bus session (with the
accessibility bus it activates), trayer as the tray host and a loopback
league server, in a private network namespace when one can be made. Then:

1. First start without settings -> the setup window; a folder typed in ->
   "저장" -> the tray icon; the tray menu's texts and states while another
   setup window holds its port, and once it is free; "종료" -> exit status 0.
2. Started again with the test's server as a hand-edited server_url (the
   window saves the build's league server, and a running watcher keeps the
   server it started with): a replay of today -> the notification
   "게임 등록됨: 12:8" titled "VornEK 업로더" -> "종료" -> exit status 0.

Windows and boxes are read and driven through the accessibility bus, the
icon is clicked with xdotool. Screenshots go to screenshots/.

usage: end_to_end.py UPLOADER REPLAY_TOOL [--footprint SECONDS]
With --footprint, the tray's resident memory and its CPU use while idle
over SECONDS are printed after the upload (figures, not checks).
Exit status 77 (skipped) when a needed tool is missing or the ports are held.
"""

import importlib.util
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SKIP = 77
TOOLS = ["Xvfb", "trayer", "dbus-daemon", "dbus-monitor", "xdotool", "xwininfo", "import"]
APP_TITLE = "VornEK 업로더"
NOTICE = "게임 등록됨: 12:8"  # the test server's score for every game
SETUP_PORT = 49722
PORTS = (49721, SETUP_PORT)
SHOTS = os.path.abspath("screenshots")


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def fail(reason):
    raise AssertionError(reason)


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def enter_private_network():
    """Re-runs this script in fresh network and process namespaces (every
    service dies with it); runs it here when that cannot be done."""
    if os.environ.get("VEK_E2E_INSIDE"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # A folder of X sockets of its own: the machine's may belong to a
        # user that a user namespace cannot write as.
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"],
                       capture_output=True)
        print("in a private network namespace")
        return
    base = ["unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    for prefix in (base, base[:1] + ["--user", "--map-root-user"] + base[1:]):
        if shutil.which("unshare") and shutil.which("ip") and subprocess.run(
                prefix + ["ip", "link", "set", "lo", "up"], capture_output=True).returncode == 0:
            os.environ["VEK_E2E_INSIDE"] = "1"
            os.execvp(prefix[0], prefix + [sys.executable] + sys.argv)
    held = [p for p in PORTS if not port_free(p)]
    if held:
        skip(f"no private network namespace (unshare --net refused) and port {held} is in use")
    print("note: no private network namespace; running on the machine's loopback")


class LeagueServer:
    """The submit endpoint on 127.0.0.1; answers every game "inserted"."""

    def __init__(self):
        self.submits = 0
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.path != "/season2/submit":
                    self.send_error(404)
                    return
                server.submits += 1
                body = json.dumps({"status": "inserted", "score": "12:8", "is_valid": True})
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body.encode())))
                self.end_headers()
                self.wfile.write(body.encode())

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()


class Session:
    """Xvfb, a private D-Bus session, trayer; stopped in reverse order."""

    def __init__(self, home):
        self.processes = []
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"),
                        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LANG="C.UTF-8")
        for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR", "APPDATA",
                     "USERPROFILE", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
            self.env.pop(name, None)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        read, write = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                    "-nolisten", "tcp"], pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as pipe:
            self.env["DISPLAY"] = ":" + pipe.readline().strip()
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.monitor = self.start(
            ["dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"],
            stdout=subprocess.PIPE, text=True)
        self.notify_calls = []
        threading.Thread(target=lambda: self.notify_calls.extend(self.monitor.stdout),
                         daemon=True).start()
        self.start(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                    "--width", "120", "--heighttype", "pixel", "--height", "32"])
        os.environ.update({k: self.env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")})
        wait_for(lambda: window_under("panel", None), "the tray host's panel")

    def start(self, args, **kw):
        p = subprocess.Popen(args, env=self.env, stderr=subprocess.DEVNULL, **kw)
        self.processes.append(p)
        return p

    def stop(self):
        for p in reversed(self.processes):
            p.terminate()
        for p in reversed(self.processes):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def wait_for(check, what, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    fail(f"timed out waiting for {what}")


def window_under(parent_name, child_name):
    """The X window id named `child_name` inside the top-level `parent_name`
    (the parent's own id when `child_name` is None), from xwininfo's tree."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True,
                          text=True).stdout.splitlines()
    for i, line in enumerate(tree):
        if f'"{parent_name}": (' not in line:
            continue
        if child_name is None:
            return line.split()[0]
        depth = len(line) - len(line.lstrip())
        for inner in tree[i + 1:]:
            if inner.strip() and len(inner) - len(inner.lstrip()) <= depth:
                break
            if f'"{child_name}": (' in inner:
                return inner.split()[0]
    return None


def screenshot(name, window="root"):
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["import", "-window", window, os.path.join(SHOTS, name + ".png")],
                   capture_output=True)


class Accessibility:
    """The program's widgets as the accessibility bus shows them."""

    def __init__(self, app_name):
        import pyatspi
        from gi.repository import GLib
        self.pyatspi, self.glib, self.app_name = pyatspi, GLib, app_name

    def _walk(self, node, out):
        if node is None:
            return out
        out.append(node)
        for i in range(node.childCount):
            self._walk(node.getChildAtIndex(i), out)
        return out

    def nodes(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
        out = []
        for app in apps:
            try:
                if app is not None and app.name == self.app_name:
                    self._walk(app, out)
            except Exception:  # an application that left the bus meanwhile
                pass
        return out

    def find(self, role, name=None, within=None):
        for node in (self._walk(within, []) if within else self.nodes()):
            try:
                if node.getRoleName() == role and (name is None or node.name == name):
                    return node
            except Exception:
                pass
        return None

    def wait_find(self, role, name=None, timeout=20.0):
        return wait_for(lambda: self.find(role, name), f"{role} {name!r}", timeout)

    def press(self, node):
        node.queryAction().doAction(0)

    def popup_menu(self, open_menu, then=None, timeout=10.0):
        """Opens the menu with `open_menu` and returns its entries as (text,
        enabled) or (None, False) for a separator; `then(menu_node)` runs
        while it is shown."""
        found = {}
        P = self.pyatspi

        def listener(event):
            try:
                if event.source.getRoleName() != "popup menu" or not event.detail1 or found:
                    return
            except Exception:  # an object already gone
                return
            try:
                menu = event.source
                entries = []
                for i in range(menu.childCount):
                    item = menu.getChildAtIndex(i)
                    if item.getRoleName() == "separator":
                        entries.append((None, False))
                    else:
                        entries.append((item.name, item.getState().contains(P.STATE_ENABLED)))
                found["entries"] = entries
                if then:
                    then(menu)
            finally:
                if found:
                    P.Registry.stop()

        def give_up():
            P.Registry.stop()
            return False

        P.Registry.registerEventListener(listener, "object:state-changed:showing")
        sources = [self.glib.timeout_add(200, lambda: open_menu() and False),
                   self.glib.timeout_add(int(timeout * 1000), give_up)]
        P.Registry.start()
        P.Registry.deregisterEventListener(listener, "object:state-changed:showing")
        for source in sources:  # neither may stop a later menu's loop
            context = self.glib.MainContext.default()
            found_source = context.find_source_by_id(source)
            if found_source and not found_source.is_destroyed():
                self.glib.source_remove(source)
        if "entries" not in found:
            fail("the tray menu never showed")
        return found["entries"]


def main():
    if len(sys.argv) not in (3, 5) or (len(sys.argv) == 5 and sys.argv[3] != "--footprint"):
        sys.exit(__doc__)
    uploader, replay_tool = sys.argv[1:3]
    footprint = float(sys.argv[4]) if len(sys.argv) == 5 else None
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        skip("missing " + ", ".join(missing))
    # Only looked up here: importing it connects to the accessibility bus,
    # which exists once the session runs.
    if importlib.util.find_spec("pyatspi") is None:
        skip("python3-pyatspi is not installed for " + sys.executable)
    enter_private_network()

    home = tempfile.mkdtemp(prefix="vek-e2e-")
    server = LeagueServer()
    session = Session(home)
    test = Test(session, server, home, uploader, replay_tool)
    try:
        test.first_start()
        test.upload(footprint)
    except BaseException:
        test.report()
        screenshot("failure")
        raise
    finally:
        test.stop()
        session.stop()
        server.stop()
        shutil.rmtree(home, ignore_errors=True)
    print("end-to-end: passed")


def print_footprint(pid, seconds):
    """Resident memory now and the CPU share of one core over `seconds`."""
    def cpu_seconds():
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    time.sleep(5)  # the balloon's own drawing and the save after the upload
    start, begun = cpu_seconds(), time.monotonic()
    time.sleep(seconds)
    share = (cpu_seconds() - start) / (time.monotonic() - begun) * 100
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    rss = {key: status[key].strip() for key in ("VmRSS", "RssAnon", "RssFile")}
    print(f"footprint: {rss['VmRSS']} resident ({rss['RssAnon']} anonymous, "
          f"{rss['RssFile']} mapped files), {share:.3f}% of one core idle over {seconds:.0f} s")


class Test:
    def __init__(self, session, server, home, uploader, replay_tool):
        self.session, self.server, self.replay_tool = session, server, replay_tool
        self.replays = os.path.join(home, "replays")
        os.makedirs(self.replays)
        self.app_folder = os.path.join(home, "VornEK_Uploader")
        self.uploader = uploader
        self.name = os.path.basename(uploader)
        self.ui = Accessibility(self.name)
        self.output = open(os.path.join(home, "uploader.out"), "w+")
        self.program = None

    def start(self):
        self.program = subprocess.Popen([self.uploader], env=self.session.env,
                                        stdout=self.output, stderr=self.output)

    def stop(self):
        if self.program and self.program.poll() is None:
            self.program.kill()
            self.program.wait()

    def report(self):
        if self.program:
            status = self.program.poll()
            print("--- uploader " + ("still runs" if status is None else f"ended: {status}"))
        print("--- uploader output ---")
        self.output.seek(0)
        print(self.output.read())
        log = os.path.join(self.app_folder, "client.log")
        if os.path.exists(log):
            print("--- client.log ---")
            print(open(log, encoding="utf-8").read())

    def config(self):
        with open(os.path.join(self.app_folder, "config.json"), encoding="utf-8") as f:
            return json.load(f)

    def first_start(self):
        """No settings: the setup window, a folder typed in, "저장", the tray;
        its menu while another setup window holds the port; "종료"."""
        self.start()
        window = self.ui.wait_find("filler")
        title = window.name
        if not (title.startswith("VornEK 리플 자동 업로더 v") and title.endswith(" — 설정")):
            fail(f"setup window title {title!r}")
        screenshot("setup_window", window_under(title, None) or "root")
        self.ui.find("text", within=window).queryEditableText().setTextContents(self.replays)
        self.ui.press(self.ui.find("push button", "저장", within=window))
        saved = self.ui.wait_find("alert", "저장됨")
        self.ui.press(self.ui.find("push button", None, within=saved))
        config = self.config()
        if list(config) != ["server_url", "replay_dir"] or config["replay_dir"] != self.replays:
            fail(f"config.json after the save: {config}")

        self.wait_icon()  # straight on into the tray
        screenshot("tray")
        with socket.socket() as held:  # another setup window is open
            held.bind(("127.0.0.1", SETUP_PORT))
            held.listen(1)
            entries = self.ui.popup_menu(self.click_icon, then=lambda menu: screenshot("menu"))
            check_menu(entries, "설정 창 열림 (닫은 뒤 이용)", False)
            subprocess.run(["xdotool", "key", "Escape"])
        time.sleep(0.3)
        self.quit_from_menu()

    def upload(self, footprint):
        """Started again with the test's league server in the settings (a
        hand-edited server_url): a replay of today becomes a notification."""
        config = self.config()
        config["server_url"] = self.server.url
        with open(os.path.join(self.app_folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False, indent=2)
        self.start()
        self.wait_icon()
        staged = os.path.join(self.replays, "game.tmp")
        subprocess.run([self.replay_tool, staged, "654321"], check=True)
        os.rename(staged, os.path.join(self.replays, "LastReplay.w3g"))
        shown = wait_for(self.notification, "the notification of the registered game", 30)
        screenshot("notification")
        print(f"notification: {shown}")
        if self.server.submits != 1:
            fail(f"{self.server.submits} submits reached the server")
        if footprint:
            print_footprint(self.program.pid, footprint)
        self.quit_from_menu()

    def wait_icon(self):
        self.icon = wait_for(lambda: window_under("panel", self.name), "the tray icon")

    def click_icon(self):
        subprocess.run(["xdotool", "mousemove", "--window", self.icon, "5", "5", "click", "3"])
        return True

    def notification(self):
        """The notification's text, from Qt's own balloon (XEmbed tray) or
        from a call to the desktop's notification service."""
        for node in self.ui.nodes():
            try:
                if node.getRoleName() == "label" and node.name == APP_TITLE:
                    box = node.parent
                    texts = [box.getChildAtIndex(i).name for i in range(box.childCount)]
                    if NOTICE in texts:
                        return NOTICE
            except Exception:  # a balloon that closed meanwhile
                pass
        calls = "".join(self.session.notify_calls)
        if APP_TITLE in calls and NOTICE in calls:
            return "(desktop notification) " + NOTICE
        return None

    def quit_from_menu(self):
        def choose_quit(menu):
            for i in range(menu.childCount):
                if menu.getChildAtIndex(i).name == "종료":
                    try:
                        self.ui.press(menu.getChildAtIndex(i))
                    except Exception:  # the program may end before it answers
                        pass

        entries = self.ui.popup_menu(self.click_icon, then=choose_quit)
        check_menu(entries, "자동 업로드 실행 중", True)
        try:
            status = self.program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            fail("the program still runs after 종료")
        if status != 0:
            fail(f"exit status {status} after 종료")


def check_menu(entries, second, settings_enabled):
    """The eight entries: (text, enabled), a separator as (None, False)."""
    want = [("VornEK 업로더 v", False), (second, False), (None, False),
            ("설정 열기", settings_enabled), ("버전 정보", True), ("로그 열기", True),
            (None, False), ("종료", True)]
    ok = len(entries) == len(want) and entries[0][0].startswith(want[0][0])
    ok = ok and entries[0][1] == want[0][1] and entries[1:] == want[1:]
    if not ok:
        fail(f"menu {entries}, expected {want}")


if __name__ == "__main__":
    main()
