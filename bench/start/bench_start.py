#!/usr/bin/python3
# bench_start.py PROGRAM [--runs N] [--messages N] [--shots DIR] [--cpus 4-7] [--steps] [--env NAME=VALUE]
# The program as a user starts it: under Xvfb, against a private Dovecot on loopback holding a
# seeded inbox, with its password in a private keyring. Beside it, in the same run, the floor (a
# raw IMAP client sending the first page's commands) and the peers alpine and aerc. Everything
# runs inside a network namespace of its own with only loopback (some clients reach outside on
# their first start). Run as root (Dovecot, the namespaces); see bench/README.md.
import argparse, base64, json, os, pty, random, re, select, shutil, signal, socket, subprocess, sys, tempfile, time

TOP = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
USER, PASSWORD = "test@example.org", "secret"


def now_ms():
    return time.monotonic_ns() / 1e6


def median(values):
    v = sorted(x for x in values if x is not None)
    return v[len(v) // 2] if v else None


# ---- the inbox ----

def seed_inbox(maildir, count):
    """count messages, one every 837 s up to now: a spread of senders, recipients, threads,
    header sets, plain, HTML and multipart bodies and sizes; every second one seen."""
    rnd = random.Random(24)
    names = ["Camille Martin", "Hugo Bernard", "Léa Dubois", "Alice Walker", "Ben Carter", "Priya Shah",
             "Marc Lefèvre", "Sophie Nguyen", "Jean-Pierre Moreau", "Olivia Brown", "Noah Wilson", "Chloé Petit"]
    domains = ["example.org", "exemple.fr", "lists.example.net", "mail.example.com", "boutique.example"]
    words = ("projet réunion budget release notes planning facture livraison design review weekly status "
             "meeting agenda invoice order shipped photos déjeuner équipe serveur build failed update").split()
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    start = int(time.time()) - count * 837
    for i in range(count):
        when = start + i * 837
        name = rnd.choice(names)
        sender = f"{name.split()[0].lower()}.{rnd.randrange(400)}@{rnd.choice(domains)}"
        subject = " ".join(rnd.choice(words) for _ in range(rnd.randrange(2, 12))).capitalize()
        if rnd.random() < 0.3:
            subject = "Re: " + subject
        headers = [f"From: {name} <{sender}>", f"To: Test <{USER}>",
                   f"Subject: {subject} {i}", "Date: " + time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(when)),
                   f"Message-ID: <{i}.{rnd.randrange(10**9)}@{rnd.choice(domains)}>", "MIME-Version: 1.0"]
        if rnd.random() < 0.4:
            headers.append("Cc: " + ", ".join(f"c{rnd.randrange(900)}@{rnd.choice(domains)}"
                                              for _ in range(rnd.randrange(1, 6))))
        if rnd.random() < 0.35:
            refs = " ".join(f"<{rnd.randrange(10**9)}@{rnd.choice(domains)}>" for _ in range(rnd.randrange(1, 15)))
            headers += [f"In-Reply-To: <{rnd.randrange(10**9)}@example.org>", "References: " + refs]
        if rnd.random() < 0.25:
            headers += ["List-Id: <news.lists.example.net>", f"List-Unsubscribe: <https://lists.example.net/u/{i}>",
                        "X-Mailer: Bulk 4.2", f"Received: from mx{rnd.randrange(9)}.example.net by mail.example.org"]
        text = "\r\n".join(" ".join(rnd.choice(words) for _ in range(rnd.randrange(6, 16)))
                           for _ in range(rnd.randrange(3, 40)))
        kind = rnd.random()
        if kind < 0.5:
            headers.append("Content-Type: text/plain; charset=utf-8")
            body = text
        elif kind < 0.9:
            headers.append('Content-Type: multipart/alternative; boundary="alt"')
            body = ("--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text +
                    "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><div style='font:14px sans-serif'>"
                    + text.replace("\r\n", "<br>") + "</div></body></html>\r\n--alt--")
        else:
            size = rnd.choice([2_000, 8_000, 20_000, 50_000]) if rnd.random() < 0.95 else 250_000
            blob = base64.encodebytes(rnd.randbytes(size)).decode().replace("\n", "\r\n")
            headers.append('Content-Type: multipart/mixed; boundary="mix"')
            body = ("--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text +
                    "\r\n--mix\r\nContent-Type: application/pdf; name=doc.pdf\r\nContent-Disposition: attachment; "
                    "filename=doc.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + blob + "--mix--")
        raw = ("\r\n".join(headers) + "\r\n\r\n" + body + "\r\n").encode()
        path = os.path.join(maildir, "cur", f"{when}.M{i}P1.seed,S={len(raw)}:2,{'S' if i % 2 == 0 else ''}")
        with open(path, "wb") as f:
            f.write(raw)
        os.utime(path, (when, when))


# ---- the raw client: the floor ----

class Raw:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.line()

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.s.recv(1 << 16)
            if not data:
                raise RuntimeError("connection lost")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def run(self, tag, command):
        self.s.sendall(tag + b" " + command + b"\r\n")
        out = []
        while True:
            line = self.line()
            m = re.search(rb"\{(\d+)\}$", line)
            if m:  # a literal: read it whole
                n = int(m.group(1))
                while len(self.buf) < n:
                    self.buf += self.s.recv(1 << 16)
                self.buf = self.buf[n:]
            if line.startswith(tag + b" "):
                return out
            out.append(line)


ITEMS = b"(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)"


def raw_first_page(port, warm_all=False):
    t = now_ms()
    c = Raw(port)
    c.run(b"a", f'LOGIN "{USER}" "{PASSWORD}"'.encode())
    c.run(b"b", b"SELECT INBOX")
    sort = c.run(b"c", b"UID SORT (REVERSE DATE) UTF-8 ALL")
    uids = next(l for l in sort if l.startswith(b"* SORT")).split()[2:]
    c.run(b"d", b"UID FETCH " + b",".join(uids[:40]) + b" " + ITEMS)
    elapsed = now_ms() - t
    if warm_all:  # Dovecot's index, cache and sort data, once, for every client alike
        c.run(b"e", b"FETCH 1:* " + ITEMS)
        day = time.strftime("%d-%b-%Y", time.gmtime(time.time() - 60 * 86400))
        c.run(b"f", b"UID SORT (REVERSE DATE) UTF-8 SINCE " + day.encode())
    c.s.close()
    return elapsed


# ---- processes ----

def tree(pid):
    """pid and all its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def rss_mib(pid):
    """(RSS, PSS) of the tree in MiB: RSS counts pages shared between its processes once per
    process, PSS shares them out."""
    rss = pss = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for l in f:
                    if l.startswith("Rss:"):
                        rss += int(l.split()[1])
                    elif l.startswith("Pss:"):
                        pss += int(l.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024


def memory_by_process(pid):
    """Each process of the tree, what it is and its private memory / PSS / RSS in MiB."""
    out = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                m = re.search(rb"--type=([a-z-]+)", f.read())  # zygotes rewrite their command line
            kind = m.group(1).decode() if m else "ours"
            with open(f"/proc/{p}/smaps_rollup") as f:
                v = {l.split(":")[0]: int(l.split()[1]) for l in f if ":" in l and l.split()[1].isdigit()}
            uss = v.get("Private_Clean", 0) + v.get("Private_Dirty", 0)
            out.append(f"{kind} {uss / 1024:.0f}/{v['Pss'] / 1024:.0f}/{v['Rss'] / 1024:.0f}")
        except (OSError, KeyError, ValueError):
            pass
    return ", ".join(out)


def switches(pid):
    """(main thread's, all threads') context switches of the tree: each is one wake-up."""
    main, every = 0, 0
    for p in tree(pid):
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/status") as f:
                    n = sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)
                every += n
                if p == pid and int(t) == pid:
                    main += n
        except OSError:
            pass
    return main, every


def wakeups(pid, seconds):
    a = switches(pid)
    time.sleep(seconds)
    b = switches(pid)
    return (b[0] - a[0]) / seconds, (b[1] - a[1]) / seconds


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


# ---- our program ----

class Program:
    def __init__(self, bench, folder):
        self.bench, self.folder = bench, folder
        for sub in ("home", "cache", "run", "data", "config", "appdata"):
            os.makedirs(f"{folder}/{sub}", exist_ok=True)
        os.chmod(f"{folder}/run", 0o700)
        self.trace = f"{folder}/trace"

    def start(self):
        f = self.folder
        if os.path.exists(self.trace):
            os.remove(self.trace)
        env = dict(self.bench.env, HOME=f"{f}/home", APPDATA=f"{f}/appdata", XDG_CACHE_HOME=f"{f}/cache",
                   XDG_RUNTIME_DIR=f"{f}/run", XDG_DATA_HOME=f"{f}/data", XDG_CONFIG_HOME=f"{f}/config",
                   VELUN_START_TRACE=self.trace)
        env.update(e.split("=", 1) for e in self.bench.args.env)
        self.t0 = now_ms()
        self.proc = subprocess.Popen([self.bench.program], env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(f"{f}/stderr", "a"), start_new_session=True)

    def marks(self):
        out = {}
        if os.path.exists(self.trace):
            for line in open(self.trace):
                ns, name = line.split()
                out.setdefault(name, []).append(int(ns) / 1e6)
        return out

    def wait(self, name, count=1, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.marks().get(name, [])
            if len(got) >= count:
                return got[count - 1]
            if self.proc.poll() is not None:
                break
            time.sleep(0.005)
        return None

    def since_exec(self, name, count=1, timeout=60):
        t = self.wait(name, count, timeout)
        return None if t is None else t - self.t0

    def click(self, x, y):
        """A left click at x, y; the time the button went up (the click's end)."""
        return self.bench.x.click(x, y)

    def stop(self):
        stop(self.proc)

    def shot(self, name):
        """The screen as a PNG under --shots, to look at."""
        if not self.bench.args.shots:
            return
        os.makedirs(self.bench.args.shots, exist_ok=True)
        xwd = subprocess.run(["xwd", "-root", "-silent"], env=self.bench.env, capture_output=True, check=True)
        subprocess.run(["convert", "xwd:-", f"{self.bench.args.shots}/{name}.png"], input=xwd.stdout, check=True)


class XClicks:
    """Clicks through XTest on the bench's display, with no delay of its own."""

    def __init__(self, display):
        import ctypes
        self.x11, self.xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("no X display")

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.x11.XSync(self.display, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XSync(self.display, 0)
        return now_ms()


# ---- the peers, in a terminal of their own ----

def terminal_client(argv, env, ready, answers=(), settle=0.5, timeout=60, log=None):
    """Starts argv on a pty (200×50); the list is painted when ready matches the output and the
    output then stays quiet for settle s: that time is the last output before the quiet.
    answers: (pattern, text) typed when pattern first shows. Returns (ms, process, fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    import fcntl, struct, termios
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    t0, out, seen, last, pending = now_ms(), b"", None, None, list(answers)
    deadline = time.time() + timeout
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                data = os.read(fd, 1 << 16)
            except OSError:
                break
            out += data
            last = now_ms()
            for p in list(pending):
                if re.search(p[0], out):
                    os.write(fd, p[1])
                    pending.remove(p)
            # On the screen's text: the terminal's control sequences (cursor moves) stand for spaces.
            if seen is None and re.search(ready, re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b" ", out)):
                seen = last
        elif seen is not None and now_ms() - last > settle * 1000:
            break
    if log:
        with open(log, "wb") as f:
            f.write(out)
    return (None if seen is None else last - t0), pid, fd


def end_terminal(pid, fd):
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except OSError:
        pass
    os.close(fd)


class Bench:
    def __init__(self, args):
        self.program, self.args = os.path.realpath(args.program), args
        self.tmp = tempfile.mkdtemp(prefix="velun-start.", dir="/tmp")
        os.chmod(self.tmp, 0o755)
        self.base = 23000 + os.getpid() % 1000 * 10
        self.procs = []

    def sh(self, *argv, **kw):
        return subprocess.run(argv, check=True, **kw)

    def up(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # Name look-ups answered at once on loopback (a client that looks up its own host name
        # would otherwise wait for a name server it cannot reach); this mount namespace only.
        with open(f"{self.tmp}/hosts", "w") as f:
            f.write(f"127.0.0.1 localhost {socket.gethostname()}\n::1 localhost\n")
        with open(f"{self.tmp}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\n")
        for name in ("hosts", "resolv.conf"):
            subprocess.run(["mount", "--bind", f"{self.tmp}/{name}", f"/etc/{name}"], check=True)
        ca, srv = f"{self.tmp}/ca", f"{self.tmp}/srv"
        self.sh(f"{TOP}/tests/servers/make-ca.sh", ca, stdout=subprocess.DEVNULL)
        self.sh(f"{TOP}/tests/servers/dovecot-start.sh", srv, str(self.base), f"{ca}/cert.pem", f"{ca}/key.pem",
                stdout=subprocess.DEVNULL)
        self.dovecot_pid = int(open(f"{srv}/run/master.pid").read())
        t = now_ms()
        seed_inbox(f"{srv}/mail/{USER}/Maildir", self.args.messages)
        self.sh("chown", "-R", "65534:65534", f"{srv}/mail")
        print(f"seeded {self.args.messages} messages in {(now_ms() - t) / 1000:.1f} s", flush=True)
        self.port = self.base + 143
        t = now_ms()
        raw_first_page(self.port, warm_all=True)
        print(f"server warmed in {(now_ms() - t) / 1000:.1f} s", flush=True)
        # X server and a session bus with an unlocked keyring, all private.
        display = f":{self.base % 1000 + 100}"
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(xvfb)
        bus = f"unix:path={self.tmp}/bus"
        dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + bus], start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(dbus)
        home = f"{self.tmp}/keyring"
        for sub in ("", "/data", "/run"):
            os.makedirs(home + sub, exist_ok=True)
        os.chmod(home + "/run", 0o700)
        self.env = {"PATH": "/usr/bin:/bin", "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": bus,
                    "QTWEBENGINE_DISABLE_SANDBOX": "1"}
        time.sleep(0.3)
        self.x = XClicks(display)
        keyring_env = dict(self.env, HOME=home, XDG_DATA_HOME=home + "/data", XDG_RUNTIME_DIR=home + "/run")
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"bench", env=keyring_env,
                       stdout=subprocess.DEVNULL, check=True)
        for _ in range(250):
            r = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"], env=self.env, capture_output=True)
            if b"true" in r.stdout:
                break
            time.sleep(0.02)

    def down(self):
        for p in self.procs:
            stop(p)
        try:
            os.kill(self.dovecot_pid, signal.SIGTERM)
        except (OSError, AttributeError):
            pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def log(self, name):
        """Where a peer's terminal output goes, beside the screenshots."""
        return f"{self.args.shots}/{name}.out" if self.args.shots else None

    def account_folder(self):
        """A data folder holding the account with its password protected by the program itself,
        as a user's would after the first start."""
        p = Program(self, f"{self.tmp}/template")
        folder = f"{p.folder}/appdata/VELUN MAIL"
        os.makedirs(folder, exist_ok=True)
        account = {"id": "bench1", "email": USER, "name": "Test", "label": "Bench", "protocol": "imap",
                   "incoming": {"host": "127.0.0.1", "port": self.port, "security": "none"},
                   "outgoing": {"host": "127.0.0.1", "port": self.base + 25, "security": "none"},
                   "login": USER, "secret": "b64:" + base64.b64encode(PASSWORD.encode()).decode(),
                   "color": 4278238438, "avatar": None, "signature": "", "signatureDelta": "",
                   "signatureHtml": True, "signatureOnReply": True}
        with open(f"{folder}/accounts.json", "w") as f:
            json.dump([account], f)
        p.start()
        p.wait("first-list", timeout=120)
        time.sleep(1)
        p.stop()
        shutil.rmtree(f"{folder}/cache", ignore_errors=True)
        return p.folder

    def fresh(self, template, name, cache=False):
        folder = f"{self.tmp}/{name}"
        shutil.rmtree(folder, ignore_errors=True)
        # Not the killed run's lock and hand-over socket (a socket cannot be copied).
        shutil.copytree(template, folder, ignore=shutil.ignore_patterns("*.sock", "instance.lock"))
        if not cache:
            shutil.rmtree(f"{folder}/appdata/VELUN MAIL/cache", ignore_errors=True)
        for f in ("trace", "stderr"):
            if os.path.exists(f"{folder}/{f}"):
                os.remove(f"{folder}/{f}")
        return Program(self, folder)

    def ours(self, template, run):
        r = {}
        empty = Program(self, f"{self.tmp}/empty{run}")
        empty.start()
        r["frame"] = empty.since_exec("first-frame")
        time.sleep(0.3)
        empty.stop()
        cold = self.fresh(template, f"cold{run}")
        cold.start()
        r["frame_account"] = cold.since_exec("first-frame")
        r["cold"] = cold.since_exec("first-list", timeout=120)
        if self.args.steps:
            print("  cold start steps, ms after exec: " + ", ".join(
                f"{name} {t - cold.t0:.0f}" for t, name in sorted((v[0], k) for k, v in cold.marks().items())), flush=True)
        time.sleep(0.5)  # before the web view starts (a second after the list)
        r["rss_list"], r["pss_list"] = rss_mib(cold.proc.pid)
        cold.shot(f"list{run}")
        cold.wait("web-view-loaded", timeout=30)
        time.sleep(5)
        r["rss_web"], r["pss_web"] = rss_mib(cold.proc.pid)
        r["web_processes"] = memory_by_process(cold.proc.pid)
        r["wake_main"], r["wake_all"] = wakeups(cold.proc.pid, self.args.idle)
        # The window is 1440 × 880, centred: the list's first rows.
        for i, y in enumerate((self.args.row_y, self.args.row_y + self.args.row_step)):
            t = cold.click(self.args.row_x, y)
            shown = cold.wait("page-shown", i + 1, timeout=30)
            r[f"open{i + 1}"] = None if shown is None else shown - t
            # Where the click's time went: the reader took the message, had it whole, made its
            # page, and the web view showed it.
            marks = cold.marks()
            step = lambda name: (marks.get(name, [])[i:i + 1] or [None])[0]
            r[f"open{i + 1}_steps"] = "/".join(fmt(None if step(n) is None else step(n) - t, "")
                                               for n in ("message-opened", "message-loaded", "page-made", "page-shown"))
            time.sleep(1.5)
            cold.shot(f"open{run}-{i + 1}")
        r["rss_open"], r["pss_open"] = rss_mib(cold.proc.pid)
        time.sleep(3)  # the preview pass ends by saving the list cache
        cold.stop()
        warm = self.fresh(cold.folder, f"warm{run}", cache=True)
        warm.start()
        r["warm"] = warm.since_exec("first-list", timeout=120)
        warm.stop()
        return r

    def alpine(self):
        home = f"{self.tmp}/alpine"
        # Its mail folder exists, as after a first start (which waits 3 s on a note saying it made it).
        os.makedirs(f"{home}/mail", exist_ok=True)
        rc = f"{home}/.pinerc"
        with open(rc, "w") as f:
            # Over TLS: alpine refuses a plain login on a connection without it.
            f.write(f"inbox-path={{127.0.0.1:{self.base + 993}/ssl/novalidate-cert/user={USER}}}INBOX\n"
                    "personal-name=Test\nuser-domain=example.org\n"
                    "feature-list=quit-without-confirm,skip-welcome-screen\nlast-version-used=2.26\n")
        env = dict(self.env, HOME=home, TERM="xterm-256color")
        ms, pid, fd = terminal_client(["/usr/bin/alpine", "-p", rc, "-i"], env, rb"Message\s+[\d,]+\s+of\s+[\d,]+",
                                      answers=[(rb"GREETING TEXT", b"e"), (rb"(?i)enter password", PASSWORD.encode() + b"\r"),
                                               (rb"Preserve password", b"n")],
                                      log=self.log("alpine"))
        r = {"list": ms}
        r["rss"], r["pss"] = rss_mib(pid)
        r["wake_main"], r["wake_all"] = wakeups(pid, self.args.idle)
        end_terminal(pid, fd)
        return r

    def aerc(self):
        home = f"{self.tmp}/aerc"
        conf = f"{home}/config/aerc"
        os.makedirs(conf, exist_ok=True)
        with open(f"{conf}/accounts.conf", "w") as f:
            f.write(f"[bench]\nsource = imap+insecure://test%40example.org:{PASSWORD}@127.0.0.1:{self.port}\n"
                    f"outgoing = smtp+insecure://127.0.0.1:{self.base + 25}\ndefault = INBOX\n"
                    f"from = Test <{USER}>\n")
        os.chmod(f"{conf}/accounts.conf", 0o600)
        env = dict(self.env, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_CACHE_HOME=f"{home}/cache",
                   TERM="xterm-256color")
        ms, pid, fd = terminal_client(["/usr/bin/aerc"], env, rb"Subject|[A-Z][a-z]+ [a-z]+ .* \d+", log=self.log("aerc"))
        r = {"list": ms}
        r["rss"], r["pss"] = rss_mib(pid)
        r["wake_main"], r["wake_all"] = wakeups(pid, self.args.idle)
        end_terminal(pid, fd)
        return r


def fmt(v, unit=" ms", digits=0):
    return "—" if v is None else f"{v:,.{digits}f}{unit}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--messages", type=int, default=100_000)
    ap.add_argument("--idle", type=float, default=10.0, help="seconds of idle counted for wake-ups")
    ap.add_argument("--row-x", type=int, default=700, help="where the first row of the list is on the screen")
    ap.add_argument("--row-y", type=int, default=365)
    ap.add_argument("--row-step", type=int, default=113)
    ap.add_argument("--shots", help="a folder for screenshots of the list and of the opened messages")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for our program only, to measure an alternative")
    ap.add_argument("--steps", action="store_true", help="print the cold start's steps")
    ap.add_argument("--cpus", default="4-7", help="the cores everything of the run is pinned to")
    ap.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    # Every process of the run (servers, X, keyring, clients) inherits the pinning.
    first, _, last = args.cpus.partition("-")
    os.sched_setaffinity(0, set(range(int(first), int(last or first) + 1)))
    if not args.in_namespace:
        # A network namespace with only loopback, and a mount namespace for its name files, for
        # the whole run.
        os.execvp("unshare", ["unshare", "--net", "--mount", "--", sys.executable, *sys.argv, "--in-namespace"])
    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # still stops what it started
    try:
        bench.up()
        template = bench.account_folder()
        print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
        ours, raws, alpines, aercs = [], [], [], []
        for run in range(args.runs):
            raws.append(raw_first_page(bench.port))
            ours.append(bench.ours(template, run))
            alpines.append(bench.alpine() if shutil.which("alpine") else {})
            aercs.append(bench.aerc() if shutil.which("aerc") else {})
            o, a, e = ours[-1], alpines[-1], aercs[-1]
            print(f"run {run + 1}: raw {fmt(raws[-1])}; ours frame {fmt(o['frame'])}, cold {fmt(o['cold'])}, "
                  f"warm {fmt(o['warm'])}, first open {fmt(o['open1'])} ({o['open1_steps']}), "
                  f"next {fmt(o['open2'])} ({o['open2_steps']}), "
                  f"RSS {fmt(o['rss_list'], ' MiB')} / {fmt(o['rss_web'], ' MiB')} / {fmt(o['rss_open'], ' MiB')} "
                  f"(PSS {fmt(o['pss_list'], ' MiB')} / {fmt(o['pss_web'], ' MiB')} / {fmt(o['pss_open'], ' MiB')}), "
                  f"wake-ups/s main {fmt(o['wake_main'], '', 1)} all {fmt(o['wake_all'], '', 1)}; "
                  f"alpine {fmt(a.get('list'))} {fmt(a.get('rss'), ' MiB')}; aerc {fmt(e.get('list'))} "
                  f"{fmt(e.get('rss'), ' MiB')}\n  processes once the web view started, private/PSS/RSS MiB: "
                  f"{o['web_processes']}", flush=True)
        print(f"load average at end: {os.getloadavg()[0]:.1f}")
        m = lambda rows, key: median([r.get(key) for r in rows])
        raw, alp, aer = median(raws), m(alpines, "list"), m(aercs, "list")
        ratio = lambda v, floor: "—" if v is None or not floor else f"{v / floor:.2f}"
        print(f"\nmedians of {args.runs} runs, {args.messages:,} messages")
        print("| measure | ours | ÷ raw first page | ÷ alpine | ÷ aerc | alpine | aerc |")
        print("|---|---|---|---|---|---|---|")
        print(f"| exec → first frame, empty data folder | {fmt(m(ours, 'frame'))} | | | | | |")
        for key, label in (("cold", "exec → first painted list, cold"), ("warm", "exec → first painted list, warm")):
            v = m(ours, key)
            print(f"| {label} | {fmt(v)} | {ratio(v, raw)} | {ratio(v, alp)} | {ratio(v, aer)} | {fmt(alp)} | {fmt(aer)} |")
        print(f"| raw client's first page | {fmt(raw)} | | | | | |")
        for key, label in (("list", "list painted, before the web view starts"),
                           ("web", "web view started, no message opened"), ("open", "two messages opened")):
            peers = f" {fmt(m(alpines, 'rss'), ' MiB')} ({fmt(m(alpines, 'pss'), ' MiB')}) | " \
                    f"{fmt(m(aercs, 'rss'), ' MiB')} ({fmt(m(aercs, 'pss'), ' MiB')}) |" if key == "list" else " | |"
            print(f"| RSS (PSS) of all processes, {label} | {fmt(m(ours, 'rss_' + key), ' MiB')} "
                  f"({fmt(m(ours, 'pss_' + key), ' MiB')}) | | | |{peers}")
        print(f"| idle wake-ups/s, main thread / all threads | {fmt(m(ours, 'wake_main'), '', 1)} / "
              f"{fmt(m(ours, 'wake_all'), '', 1)} | | | | {fmt(m(alpines, 'wake_main'), '', 1)} / "
              f"{fmt(m(alpines, 'wake_all'), '', 1)} | {fmt(m(aercs, 'wake_main'), '', 1)} / {fmt(m(aercs, 'wake_all'), '', 1)} |")
        print(f"| click → page shown, first open / next open | {fmt(m(ours, 'open1'))} / {fmt(m(ours, 'open2'))} | | | | | |")
    finally:
        bench.down()


if __name__ == "__main__":
    main()
