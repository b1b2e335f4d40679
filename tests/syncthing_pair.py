#!/usr/bin/env python3
"""Vaults in a folder two real Syncthing instances keep in sync, through fennik-cli.

Both instances run on this machine with homes of their own, listen on 127.0.0.1 only, and have
global and local discovery, relays, NAT traversal, usage and crash reporting and upgrades off.
Where the process may make a network namespace of its own (root), the whole run is inside one
that holds nothing but a loopback device, so that no packet can leave even by mistake.

    syncthing_pair.py FENNIK_CLI
Exit 0 when every case passed, 1 when one failed, 77 (skipped) when Syncthing is not installed
or cannot be started here, with the reason on standard output.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
DEADLINE = 90  # seconds for one sync to settle
PW, PW2, PIN = "Good-pass-1", "Other-pass-2", "135792"
VAULT_FILE = "Zorvan資料夾加密.vault"


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Device:
    def __init__(self, top, name):
        self.name = name
        self.home = os.path.join(top, name + "-st")
        self.folder = os.path.join(top, name, "sync")
        self.env = dict(os.environ)
        # This device's own account folders: its PIN sealing and its record of vault files.
        for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config")):
            self.env[var] = os.path.join(top, name, sub)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = ""
        self.env["LANGUAGE"] = "zh_TW"
        self.gui, self.listen = free_port(), free_port()
        os.makedirs(self.folder)
        subprocess.run(["syncthing", "generate", "--home=" + self.home, "--no-default-folder",
                        "--skip-port-probing"], check=True, capture_output=True, timeout=60)
        self.id = subprocess.run(["syncthing", "serve", "--home=" + self.home, "--device-id"],
                                 check=True, capture_output=True, text=True,
                                 timeout=60).stdout.strip()
        self.proc = None
        self.key = None

    def configure(self, peer):
        import xml.etree.ElementTree as ET
        path = os.path.join(self.home, "config.xml")
        tree = ET.parse(path)
        root = tree.getroot()
        gui = root.find("gui")
        gui.find("address").text = "127.0.0.1:%d" % self.gui
        self.key = gui.find("apikey").text
        opts = root.find("options")
        for tag, value in (("listenAddress", "tcp://127.0.0.1:%d" % self.listen),
                           ("globalAnnounceEnabled", "false"), ("localAnnounceEnabled", "false"),
                           ("relaysEnabled", "false"), ("natEnabled", "false"),
                           ("urAccepted", "-1"), ("urSeen", "3"),
                           ("crashReportingEnabled", "false"), ("autoUpgradeIntervalH", "0"),
                           ("startBrowser", "false"), ("stunKeepaliveStartS", "0"),
                           ("stunKeepaliveMinS", "0"), ("announceLANAddresses", "false")):
            for old in opts.findall(tag):
                opts.remove(old)
            e = ET.SubElement(opts, tag)
            e.text = value
        for old in opts.findall("globalAnnounceServer") + opts.findall("stunServer"):
            opts.remove(old)
        for d in root.findall("device") + root.findall("folder"):
            root.remove(d)
        for dev_id, name, port in ((self.id, self.name, self.listen),
                                   (peer.id, peer.name, peer.listen)):
            d = ET.SubElement(root, "device", id=dev_id, name=name, compression="never",
                              introducer="false")
            ET.SubElement(d, "address").text = "tcp://127.0.0.1:%d" % port
        f = ET.Element("folder", id="v", label="v", path=self.folder, type="sendreceive",
                       rescanIntervalS="3600", fsWatcherEnabled="false")
        for dev_id in (self.id, peer.id):
            ET.SubElement(f, "device", id=dev_id)
        ET.SubElement(f, "order").text = "largestFirst"
        root.insert(0, f)
        tree.write(path)

    def start(self):
        env = dict(self.env, STNOUPGRADE="1", STNORESTART="1")
        self.log = open(self.home + ".log", "w")
        self.proc = subprocess.Popen(["syncthing", "serve", "--home=" + self.home,
                                      "--no-browser", "--no-restart", "--no-upgrade"],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def rest(self, method, path, body=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.gui, path), method=method,
                                     headers={"X-API-Key": self.key})
        if body is not None:
            req.data = json.dumps(body).encode()
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=10) as r:
            text = r.read().decode()
            return json.loads(text) if text.strip().startswith(("{", "[")) else text

    def cli(self, *args, stdin="", code=None):
        r = subprocess.run([CLI] + list(args), input=stdin, capture_output=True, text=True,
                           env=self.env, timeout=120)
        if code is not None and r.returncode != code:
            fail("%s: fennik-cli %s ended %d, not %d:\n%s%s" %
                 (self.name, " ".join(args), r.returncode, code, r.stdout, r.stderr))
        return r

    def paused(self, on):
        self.rest("PATCH", "/rest/config/folders/v", {"paused": on})


def fail(why):
    raise AssertionError(why)


def wait_for(what, done, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            if done():
                return
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    fail("not within %d s: %s" % (deadline, what))


def synced(a, b):
    """Both sides rescanned, idle, needing nothing, and each sees the other complete."""
    for d in (a, b):
        d.rest("POST", "/rest/db/scan?folder=v")

    def settled():
        for d, peer in ((a, b), (b, a)):
            st = d.rest("GET", "/rest/db/status?folder=v")
            if st["state"] != "idle" or st["needTotalItems"] != 0 or st.get("error"):
                return False
            c = d.rest("GET", "/rest/db/completion?folder=v&device=" + peer.id)
            if c["completion"] < 100 or c["needItems"] != 0:
                return False
        sa = a.rest("GET", "/rest/db/status?folder=v")
        sb = b.rest("GET", "/rest/db/status?folder=v")
        return all(s["inSyncFiles"] == s["globalFiles"] and s["inSyncBytes"] == s["globalBytes"]
                   for s in (sa, sb)) and sa["globalFiles"] == sb["globalFiles"] and \
            sa["globalBytes"] == sb["globalBytes"]
    try:
        wait_for("the two folders in sync", settled)
    except AssertionError:
        for d in (a, b):
            st = d.rest("GET", "/rest/db/status?folder=v")
            print("%s: %s" % (d.name, {k: st.get(k) for k in (
                "state", "error", "needTotalItems", "globalFiles", "inSyncFiles", "pullErrors")}))
            print(d.rest("GET", "/rest/folder/errors?folder=v"))
        raise


def tree(folder):
    out = {}
    for top, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not (top == folder and d in (".stfolder", ".stversions"))]
        for f in files:
            p = os.path.join(top, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, folder)] = fh.read()
    return out


def plain(folder):
    return {k: v for k, v in tree(folder).items()
            if k != VAULT_FILE and not k.endswith(".fkk") and "這個資料夾已加密" not in k
            and not k.startswith(".syncthing.")}


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def case_root_lock_and_temporaries(a, b):
    """A vault at the sync root is locked on one side; the marker stays, the sync goes on, the
    other side ends locked and opens byte for byte; a temporary left in the folder is neither
    locked nor counted."""
    files = {"報告.txt": "機密內容".encode() * 50, "sub/deep/data.bin": os.urandom(300000),
             "sub/note.md": b"# note\n" * 40}
    for rel, data in files.items():
        write(os.path.join(a.folder, rel), data)
    a.cli("create", a.folder, "--password-stdin", stdin=PW + "\n", code=0)
    synced(a, b)
    # Left by a transfer cut days ago (Syncthing clears such a one at its next scan).
    leftover = os.path.join(a.folder, ".syncthing.gone.bin.tmp")
    write(leftover, b"a cut download")
    os.utime(leftover, (time.time() - 3 * 86400,) * 2)
    a.cli("lock", a.folder, code=0)
    if not os.path.isdir(os.path.join(a.folder, ".stfolder")):
        fail("the lock took the folder marker away")
    if open(leftover, "rb").read() != b"a cut download":
        fail("the sync's temporary was touched")
    st = a.cli("state", a.folder, code=0).stdout.splitlines()
    if st[0] != "locked":
        fail("state after the lock: %r" % st)
    synced(a, b)
    if plain(b.folder):
        fail("plain files left on the other side: %s" % sorted(plain(b.folder)))
    st = b.cli("state", b.folder, code=0).stdout.splitlines()
    if st[0] != "locked":
        fail("the other side is not locked: %r, holding %s" % (st, sorted(tree(b.folder))))
    for d in (a, b):
        if d.rest("GET", "/rest/db/status?folder=v").get("error"):
            fail("Syncthing stopped the folder on %s" % d.name)
    b.cli("open", b.folder, "--password-stdin", stdin=PW + "\n", code=0)
    synced(a, b)
    for d in (a, b):
        got = plain(d.folder)
        for rel, data in files.items():
            if got.get(rel) != data:
                fail("%s: %s did not come back as it was" % (d.name, rel))


def case_open_mid_sync(a, b):
    """A vault locked on one side arrives on the other in pieces: caught in the middle (the
    other side paused once entries are there beside the plain files they hold), the tool says it
    is still syncing and refuses to open or lock without --force; once in sync it opens."""
    for i in range(6):
        write(os.path.join(b.folder, "big%d.bin" % i), os.urandom(600000))
    synced(a, b)
    # The other side receives slowly, and only once the lock here is whole.
    b.paused(True)
    a.cli("lock", a.folder, code=0)
    a.rest("POST", "/rest/db/scan?folder=v")
    b.rest("PATCH", "/rest/config/options", {"maxRecvKbps": 300, "limitBandwidthInLan": True})
    b.paused(False)

    def caught():
        names = os.listdir(b.folder)
        if any(n.endswith(".fkk") for n in names) and any(n.startswith("big") for n in names):
            b.paused(True)
            return True
        return False
    wait_for("entries on the other side beside its plain files", caught)
    st = b.cli("state", b.folder, code=0).stdout.splitlines()
    if len(st) < 3 or "還在同步？" not in st[2]:
        fail("state in the middle of the sync: %r, holding %s" % (st, sorted(os.listdir(b.folder))))
    r = b.cli("open", b.folder, "--password-stdin", stdin=PW + "\n")
    if r.returncode == 0 or "看起來還在同步" not in r.stderr:
        fail("an open in the middle of the sync went ahead:\n" + r.stdout + r.stderr)
    r = b.cli("lock", b.folder)
    if r.returncode == 0 or "--force" not in r.stderr:
        fail("a lock in the middle of the sync went ahead:\n" + r.stdout + r.stderr)
    b.rest("PATCH", "/rest/config/options", {"maxRecvKbps": 0})
    b.paused(False)
    synced(a, b)
    st = b.cli("state", b.folder, code=0).stdout.splitlines()
    if st[0] != "locked" or len(st) != 2:
        fail("state once in sync: %r" % st)
    b.cli("open", b.folder, "--password-stdin", stdin=PW + "\n", code=0)
    synced(a, b)
    if plain(a.folder) != plain(b.folder) or len(plain(a.folder)) < 9:
        fail("the two sides differ after the open")


def case_password_and_pin(a, b):
    """A password changed on one side and a PIN set on the other while they cannot reach each
    other: the side whose change the sync undid says so, and names a conflict copy if one was
    left."""
    a.cli("lock", a.folder, code=0)
    synced(a, b)
    for d in (a, b):
        d.cli("state", d.folder, code=0)  # each side has seen the vault file as it is
    a.paused(True)
    b.paused(True)
    a.cli("password", a.folder, "--password-stdin", stdin="%s\n%s\n" % (PW, PW2), code=0)
    time.sleep(1.1)  # the PIN's save is the later one, by file time
    b.cli("pin", "set", b.folder, "--password-stdin", stdin="%s\n%s\n" % (PW, PIN), code=0)
    a.paused(False)
    b.paused(False)
    synced(a, b)
    said = {}
    for d in (a, b):
        r = d.cli("state", d.folder, code=0)
        said[d.name] = r.stdout + r.stderr
    with open(os.path.join(a.folder, VAULT_FILE), "rb") as f:
        final = f.read()
    with open(os.path.join(b.folder, VAULT_FILE), "rb") as f:
        if f.read() != final:
            fail("the two vault files differ after the sync")
    record = json.loads(final.decode("utf-8"))
    pin_won = record.get("pin") is not None
    loser = a if pin_won else b
    what = "密碼" if pin_won else "PIN"
    copies = [n for d in (a, b) for n in os.listdir(d.folder) if ".sync-conflict-" in n]
    if copies:
        # Syncthing kept the other version: each side names the copy it holds.
        for d in (a, b):
            for n in os.listdir(d.folder):
                if ".sync-conflict-" in n and n not in said[d.name]:
                    fail("%s does not name the conflict copy %s:\n%s" % (d.name, n, said[d.name]))
    if "在這台電腦" not in said[loser.name] or what not in said[loser.name]:
        fail("%s lost its %s change without a word:\n%s" % (loser.name, what, said[loser.name]))
    print("  %s lost its %s change; conflict copies: %s\n  %s" % (loser.name, what, copies, said[loser.name].strip().replace("\n", "\n  ")))
    again = loser.cli("state", loser.folder, code=0)
    if "在這台電腦" in again.stdout + again.stderr:
        fail("the replaced change is said more than once")


def main():
    if not shutil.which("syncthing"):
        skip("Syncthing is not installed (tools/dev.sh installs it)")
    top = tempfile.mkdtemp(prefix="fk-syncthing-")
    a = b = None
    try:
        try:
            a, b = Device(top, "a"), Device(top, "b")
        except (subprocess.SubprocessError, OSError) as e:
            skip("syncthing generate failed here: %s" % e)
        a.configure(b)
        b.configure(a)
        a.start()
        b.start()
        try:
            wait_for("both Syncthing instances answering", lambda: all(
                d.rest("GET", "/rest/system/ping") for d in (a, b)), 60)
        except AssertionError as e:
            skip("Syncthing does not start here: %s" % e)
        wait_for("the two instances connected", lambda: a.rest(
            "GET", "/rest/system/connections")["connections"][b.id]["connected"], 60)
        for case in (case_root_lock_and_temporaries, case_open_mid_sync, case_password_and_pin):
            start = time.monotonic()
            case(a, b)
            print("ok  %s (%.0f s)" % (case.__name__, time.monotonic() - start))
        return 0
    except AssertionError as e:
        print("FAILED: %s" % e)
        for d in (a, b):
            if d:
                d.log.flush()
                with open(d.home + ".log") as f:
                    print("---- %s's Syncthing log (end) ----\n%s" % (d.name, f.read()[-3000:]))
        return 1
    finally:
        for d in (a, b):
            if d:
                d.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    CLI = sys.argv[1]
    # Loopback only, for certain: a network namespace of its own holding just "lo", when the
    # process may make one; the configuration above keeps to 127.0.0.1 either way.
    if os.environ.get("FK_IN_NETNS") != "1" and shutil.which("unshare") and subprocess.run(
            ["unshare", "--net", "--", "true"], capture_output=True).returncode == 0:
        sys.exit(subprocess.run(["unshare", "--net", "--", "sh", "-c",
                                 'ip link set lo up && FK_IN_NETNS=1 exec "$0" "$@"',
                                 sys.executable, __file__, CLI]).returncode)
    sys.exit(main())
