"""Trust and audit: passwords stored as argon2id hashes (password_storage)
and the xferlog transfer log (transfer_log), against the real server."""

import ftplib
import io
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import harness
from harness import ALL, HEADLESS, MARK, MODERN

LISTENING = r"Listening for connections on port"


def account_section(login, password, home):
    values = ["Name " + login, login, password, home, "", 0, "f4240", "f4240", 300, 10, 1, 0, 0, 0, 0]
    lines = ["REGACCT" + MARK] + [str(v) for v in values]
    lines += ["ACCPATH" + MARK, home, "%x" % ALL, "0"]
    return "\r\n".join(lines) + "\r\n"


def settings_text(port, sections, anonymous_home=None, features=0):
    """A settings file with the named accounts of sections and, with
    anonymous_home, an enabled anonymous account with every right there."""
    options = [port, features, "f4240", "f4240", 100, 0, 1, 0, 300]
    anonymous = ["Public FTP Account", "", "", anonymous_home or "", "", 0, "f4240", "f4240",
                 300, 10, 1 if anonymous_home else 0, 0, 0, 0, 0]
    lines = ["SRVROPT" + MARK] + [str(v) for v in options]
    lines += ["ANONACCT" + MARK] + [str(v) for v in anonymous]
    if anonymous_home:
        lines += ["ANONACCPATH" + MARK, anonymous_home, "%x" % ALL, "0"]
    return "\r\n".join(lines) + "\r\n" + sections + "BLKLIST" + MARK + "\r\n"


def stored_passwords(path):
    """{login: password line} of the named accounts of a settings file."""
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").split("\r\n")
    found = {}
    for i, line in enumerate(lines):
        if line.upper() == "REGACCT" + MARK:
            found[lines[i + 2]] = lines[i + 3]
    return found


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("not within %s s: %s" % (timeout, what))


class AuditCase(harness.ServerTestCase):

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tarnhold-audit-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def serve(self, sections, conf="", anonymous_home=None, features=0, fsize=None, backup=True):
        text = lambda port: settings_text(port, sections, anonymous_home, features)
        files = {"tarnhold.bot": text, "tarnhold.conf": conf}
        if backup:
            files["tarnhold.bak"] = text
        server = self.start_server(HEADLESS, files=files, fsize=fsize)
        server.wait_for_line(LISTENING)
        return server

    def ftp(self, server, user, password):
        client = ftplib.FTP()
        client.connect(harness.LOOPBACK, server.port, timeout=20)
        self.addCleanup(client.close)
        client.login(user, password)
        return client

    def refused(self, server, user, password):
        client = ftplib.FTP()
        client.connect(harness.LOOPBACK, server.port, timeout=20)
        try:
            with self.assertRaisesRegex(ftplib.error_perm, "^530 User cannot log in"):
                client.login(user, password)
        finally:
            client.close()


class HashedPasswordTest(AuditCase):

    def run_admin(self, folder, *args, stdin=b""):
        return subprocess.run([os.environ["TARNHOLD_SERVER"], "--config-dir", folder] + list(args),
                              input=stdin, capture_output=True, timeout=60)

    def test_a_password_set_while_hashed_is_stored_hashed_and_logs_in_under_either_setting(self):
        folder = tempfile.mkdtemp(prefix="tarnhold-admin-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "tarnhold.bot"), "w", newline="") as f:
            f.write(settings_text(2121, account_section("bob", "old", self.home)))
        done = self.run_admin(folder, "option", "set", "password_storage", "hashed")
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.run_admin(folder, "account", "password", "Name bob", stdin=b"NewPass\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        stored = stored_passwords(os.path.join(folder, "tarnhold.bot"))["bob"]
        self.assertTrue(stored.startswith("$argon2id$v=19$m=19456,t=2,p=1$"), stored)
        listed = self.run_admin(folder, "account", "list")
        self.assertNotIn(b"argon2", listed.stdout + listed.stderr)

        for setting in ("hashed", "plain"):
            with self.subTest(password_storage=setting):
                server = self.serve(account_section("bob", stored, self.home),
                                    conf="password_storage = %s\n" % setting)
                self.ftp(server, "bob", "newpass").quit()
                self.refused(server, "bob", "new")
                self.refused(server, "bob", stored)
                server.stop()
                self.assertNotIn("argon2", "\n".join(server.lines))
                # A hash is kept byte for byte by the exit's save.
                self.assertEqual(stored_passwords(os.path.join(server.config_dir,
                                                               "tarnhold.bot"))["bob"], stored)

    def test_a_plain_password_is_replaced_by_its_hash_at_its_next_login(self):
        sections = account_section("bob", "s3cret", self.home) + account_section("eve", "evil", self.home)
        server = self.serve(sections, conf="password_storage = hashed\n")
        bot = os.path.join(server.config_dir, "tarnhold.bot")
        bak = os.path.join(server.config_dir, "tarnhold.bak")
        self.refused(server, "bob", "wrong")
        self.assertEqual(stored_passwords(bot)["bob"], "s3cret")
        self.ftp(server, "bob", "S3CRET").quit()
        # Written a moment after the login, the backup first.
        wait_until(lambda: stored_passwords(bot)["bob"].startswith("$argon2id$"),
                   "bob's password hashed in tarnhold.bot")
        stored = stored_passwords(bot)["bob"]
        for path in (bot, bak):
            with open(path, "rb") as f:
                self.assertNotIn(b"s3cret", f.read(), path)
            self.assertEqual(stored_passwords(path), {"bob": stored, "eve": "evil"}, path)
        # The hash logs in from now on; a wrong password still fails.
        self.ftp(server, "bob", "s3cret").quit()
        self.refused(server, "bob", "s3cre")
        self.assertNotIn("argon2", "\n".join(server.lines))
        self.assertNotIn("s3cret", "\n".join(server.lines).lower())

    def settings_folder(self):
        """A settings folder of its own, with the account bob (password "old")."""
        folder = tempfile.mkdtemp(prefix="tarnhold-admin-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "tarnhold.bot"), "w", newline="") as f:
            f.write(settings_text(2121, account_section("bob", "old", self.home)))
        return folder

    def hash_of(self, password):
        """The hash `account password` stores for password while hashed."""
        folder = self.settings_folder()
        self.run_admin(folder, "option", "set", "password_storage", "hashed")
        self.run_admin(folder, "account", "password", "Name bob", stdin=password.encode() + b"\n")
        return stored_passwords(os.path.join(folder, "tarnhold.bot"))["bob"]

    def test_a_damaged_hash_lets_nobody_in_is_logged_once_and_never_rehashed(self):
        real = self.hash_of("secret")
        damaged = [real[:60], real[:-4] + "!!!!", "$argon2id$", "$argon2i$garbage",
                   "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"]
        sections = "".join(account_section("user%d" % i, text, self.home)
                           for i, text in enumerate(damaged))
        for setting in ("plain", "hashed"):
            with self.subTest(password_storage=setting):
                server = self.serve(sections + account_section("amy", "plain", self.home),
                                    conf="password_storage = %s\n" % setting)
                for i, text in enumerate(damaged):
                    for given in ("secret", text, text.upper(), "x"):
                        self.refused(server, "user%d" % i, given)
                self.ftp(server, "amy", "plain").quit()
                server.stop()
                lines = server.all_lines()
                logged = [line.split("] ", 1)[1] for line in lines if "is damaged" in line]
                self.assertEqual(logged, ["The stored password of account Name user%d is damaged: "
                                          "set a new one" % i for i in range(len(damaged))])
                self.assertTrue(all("[TarnHold error]" in line for line in lines
                                    if "is damaged" in line))
                # Never compared as plain, never replaced by a hash of itself.
                stored = stored_passwords(os.path.join(server.config_dir, "tarnhold.bot"))
                self.assertEqual(stored, {**{"user%d" % i: text for i, text in enumerate(damaged)},
                                          "amy": stored["amy"]})

    def test_a_password_that_looks_like_a_hash_is_refused_by_the_command(self):
        folder = self.settings_folder()
        done = self.run_admin(folder, "account", "password", "Name bob", stdin=b"$argon2id$x\n")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b'must not begin with "$argon2"', done.stderr)
        self.assertEqual(stored_passwords(os.path.join(folder, "tarnhold.bot"))["bob"], "old")

    def test_refusals_take_as_long_for_unknown_users_as_for_wrong_passwords(self):
        stored = self.hash_of("secret")
        server = self.serve(account_section("bob", stored, self.home),
                            conf="password_storage = hashed\n")

        def refusal_time(user):
            client = socket.create_connection((harness.LOOPBACK, server.port), timeout=30)
            self.addCleanup(client.close)
            reader = client.makefile("rb")
            reader.readline()
            client.sendall(b"USER %s\r\n" % user)
            reader.readline()
            begun = time.monotonic()
            client.sendall(b"PASS wrong\r\n")
            self.assertEqual(reader.readline(), b"530 User cannot log in\r\n")
            took = time.monotonic() - begun
            client.close()
            return took

        # Medians of interleaved runs, and a wide bound: a busy machine
        # slows both alike, and only a difference of kind (a verification
        # against none) shows.
        times = {"bob": [], "nobody": []}
        for _ in range(15):
            for user in times:
                times[user].append(refusal_time(user.encode()))
        known, unknown = (sorted(times[u])[7] for u in ("bob", "nobody"))
        self.assertLess(max(known, unknown) / min(known, unknown), 3, times)


def xferlog_fields(line):
    fields = line.split(" ")
    assert len(fields) == 18, line
    # "Fri Dec 11 07:25:11 2026": the day of the month may be padded.
    if fields[2] == "":
        fields = fields[:2] + fields[3:]
        assert len(fields) == 18, line
    time.strptime(" ".join(fields[0:5]), "%a %b %d %H:%M:%S %Y")
    keys = ["seconds", "host", "bytes", "path", "type", "action", "direction", "access",
            "user", "service", "method", "userid", "status"]
    record = dict(zip(keys, fields[5:]))
    assert record["seconds"].isdigit() and record["bytes"].isdigit(), line
    assert (record["type"], record["action"], record["service"], record["method"],
            record["userid"]) == ("b", "_", "ftp", "0", "*"), line
    return record


class TransferLogTest(AuditCase):

    def log_lines(self, path, count):
        """The log's lines once it holds count of them."""
        def ready():
            try:
                with open(path) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                return None
            return lines if len(lines) >= count else None
        lines = wait_until(ready, "%d lines in %s" % (count, path))
        return [xferlog_fields(line) for line in lines]

    def put(self, name, data):
        with open(os.path.join(self.home, name), "wb") as f:
            f.write(data)

    def test_each_transfer_whose_data_connection_opened_logs_one_line_that_matches_it(self):
        self.put("my file.txt", b"x" * 1000)
        with open(os.path.join(self.home, "big"), "wb") as f:
            f.truncate(64 * 1024 * 1024)
        server = self.serve(account_section("bob", "pw", self.home), conf="transfer_log = xferlog\n",
                            features=MODERN)
        log = os.path.join(server.config_dir, "xferlog")
        client = self.ftp(server, "bob", "pw")
        client.retrbinary("RETR my file.txt", lambda data: None)
        client.storbinary("STOR up.bin", io.BytesIO(b"u" * 500))
        client.storbinary("APPE up.bin", io.BytesIO(b"a" * 200))
        client.retrbinary("RETR up.bin", lambda data: None, rest=100)
        # Refused before any data connection: no line.
        with self.assertRaises(ftplib.error_perm):
            client.retrbinary("RETR missing", lambda data: None)
        # Cut by the client after a little.
        connection = client.transfercmd("RETR big")
        connection.recv(1000)
        connection.close()
        with self.assertRaises(ftplib.error_perm):
            client.voidresp()
        client.quit()
        lines = self.log_lines(log, 5)
        self.assertEqual(len(lines), 5)
        want = [("/my_file.txt", "1000", "o", "c"), ("/up.bin", "500", "i", "c"),
                ("/up.bin", "200", "i", "c"), ("/up.bin", "600", "o", "c")]
        for line, (path, size, direction, status) in zip(lines, want):
            self.assertEqual((line["path"], line["bytes"], line["direction"], line["status"]),
                             (path, size, direction, status))
        cut = lines[4]
        self.assertEqual((cut["path"], cut["direction"], cut["status"]), ("/big", "o", "i"))
        self.assertLess(int(cut["bytes"]), 64 * 1024 * 1024)
        for line in lines:
            self.assertEqual((line["host"], line["access"], line["user"]), ("127.0.0.1", "r", "bob"))

    def test_anonymous_lines_name_the_email_and_a_moved_log_is_started_anew(self):
        self.put("a", b"abc")
        server = self.serve("", conf="transfer_log = %s/xfer.log\n" % self.home,
                            anonymous_home=self.home)
        log = os.path.join(self.home, "xfer.log")
        client = self.ftp(server, "anonymous", "me@example.org")
        client.retrbinary("RETR a", lambda data: None)
        [line] = self.log_lines(log, 1)
        self.assertEqual((line["access"], line["user"], line["bytes"]), ("a", "me@example.org", "3"))
        os.rename(log, log + ".1")
        wait_until(lambda: os.path.exists(log), "a new log at the path", timeout=10)
        client.retrbinary("RETR /a", lambda data: None)
        self.assertEqual(len(self.log_lines(log, 1)), 1)
        self.assertEqual(len(self.log_lines(log + ".1", 1)), 1)
        client.quit()

    def test_names_and_logins_from_outside_are_escaped_one_line_per_transfer(self):
        # Names a client may use (no C0 or DEL, which paths refuse) that a
        # reader splitting on line or paragraph breaks would still split.
        names = {"nel\u0085x": "/nel\\xc2\\x85x", "ls\u2028x": "/ls\\xe2\\x80\\xa8x",
                 "c1\u009bx": "/c1\\xc2\\x9bx", "bad\udcffx": "/bad\\xffx",
                 "sp ace": "/sp_ace"}
        for name in names:
            self.put(name, b"abc")
        server = self.serve("", conf="transfer_log = xferlog\n", anonymous_home=self.home)
        log = os.path.join(server.config_dir, "xferlog")
        client = socket.create_connection((harness.LOOPBACK, server.port), timeout=20)
        self.addCleanup(client.close)
        reader = client.makefile("rb")
        reader.readline()
        client.sendall(b"USER anonymous\r\n")
        reader.readline()
        # The e-mail text, cut at its first space, is the login field.
        client.sendall(b"PASS evil\x1b[2J\x0b\x0c\x1f\x7f@x.org\xe2\x80\xa8 more\r\n")
        self.assertEqual(reader.readline(), b"230-logon successful\r\n")
        reader.readline()
        for name in names:
            client.sendall(b"PASV\r\n")
            reply = reader.readline()
            numbers = reply[reply.index(b"(") + 1:reply.index(b")")].split(b",")
            data = socket.create_connection((harness.LOOPBACK, int(numbers[4]) * 256 + int(numbers[5])),
                                            timeout=20)
            client.sendall(b"RETR " + os.fsencode(name) + b"\r\n")
            self.assertEqual(reader.readline(), b"150 RETR command started\r\n")
            while data.recv(65536):
                pass
            data.close()
            self.assertEqual(reader.readline(), b"226 Transfer Complete\r\n")
        lines = self.log_lines(log, len(names))
        self.assertEqual(len(lines), len(names))
        self.assertEqual([line["path"] for line in lines], list(names.values()))
        for line in lines:
            self.assertEqual(line["user"], "evil\\x1b[2J\\x0b\\x0c\\x1f\\x7f@x.org\\xe2\\x80\\xa8")
        with open(log, "rb") as f:
            raw = f.read()
        self.assertFalse(any(b < 0x20 and b != 0x0a for b in raw), raw)
        self.assertEqual(raw.count(b"\n"), len(names))

    def test_a_log_that_is_no_regular_file_is_refused_and_never_holds_the_exit(self):
        self.put("a", b"abc")
        fifo = os.path.join(self.home, "fifo")
        os.mkfifo(fifo)
        for path in (fifo, self.home, "/dev/null"):
            with self.subTest(path=path):
                server = self.serve(account_section("bob", "pw", self.home),
                                    conf="transfer_log = %s\n" % path)
                self.assertIn("[TarnHold error] Transfer log %s is not a regular file: "
                              "no transfer log" % path, "\n".join(server.lines))
                client = self.ftp(server, "bob", "pw")
                client.retrbinary("RETR a", lambda data: None)
                client.quit()
                # SIGTERM ends it at once: nothing waits for a reader.
                self.assertEqual(server.stop(timeout=15), 0)
                self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_a_full_disk_loses_lines_reports_them_and_never_stalls_a_session(self):
        self.put("a", b"abc")
        limit = 2000
        server = self.serve(account_section("bob", "pw", self.home), conf="transfer_log = xferlog\n",
                            fsize=limit, backup=False)
        log = os.path.join(server.config_dir, "xferlog")
        client = self.ftp(server, "bob", "pw")
        for _ in range(60):
            client.retrbinary("RETR a", lambda data: None)
        match = server.wait_for_line(r"Transfer log .*xferlog: (\d+) lines? lost \((.*)\)", timeout=30)
        self.assertEqual(match.group(2), "File too large")
        with open(log) as f:
            kept = f.read()
        self.assertLessEqual(len(kept), limit)
        self.assertTrue(kept.endswith("\n"))
        lines = kept.splitlines()
        for line in lines:
            xferlog_fields(line)
        # What was not kept was reported (the rest comes in a later report).
        self.assertLessEqual(int(match.group(1)), 60 - len(lines))
        self.assertGreater(int(match.group(1)), 0)
        client.retrbinary("RETR a", lambda data: None)
        client.quit()


if __name__ == "__main__":
    unittest.main()
