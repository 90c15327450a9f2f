#!/usr/bin/python3
"""The real window as a screen reader meets it.

Starts the broker stand-in, the service (dry run) and quillmarsh-agent --gui on
a virtual display with a tray host and a session bus carrying the
accessibility bus, then reads the window through AT-SPI in five states:
connected, paused, signed out, not allowed (the socket refuses this account)
and offline (the service stopped), after going through the set-up wizard page
by page. In each it walks every tab and the dialogs
a person opens there; between the third and the fourth it quits from the tray
menu with the window open. It fails on:

- text that reads like a program's identifier (snake_case, camelCase, a JSON
  brace, None/True/null);
- an interactive control without an accessible name;
- a value label whose shown text is not what the tree reads for it;
- a page that contradicts the service: the headline against the service's
  state, the kill switch against its state, the sign-in against its sign-in,
  Connect beside Disconnect.

    /usr/bin/python3 window_through_atspi.py BUILD_DIR

Exit status 0 when all held, 1 with the findings listed, 77 when this machine
lacks what the test needs (Xvfb, trayer, pyatspi, setpriv).
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

IDENTIFIER = re.compile(
    r"[a-z0-9]+_[a-z0-9_]+"          # snake_case
    r"|\b[a-z]+[A-Z][a-z]+"          # camelCase
    r"|[{}]|\"[a-z_]+\"\s*:"         # JSON
    r"|\b(None|True|False|null|undefined|NaN)\b")

INTERACTIVE = {"push button", "check box", "radio button", "combo box", "page tab",
               "text", "entry", "password text", "spin button", "toggle button", "menu item",
               "table", "tree table"}

# Text this product does not write: what the host's own programs are called and
# the service's log lines (the Logs tab shows them as they are), and the
# licence catalogue's component names.
OUTSIDE_TEXT_PARENTS = {"Recent connections", "Service log lines", "This window's log lines",
                        "Components and licences", "Full licence text"}

WALKER = r'''
import json, sys, pyatspi

def states(node):
    try:
        return node.getState()
    except Exception:
        return None

def record(node, parent_names, depth):
    try:
        role = node.getRoleName()
        name = node.name or ""
        desc = node.description or ""
    except Exception:
        return None
    st = states(node)
    showing = bool(st and st.contains(pyatspi.STATE_SHOWING))
    text = None
    try:
        ti = node.queryText()
        text = ti.getText(0, -1)
    except Exception:
        pass
    labelled = False
    try:
        for rel in node.getRelationSet():
            if rel.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                labelled = True
    except Exception:
        pass
    out = {"role": role, "name": name, "desc": desc, "text": text, "showing": showing,
           "labelled": labelled, "parents": parent_names[-3:], "children": []}
    # What is not showing (the other tabs, a closed dialog) is not read: a
    # screen reader does not reach it either, and walking it costs seconds.
    if depth > 30 or (not showing and depth > 1):
        return out
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is None:
            continue
        rec = record(child, parent_names + [name], depth + 1)
        if rec:
            out["children"].append(rec)
    return out

def app():
    desk = pyatspi.Registry.getDesktop(0)
    for i in range(desk.childCount):
        a = desk.getChildAtIndex(i)
        if a is not None and a.name == "Quillmarsh":
            return a
    return None

def find(node, role, name):
    if node is None:
        return None
    try:
        if node.getRoleName() == role and (node.name or "") == name:
            return node
        for i in range(node.childCount):
            hit = find(node.getChildAtIndex(i), role, name)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None

def act(node):
    # What a click does: toggle a radio or check box, press a button. Never
    # "SetFocus", which Qt lists first for anything that takes the focus.
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in ("Toggle", "toggle", "Press", "press", "click", "activate"):
        if wanted in names:
            action.doAction(names.index(wanted))
            return True
    action.doAction(0)
    return True

command = sys.argv[1]
a = app()
if a is None:
    print(json.dumps({"error": "no Quillmarsh application on the accessibility bus"}))
    sys.exit(0)
if command == "dump":
    windows = [record(a.getChildAtIndex(i), [], 0) for i in range(a.childCount)]
    print(json.dumps({"windows": [w for w in windows if w]}))
elif command == "press":
    role, name = sys.argv[2], sys.argv[3]
    node = find(a, role, name)
    if node is None:
        print(json.dumps({"error": "no %s named %s" % (role, name)}))
    else:
        try:
            if role == "page tab":
                try:
                    parent = node.parent
                    sel = parent.querySelection()
                    sel.selectChild(node.getIndexInParent())
                except Exception:
                    act(node)
            else:
                act(node)
            print(json.dumps({"pressed": name}))
        except Exception as error:  # gone between finding and pressing
            print(json.dumps({"error": str(error)}))
elif command == "type":
    role, name, text = sys.argv[2], sys.argv[3], sys.argv[4]
    node = find(a, role, name)
    if node is None:
        print(json.dumps({"error": "no %s named %s" % (role, name)}))
    else:
        try:
            node.queryEditableText().setTextContents(text)
            print(json.dumps({"typed": name}))
        except Exception as error:
            print(json.dumps({"error": str(error)}))
'''


class Findings:
    def __init__(self):
        self.items = []

    def add(self, state, where, what):
        line = "%s | %s | %s" % (state, where, what)
        if line not in self.items:
            self.items.append(line)


def atspi(box, *args):
    done = subprocess.run(["/usr/bin/python3", "-c", WALKER] + list(args), env=box.env,
                          capture_output=True, text=True, timeout=120)
    import json
    try:
        return json.loads(done.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise AssertionError("the AT-SPI walker failed: " + done.stderr[-2000:])


def nodes(tree, only_showing=True):
    stack = list(tree.get("windows", []))
    while stack:
        node = stack.pop()
        stack.extend(node["children"])
        if only_showing and not node["showing"]:
            continue
        yield node


def window_named(tree, name):
    for window in tree.get("windows", []):
        if window["name"] == name or window.get("text") == name:
            return window
    return None


def check_tree(tree, state, where, findings):
    for node in nodes(tree):
        role, name, desc, text = node["role"], node["name"], node["desc"], node["text"]
        outside = any(p in OUTSIDE_TEXT_PARENTS for p in node["parents"]) or \
            name in OUTSIDE_TEXT_PARENTS
        if role == "text" and name in OUTSIDE_TEXT_PARENTS:
            continue
        for shown in (name, desc) + ((text,) if role == "label" else ()):
            if shown and not outside and IDENTIFIER.search(shown):
                findings.add(state, where, "identifier-like text in %s: %r" % (role, shown))
        if role in INTERACTIVE and not name.strip() and not node["labelled"]:
            findings.add(state, where, "%s without an accessible name (description %r)"
                         % (role, desc))
        if role == "label" and text and text.strip() and name != text:
            findings.add(state, where, "label shows %r but reads %r" % (text, name))
    # A value that reads as its own title ("Site" beside the caption "Site:")
    # hides the value from whoever listens.
    titles = {n["name"][:-1] for n in nodes(tree) if n["role"] == "label" and
              n["name"].endswith(":")}
    for node in nodes(tree):
        if node["role"] == "label" and node["name"] in titles:
            findings.add(state, where, "a value reads as its title %r" % node["name"])


def label_with_desc(tree, desc):
    for node in nodes(tree, only_showing=False):
        if node["role"] == "label" and node["desc"] == desc:
            return node.get("text") or node["name"]
    return None


def showing_button(tree, name):
    return any(n["role"] == "push button" and n["name"] == name for n in nodes(tree))


def check_status_against_service(tree, state, service_status, findings, offline_words=None):
    headline = label_with_desc(tree, "Protection state") or ""
    if offline_words:
        if not headline.startswith("Offline") or offline_words not in headline:
            findings.add(state, "Status", "headline %r does not say %r" % (headline, offline_words))
        reason = label_with_desc(tree, "Why") or ""
        if not reason:
            findings.add(state, "Status", "offline without a reason")
        updated = label_with_desc(tree, "Last updated") or ""
        if not updated.startswith("Last updated at"):
            findings.add(state, "Status", "stale data without a last-updated time: %r" % updated)
        for button in ("Connect", "Disconnect", "Pause"):
            if showing_button(tree, button):
                findings.add(state, "Status", "%s offered while offline" % button)
        return reason
    expected = {"connected": "Connected"}.get(service_status.get("state"), None)
    if service_status.get("paused"):
        expected = "Paused"
    if expected and headline != expected:
        findings.add(state, "Status", "headline %r while the service says %s" % (
            headline, "paused" if service_status.get("paused") else service_status.get("state")))
    ks = (service_status.get("kill_switch") or {}).get("state")
    ks_text = label_with_desc(tree, "Kill switch") or ""
    want = {"off": "Off", "standby": "On", "engaged": "On"}.get(ks)
    if want and not ks_text.startswith(want):
        findings.add(state, "Status", "kill switch reads %r while its state is %s" % (ks_text, ks))
    sign = (service_status.get("sign_in") or {}).get("state")
    sign_text = label_with_desc(tree, "Sign-in") or ""
    if sign == "signed_out" and "signed in as" in sign_text.lower():
        findings.add(state, "Status", "sign-in reads %r while signed out" % sign_text)
    if sign == "signed_in" and not sign_text.startswith("Signed in"):
        findings.add(state, "Status", "sign-in reads %r while signed in" % sign_text)
    if showing_button(tree, "Connect") and showing_button(tree, "Disconnect"):
        findings.add(state, "Status", "Connect and Disconnect offered together")
    if service_status.get("paused") and not showing_button(tree, "Resume"):
        findings.add(state, "Status", "paused without a Resume button")
    return headline


def tray_icon_point(box):
    """The middle of trayer's panel (its widest window), where our icon sits."""
    best, point = 0, None
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                         env=box.env, capture_output=True, text=True).stdout.split()
    for wid in ids:
        shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=box.env,
                               capture_output=True, text=True).stdout
        geo = dict(line.split("=", 1) for line in shell.splitlines() if "=" in line)
        width = int(geo.get("WIDTH", 0))
        if width > best:
            best = width
            point = (int(geo["X"]) + width // 2, int(geo["Y"]) + int(geo["HEIGHT"]) // 2)
    return point


def quit_from_tray(box, findings):
    """Quit from the tray menu with the window open: the program ends, and so
    does the connection the confirmation says ends."""
    point = tray_icon_point(box)
    if point is None:
        findings.add("quit", "tray", "no tray icon to open the menu from")
        return
    subprocess.run(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", "3"],
                   env=box.env)
    time.sleep(0.8)
    subprocess.run(["xdotool", "key", "q"], env=box.env)  # Quit Quillmarsh
    time.sleep(1.0)
    atspi(box, "press", "push button", "Quit")
    deadline = time.time() + 10
    while time.time() < deadline and box.gui.poll() is None:
        time.sleep(0.2)
    if box.gui.poll() is None:
        findings.add("quit", "tray", "Quit was confirmed but the program still runs")
        box.stop(box.gui)
    status = box.ask("get_status")
    if status.get("state") == "connected":
        findings.add("quit", "tray", "the connection is still up after Quit, which says it ends")


def start_window(box):
    # Root without the right to override file modes, so that a socket closed
    # to this account refuses it as it refuses a person outside the
    # service's group.
    box.gui = box.spawn(["setpriv", "--bounding-set=-dac_override,-dac_read_search",
                         "--inh-caps=-dac_override,-dac_read_search",
                         box.bin("cli/quillmarsh-agent"), "--gui"], "gui")


WIZARD = "Quillmarsh set-up"


def names_in(tree, role):
    return [n["name"] for n in nodes(tree) if n["role"] == role]


def walk_wizard(box, findings):
    """Every page of the set-up wizard, filled in as a person would."""
    def page(check, what):
        tree = wait_for(box, lambda t: window_named(t, WIZARD) is not None and
                        check({"windows": [window_named(t, WIZARD)]}), 40, what,
                        findings, "not set up")
        dialog = window_named(tree, WIZARD)
        if dialog is None:
            return None
        check_tree({"windows": [dialog]}, "not set up", "wizard: " + what, findings)
        return {"windows": [dialog]}

    if page(lambda t: "Provisioning key" in names_in(t, "password text"), "the key page") is None:
        return
    atspi(box, "type", "password text", "Provisioning key", box.key)
    atspi(box, "press", "push button", "Next")
    if page(lambda t: "Use my work account" in names_in(t, "radio button"),
            "the identity page") is None:
        return
    atspi(box, "press", "radio button", "Use my work account")
    atspi(box, "type", "text", "Work account", "ana@example.com")
    atspi(box, "press", "push button", "Next")
    if page(lambda t: any("enrolled" in (n["name"] or "").lower() for n in nodes(t)),
            "the enrolment page") is None:
        return
    atspi(box, "press", "push button", "Next")
    if page(lambda t: any(n["name"].startswith("You're signed in") for n in nodes(t)),
            "the sign-in page") is None:
        return
    atspi(box, "press", "push button", "Next")
    if page(lambda t: "Connect now" in names_in(t, "check box"), "the last page") is None:
        return
    atspi(box, "press", "push button", "Finish")


TABS = ["Status", "My Access", "Activity", "Network", "Protection", "Logs", "Settings", "About"]


def on_status_tab(box):
    atspi(box, "press", "page tab", "Status")


def wait_for(box, check, seconds, what, findings=None, state=None):
    """The tree once `check` holds. With `findings`, a timeout is recorded
    (with what the headline read instead) and the walk goes on."""
    deadline = time.time() + seconds
    last = None
    while time.time() < deadline:
        last = atspi(box, "dump")
        if check(last):
            return last
        time.sleep(0.5)
    if findings is None:
        raise AssertionError("timed out waiting for %s" % what)
    labels = [n["name"] for n in nodes(last) if n["role"] == "label"][:6]
    findings.add(state, "Status", "never saw %s; the first labels read %r" % (what, labels))
    return last


def walk_state(box, state, findings, offline_words=None):
    status = {} if offline_words else box.ask("get_status")
    reason = None
    for tab in TABS:
        atspi(box, "press", "page tab", tab)
        time.sleep(1.2)  # the tab asks the service afresh
        tree = atspi(box, "dump")
        main = window_named(tree, "Quillmarsh dashboard")
        if main is None:
            findings.add(state, tab, "the dashboard is not on the accessibility bus")
            return
        check_tree({"windows": [main]}, state, tab, findings)
        if tab == "Status":
            reason = check_status_against_service({"windows": [main]}, state, status, findings,
                                                  offline_words)
            # Fix my problem: the checklist, also when the service is down.
            atspi(box, "press", "push button", "Fix my problem")
            try:
                tree = wait_for(box, lambda t: window_named(t, "Fix my problem") is not None and
                                not (label_with_desc({"windows": [window_named(t, "Fix my problem")]},
                                                     "Self-check summary") or "").startswith(
                                    "Running"), 40, "the self-check")
                dialog = window_named(tree, "Fix my problem")
                check_tree({"windows": [dialog]}, state, "Fix my problem", findings)
                summary = label_with_desc({"windows": [dialog]}, "Self-check summary") or ""
                if not summary:
                    findings.add(state, "Fix my problem", "no summary")
                rows = [n for n in nodes({"windows": [dialog]})
                        if n["role"] == "label" and n["desc"] and n["desc"] not in (
                            "Self-check summary", "Support bundle")]
                if len(rows) < (1 if offline_words else 5):
                    findings.add(state, "Fix my problem", "only %d stages shown" % len(rows))
                if offline_words and not any(reason and (r.get("text") or r["name"]).endswith(reason)
                                             for r in rows):
                    findings.add(state, "Fix my problem",
                                 "does not say why the service can't be reached")
            except AssertionError as error:
                findings.add(state, "Fix my problem", str(error))
            atspi(box, "press", "push button", "Close")
            time.sleep(0.5)
        if tab == "My Access" and not offline_words:
            atspi(box, "press", "push button", "Request access…")
            time.sleep(1.0)
            tree = atspi(box, "dump")
            dialog = window_named(tree, "Request access")
            if dialog is None:
                findings.add(state, tab, "Request access did not open")
            else:
                check_tree({"windows": [dialog]}, state, "Request access", findings)
                atspi(box, "press", "push button", "Cancel")
                time.sleep(0.5)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    for tool in ("Xvfb", "trayer", "xdotool", "dbus-daemon", "setpriv"):
        if shutil.which(tool) is None:
            print("SKIP: %s is missing (bash scripts/install-deps.sh)" % tool)
            return 77
    if subprocess.run(["/usr/bin/python3", "-c", "import pyatspi"]).returncode != 0:
        print("SKIP: python3-pyatspi is missing (bash scripts/install-deps.sh)")
        return 77
    if os.geteuid() != 0:
        print("SKIP: the service's credential store (systemd-creds) needs root")
        return 77
    from harness import Sandbox
    box = Sandbox(sys.argv[1])
    findings = Findings()
    try:
        box.start_standin()
        box.start_service()
        box.start_display()
        start_window(box)
        # Not set up: the wizard opens, and every page of it is read.
        walk_wizard(box, findings)
        if not box.ask("get_status").get("enrolled"):
            box.enrol_sign_in_connect()  # so that the other states can still be read
        if box.ask("get_status").get("state") != "connected":
            box.ask("connect")
        wait_for(box, lambda t: label_with_desc(t, "Protection state") == "Connected", 60,
                 "the window to show the connection", findings, "connected")

        walk_state(box, "connected", findings)

        on_status_tab(box)
        box.ask("disconnect", {"pause_seconds": 900})
        wait_for(box, lambda t: label_with_desc(t, "Protection state") == "Paused", 10,
                 "the window to show the pause", findings, "paused")
        walk_state(box, "paused", findings)

        box.ask("connect")
        box.wait(lambda: box.ask("get_status").get("state") == "connected", 60, "reconnect")
        box.ask("sign_out")
        on_status_tab(box)
        wait_for(box, lambda t: (label_with_desc(t, "Sign-in") or "").startswith("You're signed out"),
                 20, "the window to show the sign-out", findings, "signed out")
        walk_state(box, "signed out", findings)

        quit_from_tray(box, findings)
        start_window(box)
        wait_for(box, lambda t: label_with_desc(t, "Protection state") is not None, 60,
                 "the window to come back", findings, "restart")

        mode = stat.S_IMODE(os.stat(box.socket).st_mode)
        on_status_tab(box)
        os.chmod(box.socket, 0)
        try:
            wait_for(box, lambda t: "isn't allowed" in (label_with_desc(t, "Protection state") or ""),
                     30, "the window to say this account isn't allowed", findings, "not allowed")
            reason = label_with_desc(atspi(box, "dump"), "Why") or ""
            if "usermod -aG quillmarsh-agent" not in reason:
                findings.add("not allowed", "Status", "no group command in %r" % reason)
            walk_state(box, "not allowed", findings, offline_words="isn't allowed")
        finally:
            os.chmod(box.socket, mode)

        box.stop_service()
        on_status_tab(box)
        wait_for(box, lambda t: "isn't running" in (label_with_desc(t, "Protection state") or ""),
                 30, "the window to say the service isn't running", findings, "offline")
        walk_state(box, "offline", findings, offline_words="isn't running")
    except AssertionError as error:
        findings.add("setup", "-", str(error))
        try:
            sys.stderr.write(open(box.path("gui.err")).read()[-3000:])
        except OSError:
            pass
    finally:
        box.close_display()
        box.close()
    if findings.items:
        print("FAIL: %d finding(s)" % len(findings.items))
        for item in findings.items:
            print("  " + item)
        return 1
    print("OK: five states, every tab and dialog read through AT-SPI; Quit quits")
    return 0


if __name__ == "__main__":
    sys.exit(main())
