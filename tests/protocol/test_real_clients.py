"""The clients people sync and mirror with, against the tarnhold executable
run headless, on a tree of awkward names (spaces, UTF-8, a dot file, empty
files and folders, a few levels deep, one file of several MiB): rclone
syncs it up and down and checks it byte for byte, in clear, with the
modern commands and over FTPS; ncftpget and ncftpput mirror it
recursively; wget fetches it recursively; ftplib, curl and lftp log in
with a login name and a password that hold spaces. Also a burst of
connections, each greeted or refused at once, and two hundred sessions
that log in together and never draw the same passive port."""

import collections
import ftplib
import hashlib
import io
import os
import random
import select
import socket
import subprocess
import time
import unittest

import harness
import test_data
from harness import ALL, HEADLESS, MARK, MODERN

TLS = 0x2
GREETING = b"220 Connected to Tarnwell Server\r\n"
BUSY = b"550 Too Many Connections, Please Try Later.\r\n"
USER_OK = b"331 User name OK, send password as PASS\r\n"
SPACE_LOGIN, SPACE_PASSWORD = "space man", "open sesame 7"


def make_tree(top, hollow=True):
    """Writes the test tree under top, with two empty folders unless hollow
    is false; returns what read_tree gives for it."""
    rng = random.Random(2024)
    files = {
        "top.txt": b"top\r\n",
        "empty": b"",
        ".hidden file": b"dot",
        "awkward.bin": test_data.AWKWARD,
        "with space/with space/deep file.txt": b"deep\n",
        "with space/with space/empty file": b"",
        "caf\u00e9/na\u00efve file.txt": "na\u00efve\n".encode(),
        "caf\u00e9/\u00fcber/stra\u00dfe.bin": rng.randbytes(4096),
        "a/b/c/d/deepest.txt": b"deepest",
        "a/b/big.bin": rng.randbytes(8 << 20),
    }
    for n in range(30):
        files["many/file %02d.txt" % n] = rng.randbytes(n * 97)
    os.makedirs(top)
    for folder in ("hollow", "a/b/c/hollow too") if hollow else ():
        os.makedirs(os.path.join(top, folder))
    for name, content in files.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    return read_tree(top)


def read_tree(top):
    """(files, folders) under top: each file's relative path with its size
    and SHA-256 (short enough to show when trees differ), and the set of
    relative folder paths."""
    files, folders = {}, set()
    for folder, subfolders, names in os.walk(top):
        relative = os.path.relpath(folder, top)
        for name in subfolders:
            folders.add(os.path.normpath(os.path.join(relative, name)))
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                content = f.read()
            files[os.path.normpath(os.path.join(relative, name))] = (
                len(content), hashlib.sha256(content).hexdigest())
    return files, folders


class RealClientsCase(test_data.DataTestCase):
    """A server with alice/secret and the spaced account, both with every
    right at home; the clients run as in a fresh user account."""
    features = 0  # the extension bits the server runs with

    def setUp(self):
        super().setUp()
        # The clients keep their state (ncftp's bookmarks, lftp's history,
        # wget's HSTS file) in a home of their own.
        self.client_env = dict(os.environ, HOME=os.path.join(self.root, "client home"),
                               RCLONE_CONFIG=os.path.join(self.root, "no rclone.conf"),
                               LC_ALL="C.UTF-8")
        os.mkdir(self.client_env["HOME"])
        extra = test_data.account("Space", SPACE_LOGIN, SPACE_PASSWORD, self.home,
                                  [(self.home, ALL)])
        self.server = self.serve(extra_sections=extra, features=self.features)

    def run_client(self, args, timeout=180):
        result = subprocess.run(args, capture_output=True, timeout=timeout, env=self.client_env)
        output = (result.stdout + result.stderr).decode(errors="replace")
        self.assertEqual(result.returncode, 0, "%s\n%s" % (args, output[-4000:]))
        return result.stdout

    def local(self, name):
        return os.path.join(self.root, name)


class RcloneTest(RealClientsCase):
    """rclone with the server's extension bits off."""
    remote_options = {}

    def remote(self, folder):
        """A remote given whole on the command line; rclone takes the
        password only in its obscured form."""
        obscured = self.run_client(["rclone", "obscure", "secret"]).decode().strip()
        options = {"host": harness.LOOPBACK, "port": self.server.port, "user": "alice",
                   "pass": obscured}
        options.update(self.remote_options)
        return ":ftp,%s:%s" % (",".join("%s=%s" % item for item in options.items()), folder)

    def rclone(self, *args):
        # One try each: a fault must show, not be retried away.
        self.run_client(["rclone", *args, "--retries", "1", "--low-level-retries", "1",
                         "--checkers", "4", "--transfers", "2", "--contimeout", "30s",
                         "--timeout", "60s"])

    def test_rclone_copies_a_tree_down_and_checks_it(self):
        expected = make_tree(self.path("tree"))
        self.rclone("sync", self.remote("tree"), self.local("down"), "--create-empty-src-dirs")
        self.assertEqual(read_tree(self.local("down")), expected)
        self.rclone("check", "--download", self.local("down"), self.remote("tree"))

    def test_rclone_syncs_a_tree_up_and_back_down(self):
        # Up into a folder that does not exist yet: rclone probes each
        # folder with a listing and makes the missing ones with MKD. Without
        # MLSD it probes with LIST of the parent, which answers a missing
        # folder with 150 and then 550; Debian's rclone (1.60) takes that
        # for a broken listing rather than a missing folder. So there the
        # folders are there beforehand, as on every sync after the first.
        expected = make_tree(self.local("tree"))
        if not self.features & MODERN:
            for folder, _, _ in os.walk(self.local("tree")):
                os.makedirs(os.path.join(self.path("up"), os.path.relpath(folder, self.local("tree"))),
                            exist_ok=True)
        self.rclone("sync", self.local("tree"), self.remote("up"), "--create-empty-src-dirs")
        self.assertEqual(read_tree(self.path("up")), expected)
        self.rclone("sync", self.remote("up"), self.local("down"), "--create-empty-src-dirs")
        self.assertEqual(read_tree(self.local("down")), expected)
        self.rclone("check", "--download", self.local("tree"), self.remote("up"))


class ModernRcloneTest(RcloneTest):
    """rclone over EPSV and MLSD."""
    features = MODERN


class TlsRcloneTest(RcloneTest):
    """rclone over explicit FTPS, every data connection protected."""
    features = MODERN | TLS
    # Debian's rclone (1.60) gives all its connections to a server one TLS
    # session cache, keyed by host name: with two control connections open,
    # a data connection may offer the other one's session, which the server
    # refuses (a data connection must resume its own control connection's
    # session). One connection at a time keeps each session its own;
    # rclone 1.64 and later give every connection a cache of its own.
    remote_options = {"explicit_tls": "true", "no_check_certificate": "true",
                      "concurrency": "1"}


class MirrorTest(RealClientsCase):
    """ncftp and wget, which walk the tree with LIST and an argument."""

    def ncftp(self, program, *args):
        self.run_client([program, "-t", "60", "-P", str(self.server.port), "-u", "alice",
                         "-p", "secret", "-R", harness.LOOPBACK, *args])

    def test_ncftpget_mirrors_a_tree_down_exactly(self):
        # ncftpget 3.2.6 gives up on a folder whose listing holds nothing
        # but "." and ".." (an empty folder, as this server and most others
        # list it), so its tree has no empty folder.
        expected = make_tree(self.path("tree"), hollow=False)
        os.mkdir(self.local("down"))
        self.ncftp("ncftpget", self.local("down"), "/tree")
        self.assertEqual(read_tree(self.local(os.path.join("down", "tree"))), expected)

    def test_ncftpput_mirrors_a_tree_up_exactly(self):
        expected = make_tree(self.local("tree"))
        os.mkdir(self.path("back"))
        self.ncftp("ncftpput", "/back", self.local("tree"))
        self.assertEqual(read_tree(self.path("back", "tree")), expected)

    def test_wget_fetches_a_tree_recursively(self):
        files, folders = make_tree(self.path("tree"))
        url = "ftp://alice:secret@%s:%d/tree/" % (harness.LOOPBACK, self.server.port)
        # Every level deep, names kept as they are (bytes above 127 too).
        self.run_client(["wget", "-q", "-r", "-l", "inf", "-nH", "--restrict-file-names=nocontrol",
                         "--timeout=60", "--tries=1", "-P", self.local("down"), url])
        self.assertEqual(read_tree(self.local(os.path.join("down", "tree"))), (files, folders))


class SpacedLoginTest(RealClientsCase):
    """A login name and a password with spaces, as each client sends them."""

    def test_ftplib_curl_and_lftp_log_in_list_and_download(self):
        self.write("listed file", b"found it")
        os.mkdir(self.path("folder"))
        base = "ftp://%s:%d/" % (harness.LOOPBACK, self.server.port)
        credentials = "%s:%s" % (SPACE_LOGIN, SPACE_PASSWORD)

        def ftplib_client():
            ftp = ftplib.FTP()
            ftp.connect(harness.LOOPBACK, self.server.port, timeout=30)
            self.addCleanup(ftp.close)
            self.assertTrue(ftp.login(SPACE_LOGIN, SPACE_PASSWORD).startswith("230"))
            received = io.BytesIO()
            ftp.retrbinary("RETR listed file", received.write)
            return "\n".join(ftp.nlst()), received.getvalue()

        def curl():
            command = ["curl", "--silent", "--show-error", "--max-time", "60", "-u", credentials]
            return (self.run_client(command + [base]).decode(),
                    self.run_client(command + [base + "listed%20file"]))

        def lftp():
            output = self.run_client([
                "lftp", "-p", str(self.server.port), "-u", "%s,%s" % (SPACE_LOGIN, SPACE_PASSWORD),
                harness.LOOPBACK, "-e", "set cmd:fail-exit yes; set net:max-retries 1; "
                "set net:timeout 30; ls; echo ----; cat 'listed file'; quit"])
            listing, content = output.split(b"----\n")
            return listing.decode(), content

        for client in (ftplib_client, curl, lftp):
            with self.subTest(client=client.__name__):
                listing, content = client()
                self.assertIn("listed file", listing)
                self.assertIn("folder", listing)
                self.assertEqual(content, b"found it")


def listen_backlog(port):
    """The accept queue's length of the socket listening on port, as ss
    shows it (the Send-Q of a listening socket)."""
    output = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True,
                            check=True, timeout=30).stdout.decode().split()
    return int(output[2])


def listening_ports():
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == harness.TCP_LISTEN:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def unlimited_account(login, password, home):
    """The settings lines of an account with every right at home whose
    Max logins is 0 (no limit)."""
    fields = [login.title(), login, password, home, "", 0, "f4240", "f4240", 300, 0, 1,
              0, 0, 0, 0]
    lines = ["REGACCT" + MARK] + [str(v) for v in fields]
    lines += ["ACCPATH" + MARK, home, "%x" % ALL, "0"]
    return "\r\n".join(lines) + "\r\n"


class CrowdTest(test_data.DataTestCase):
    """Many clients at the same moment."""

    def serve_crowd(self, conf=None, maxusers=100):
        files = {"tarnhold.bot": lambda port: harness.settings_file(
            port, maxusers=maxusers, sections=unlimited_account("crowd", "pw", self.home))}
        if conf is not None:
            files["tarnhold.conf"] = conf
        server = self.start_server(HEADLESS, files=files)
        server.wait_for_line(r"Listening for connections on port %d$" % server.port)
        return server

    def test_a_burst_of_connections_is_greeted_or_refused_at_once(self):
        server = self.serve_crowd()
        # A queue of a handful overflows in such a burst; with SYN cookies
        # the clients it drops stay connected and are never greeted.
        with open("/proc/sys/net/core/somaxconn") as f:
            somaxconn = int(f.read())
        self.assertEqual(listen_backlog(server.port), min(somaxconn, socket.SOMAXCONN))

        burst = []
        for _ in range(30):
            sock = socket.socket()
            self.addCleanup(sock.close)
            sock.setblocking(False)
            sock.connect_ex((harness.LOOPBACK, server.port))
            burst.append(sock)
        # Generous for a busy machine, yet bounded: a client never served
        # would wait for ever.
        deadline = time.monotonic() + 20
        outcomes = collections.Counter()
        for sock in burst:
            received = b""
            while True:
                ready, _, _ = select.select([sock], [], [], max(deadline - time.monotonic(), 0))
                if not ready:
                    outcomes["silent: %r" % received] += 1
                    break
                try:
                    chunk = sock.recv(4096)
                except ConnectionError:
                    chunk = b""
                received += chunk
                if received == GREETING:
                    outcomes["greeted"] += 1
                    break
                if not chunk:
                    # Refused: the busy reply then the end, or just the end.
                    outcomes["refused" if received in (BUSY, b"") else repr(received)] += 1
                    break
        # Without apply_limits a connection is refused when twenty are
        # registered at its accept; connections accepted in quick succession
        # may all come before their threads register, so a burst may see
        # more than twenty served, never fewer.
        self.assertGreaterEqual(outcomes["greeted"], 20, outcomes)
        self.assertEqual(outcomes["greeted"] + outcomes["refused"], 30, outcomes)

    def test_two_hundred_sessions_logging_in_together_draw_distinct_passive_ports(self):
        count = 200
        server = self.serve_crowd("apply_limits = yes\n", maxusers=count + 50)
        clients = []
        for _ in range(count):
            client = harness.Client(server.port, timeout=120)
            self.addCleanup(client.close)
            clients.append(client)
        for client in clients:
            self.assertEqual(client.recv_until(), GREETING)
        for client in clients:
            client.send(b"USER crowd\r\nPASS pw\r\nPASV\r\n")
        ports = []
        for client in clients:
            self.assertEqual(client.recv_until(), USER_OK)
            self.assertEqual(client.recv_until(), b"230-logon successful\r\n")
            self.assertEqual(client.recv_until(), b"230 \r\n")
            reply = client.recv_until()
            match = test_data.PASV_REPLY.match(reply)
            self.assertIsNotNone(match, reply)
            ports.append(int(match.group(5)) * 256 + int(match.group(6)))
        self.assertEqual(len(set(ports)), count, sorted(ports))
        self.assertTrue(all(10000 <= port <= 32000 for port in ports), sorted(ports))
        # Each one listens, all at the same time.
        self.assertEqual(set(ports) - listening_ports(), set())


if __name__ == "__main__":
    unittest.main()
