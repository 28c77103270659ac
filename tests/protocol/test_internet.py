"""Sharing from behind a home router, in the network lab (netlab.py): the
server runs on the home host, a client on the "internet" reaches it only
through the ports the router forwards. With passive_ports and
passive_address in tarnhold.conf the internet client logs in, lists,
downloads and uploads over PASV, EPSV and FTPS, every passive port lies
in the range, and a client on the owner's network is still told the local
address. Without them the same client fails, as it does when
passive_address names a host that is not public. PORT and EPRT have the
server connect back to the internet client itself only: a client that
names another host of the owner's network (FTP bounce) is refused unless
allow_fxp = yes, and a port below 1024 is refused always."""

import ftplib
import io
import os
import re
import select
import shutil
import socket
import ssl
import tempfile
import unittest

import harness
import test_data
from harness import HEADLESS, MODERN
from netlab import NetLab
from test_data import AWKWARD

TLS = 0x2
LOW, HIGH = 50000, 50009


def client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class Recording:
    """ftplib that trusts the PASV address (as a client behind no NAT of
    its own does) and records every passive port it was given."""
    trust_server_pasv_ipv4_address = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.ports = []

    def makepasv(self):
        host, port = super().makepasv()
        self.ports.append((host, port))
        return host, port


class RecordingFTP(Recording, ftplib.FTP):
    pass


class RecordingFTP_TLS(Recording, harness.ReusingFTP_TLS):
    pass


# The data command tried after each PORT or EPRT: a download after PORT, a
# listing after EPRT, so that both kinds of data connection are covered.
DATA_COMMANDS = {b"PORT": b"RETR awkward.bin", b"EPRT": b"LIST"}


def ask(client, line):
    client.send(line + b"\r\n")
    return client.recv_until()


class HomeServerTestCase(harness.ServerTestCase):
    """A lab (with the programs it needs) and a server on its home host
    whose account alice/secret may do everything in a home folder holding
    awkward.bin."""

    lab_programs = ()
    lab_ipv6 = False  # whether the lab has IPv6 too

    def setUp(self):
        self.lab = NetLab.for_test(self, *self.lab_programs, ipv6=self.lab_ipv6)
        self.root = tempfile.mkdtemp(prefix="tarnhold-lab-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        with open(os.path.join(self.home, "awkward.bin"), "wb") as f:
            f.write(AWKWARD)

    def start_home_server(self, conf=None, features=0, env=None):
        """The server on the home host, listening; conf is tarnhold.conf,
        env adds to its environment."""
        sections = test_data.account("Alice", "alice", "secret", self.home,
                                     [(self.home, harness.ALL)])
        files = {"tarnhold.bot": lambda port: harness.settings_file(
            port, sections=sections, features=features)}
        if conf is not None:
            files["tarnhold.conf"] = conf
        server = self.start_server(HEADLESS, files=files, env=env, netns=self.lab.home.netns)
        server.wait_for_line(r"Listening for connections on port %d$" % server.port)
        return server

    def transfer(self, ftp, host, address, port):
        """Logs in from host to address:port as alice, lists, downloads and
        uploads; the upload's bytes as stored."""
        with host.inside():
            ftp.connect(address, port, timeout=15)
            try:
                ftp.login("alice", "secret")
                if isinstance(ftp, ftplib.FTP_TLS):
                    ftp.prot_p()
                self.assertIn("awkward.bin", ftp.nlst())
                received = io.BytesIO()
                ftp.retrbinary("RETR awkward.bin", received.write)
                self.assertEqual(received.getvalue(), AWKWARD)
                name = "up-%d" % len(os.listdir(self.home))
                self.assertEqual(ftp.storbinary("STOR " + name, io.BytesIO(AWKWARD)),
                                 "226 Transfer Complete")
                ftp.quit()
            finally:
                ftp.close()
        with open(os.path.join(self.home, name), "rb") as f:
            return f.read()

    def login(self, client):
        """Logs a raw harness.Client in as alice; returns it."""
        self.assertEqual(client.recv_until(), b"220 Connected to Tarnwell Server\r\n")
        for line, reply in ((b"USER alice", b"331 User name OK, send password as PASS\r\n"),
                            (b"PASS secret", b"230-logon successful\r\n")):
            self.assertEqual(ask(client, line), reply)
        self.assertEqual(client.recv_until(), b"230 \r\n")
        return client

    def assert_connects(self, client, line, listener, peer):
        """PORT or EPRT `line` is accepted, and the data command after it
        connects from peer to listener and carries the file or listing."""
        verb = line.split()[0]
        self.assertEqual(ask(client, line), b"200 %s command successful\r\n" % verb)
        client.send(DATA_COMMANDS[verb] + b"\r\n")
        self.assertTrue(client.recv_until().startswith(b"150 "))
        listener.settimeout(30)
        data, address = listener.accept()
        with data:
            data.settimeout(30)
            received = test_data.read_all(data)
        self.assertEqual(client.recv_until(), b"226 Transfer Complete\r\n")
        self.assertEqual(address[0], peer)
        if verb == b"PORT":
            self.assertEqual(received, AWKWARD)
        else:
            self.assertIn(b"awkward.bin", received)

    def assert_refused(self, client, line, *listeners):
        """PORT or EPRT `line` is refused, and neither it nor the data
        command after it connects to any of the listeners."""
        verb = line.split()[0]
        self.assertEqual(ask(client, line), b"550 %s failed\r\n" % verb)
        client.send(DATA_COMMANDS[verb] + b"\r\n")
        self.assertTrue(client.recv_until().startswith(b"150 "))
        final = client.recv_until()
        # Any connection was made before that reply; the wait only lets its
        # packets cross the lab.
        reached = select.select(listeners, [], [], 2)[0]
        self.assertEqual([sock.getsockname() for sock in reached], [],
                         "after %r the server connected there and answered %r" % (line, final))
        self.assertTrue(final.startswith(b"550 "), final)


class BehindRouterTest(HomeServerTestCase):

    def serve(self, conf=None, features=0):
        server = self.start_home_server(conf, features)
        self.addCleanup(lambda: self.assertEqual(server.stop(), 0))
        # The owner's hand-made forwards: the control port and the range.
        self.lab.forward(server.port)
        self.lab.forward((LOW, HIGH))
        return server

    def use(self, ftp, server, host):
        """Logs in from host, lists, downloads and uploads; the upload's
        bytes as stored."""
        address = self.lab.PUBLIC if host is self.lab.internet else self.lab.HOME
        return self.transfer(ftp, host, address, server.port)

    def test_an_internet_client_is_served_through_the_forwarded_range(self):
        conf = "# the owner's router forwards these\npassive_ports = %d-%d\n" \
               "passive_address = %s\n" % (LOW, HIGH, NetLab.PUBLIC)
        server = self.serve(conf, features=MODERN | TLS)
        for ftp in (RecordingFTP(), RecordingFTP_TLS(context=client_context())):
            with self.subTest(client=type(ftp).__name__):
                self.assertEqual(self.use(ftp, server, self.lab.internet), AWKWARD)
                self.assertTrue(ftp.ports)
                for host, port in ftp.ports:
                    self.assertEqual(host, NetLab.PUBLIC)
                    self.assertTrue(LOW <= port <= HIGH, port)
        # EPSV: the port alone, from the same range.
        with self.lab.internet.inside():
            client = harness.Client(server.port, host=NetLab.PUBLIC)
        self.addCleanup(client.close)
        client.recv_until()
        for line in (b"USER alice", b"PASS secret"):
            client.send(line + b"\r\n")
            client.recv_until(b" \r\n" if line.startswith(b"PASS") else b"\r\n")
        client.send(b"EPSV\r\n")
        match = re.match(rb"229 Entering Extended Passive Mode \(\|\|\|(\d+)\|\)\r\n",
                         client.recv_until())
        self.assertIsNotNone(match)
        port = int(match.group(1))
        self.assertTrue(LOW <= port <= HIGH, port)
        with self.lab.internet.inside():
            data = harness.Client(port, host=NetLab.PUBLIC)
        self.addCleanup(data.close)
        client.send(b"RETR awkward.bin\r\n")
        self.assertEqual(client.recv_until(), b"150 RETR command started\r\n")
        self.assertEqual(test_data.read_all(data.sock), AWKWARD)
        self.assertEqual(client.recv_until(), b"226 Transfer Complete\r\n")
        # curl too, trusting the PASV address.
        source = os.path.join(self.root, "curl-source")
        with open(source, "wb") as f:
            f.write(AWKWARD)
        url = "ftp://alice:secret@%s:%d/" % (NetLab.PUBLIC, server.port)
        curl = ["curl", "--silent", "--show-error", "--max-time", "30", "--disable-epsv",
                "--no-ftp-skip-pasv-ip"]
        done = self.lab.internet.run(curl + ["-T", source, url + "curl-up"], text=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.lab.internet.run(curl + [url + "curl-up"], text=False)
        self.assertEqual((done.returncode, done.stdout), (0, AWKWARD), done.stderr)

    def test_a_client_on_the_owners_network_is_told_the_local_address(self):
        conf = "passive_ports = %d-%d\npassive_address = %s\n" % (LOW, HIGH, NetLab.PUBLIC)
        server = self.serve(conf)
        ftp = RecordingFTP()
        self.assertEqual(self.use(ftp, server, self.lab.lan), AWKWARD)
        for host, port in ftp.ports:
            self.assertEqual(host, NetLab.HOME)
            self.assertTrue(LOW <= port <= HIGH, port)

    def test_without_the_settings_the_internet_client_fails(self):
        server = self.serve()
        ftp = RecordingFTP(timeout=5)
        with self.lab.internet.inside():
            ftp.connect(NetLab.PUBLIC, server.port, timeout=5)
            self.addCleanup(ftp.close)
            ftp.login("alice", "secret")
            # The home host's own address, which no internet client reaches.
            with self.assertRaises(OSError):
                ftp.nlst()
        self.assertEqual(ftp.ports[0][0], NetLab.HOME)

    def test_a_passive_address_naming_a_local_host_is_not_announced(self):
        # localhost comes from /etc/hosts, which the lab's hosts share.
        server = self.serve("passive_ports = %d-%d\npassive_address = localhost\n" % (LOW, HIGH))
        # Looked up aside: the line may come before or after the listening one.
        logged = r"\[TarnHold error\] " + re.escape(
            "The passive address localhost is 127.0.0.1, which is not public, so it is not "
            "announced") + "$"
        if not any(re.search(logged, line) for line in server.lines):
            server.wait_for_line(logged)
        ftp = RecordingFTP(timeout=15)
        with self.lab.internet.inside():
            ftp.connect(NetLab.PUBLIC, server.port, timeout=15)
            self.addCleanup(ftp.close)
            ftp.login("alice", "secret")
            ftp.makepasv()
        self.assertEqual(ftp.ports[0][0], NetLab.HOME)


class FromPort(harness.Client):
    """harness.Client from a source port of its own choosing, as any client
    may pick one."""

    def __init__(self, port, host, source, timeout=15):
        self.sock = socket.create_connection((host, port), timeout=timeout, source_address=source)
        self.timeout = timeout
        self.pending = b""


class ActiveModeTest(HomeServerTestCase):
    """PORT and EPRT from the internet client, whose address the server sees
    as it is (the router forwards without masquerading); the server's data
    connections leave through the router's masquerade."""

    # A high port of its own for each host, so that a connection that
    # reaches one could never be taken for one that reaches the other.
    HIGH = {NetLab.LAN: 6021, NetLab.INTERNET: 6022}

    def session(self, conf=None, source_port=0):
        """A logged-in session of the internet client, from source_port when
        given."""
        server = self.start_home_server(conf, features=MODERN)
        self.addCleanup(lambda: self.assertEqual(server.stop(), 0))
        self.lab.forward(server.port)
        with self.lab.internet.inside():
            client = FromPort(server.port, NetLab.PUBLIC, (NetLab.INTERNET, source_port))
        self.addCleanup(client.close)
        return self.login(client)

    def listeners(self):
        """Sockets listening on the high port and on port 80 of the lan host
        and of the internet client, by (address, port)."""
        return {(host.address, port): host.listen(port, host.address)
                for host in (self.lab.lan, self.lab.internet)
                for port in (self.HIGH[host.address], 80)}

    @staticmethod
    def commands(address, port):
        return (b"PORT %s,%d,%d" % (address.replace(".", ",").encode(), port >> 8, port & 255),
                b"EPRT |1|%s|%d|" % (address.encode(), port))

    def test_only_the_client_itself_is_connected_to(self):
        client = self.session()
        listening = self.listeners()
        for address, port in ((NetLab.LAN, self.HIGH[NetLab.LAN]), (NetLab.LAN, 80),
                              (NetLab.INTERNET, 80)):
            for line in self.commands(address, port):
                with self.subTest(line=line):
                    self.assert_refused(client, line, listening[address, port])
        own = (NetLab.INTERNET, self.HIGH[NetLab.INTERNET])
        for line in self.commands(*own):
            with self.subTest(line=line):
                self.assert_connects(client, line, listening[own], NetLab.PUBLIC)

    def test_allow_fxp_lets_a_client_name_another_host_but_no_low_port(self):
        client = self.session("allow_fxp = yes\n")
        listening = self.listeners()
        for address in (NetLab.LAN, NetLab.INTERNET):
            for line in self.commands(address, 80):
                with self.subTest(line=line):
                    self.assert_refused(client, line, listening[address, 80])
        for address, peer in ((NetLab.LAN, NetLab.HOME), (NetLab.INTERNET, NetLab.PUBLIC)):
            target = (address, self.HIGH[address])
            for line in self.commands(*target):
                with self.subTest(line=line):
                    self.assert_connects(client, line, listening[target], peer)

    def test_allow_fxp_reaches_no_low_port_through_the_default_data_port(self):
        # A session's data port is the client's own port until PORT or EPRT
        # names one, and a client may connect from port 25: a PORT refused
        # for its low port must not have the server connect to the host it
        # named on that port instead.
        client = self.session("allow_fxp = yes\n", source_port=25)
        lan = [self.lab.lan.listen(port, NetLab.LAN) for port in (25, 80)]
        self.assert_refused(client, b"PORT 198,18,0,3,0,80", *lan)


if __name__ == "__main__":
    unittest.main()
