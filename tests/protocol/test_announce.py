"""DNS-SD announcements in the network lab (netlab.py), each machine with an
Avahi daemon on a D-Bus system bus of the lab's own: with announce = yes
another machine of the home network resolves the server's _ftp._tcp
service (its name, address, port and "path=/") while it listens, and no
longer after SIGTERM; a server with announce = no is not seen and maps no
Avahi library. A name another server already holds, on this machine or
another, gets Avahi's next one ("NAME #2"). Without a daemon or without a
bus, one error line is logged and the server serves."""

import collections
import os
import re
import socket
import time
import unittest

import harness
from harness import HEADLESS
from netlab import NetLab
from test_internet import HomeServerTestCase

# What the server's log says once the network can see it.
ANNOUNCED = r"\[TarnHold basic\] Announced on the local network as %s \(DNS-SD\)$"
NOT_ANNOUNCED = (r"\[TarnHold error\] Could not announce the server on the local network: "
                 r"Daemon not running$")
# This machine's host name, cut to fit one DNS label with the suffix.
NAME = socket.gethostname()[:52] + " (Tarnhold)"

Service = collections.namedtuple("Service", "protocol name host address port txt")


def unescape(label):
    """A service name as avahi-browse --parsable escapes it (\\DDD for a
    byte in decimal, \\C for a punctuation character), as text."""
    out = bytearray()
    i = 0
    while i < len(label):
        if label[i] == "\\" and label[i + 1:i + 4].isdigit():
            out.append(int(label[i + 1:i + 4]))
            i += 4
        elif label[i] == "\\":
            out += label[i + 1].encode()
            i += 2
        else:
            out += label[i].encode()
            i += 1
    return out.decode("utf-8", "replace")


def avahi_libraries(server):
    """The file names of the Avahi, D-Bus and DNS-SD libraries the server
    maps."""
    with open("/proc/%d/maps" % server.process.pid) as maps:
        paths = {line.split()[-1] for line in maps if "/" in line}
    return {os.path.basename(p) for p in paths if re.search(r"avahi|dbus|dnssd", p)}


class AnnounceTest(HomeServerTestCase):

    lab_programs = ("dbus-daemon", "avahi-daemon", "avahi-browse")

    def serve(self, host, conf, bus):
        """A server on host with tarnhold.conf `conf`, talking to the system
        bus `bus`, listening."""
        files = {"tarnhold.bot": lambda port: harness.settings_file(port), "tarnhold.conf": conf}
        server = self.start_server(HEADLESS, files=files, env={"DBUS_SYSTEM_BUS_ADDRESS": bus},
                                   netns=host.netns)
        server.wait_for_line(r"Listening for connections on port %d$" % server.port)
        return server

    @staticmethod
    def browse(host, bus):
        """The _ftp._tcp services that host's daemon finds and resolves, as
        a set of Service."""
        result = host.run(["avahi-browse", "--resolve", "--parsable", "--terminate",
                           "--no-db-lookup", "_ftp._tcp"],
                          env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus), timeout=60)
        found = set()
        for line in result.stdout.splitlines():
            fields = line.split(";", 9)
            if fields[0] == "=" and len(fields) == 10:
                _, _, protocol, name, _, _, hostname, address, port, txt = fields
                found.add(Service(protocol, unescape(name), hostname, address, int(port), txt))
        return found

    def browse_until(self, host, bus, done, timeout=90):
        """browse() until done(services) holds; fails after timeout seconds,
        which only a broken announcement uses up."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.browse(host, bus)
            if done(found):
                return found
            if time.monotonic() > deadline:
                self.fail("the network still finds %r" % (found,))

    def test_the_network_sees_only_the_announced_server_until_sigterm(self):
        home_bus = self.lab.start_avahi(self.lab.home)
        lan_bus = self.lab.start_avahi(self.lab.lan)
        quiet = self.serve(self.lab.home, "announce = no\n", home_bus)
        server = self.serve(self.lab.home, "announce = yes\n", home_bus)
        server.wait_for_line(ANNOUNCED % re.escape(NAME))
        # Over IPv4 only (ipv6 = no), though both daemons speak IPv6 too.
        found = self.browse_until(self.lab.lan, lan_bus, bool)
        self.assertEqual(found, {Service("IPv4", NAME, "tnhome.local", NetLab.HOME, server.port,
                                         '"path=/"')})
        # A server that does not announce itself never loads the module.
        self.assertEqual(avahi_libraries(quiet), set())
        libraries = avahi_libraries(server)
        self.assertIn("tarnhold-dnssd.so", libraries)
        self.assertTrue(any(n.startswith("libavahi-client.so") for n in libraries), libraries)

        self.assertEqual(server.stop(), 0)
        self.browse_until(self.lab.lan, lan_bus, lambda found: not found)
        lines = server.all_lines()
        self.assertEqual(len([line for line in lines if "local network" in line]), 1, lines)
        self.assertEqual(quiet.stop(), 0)
        self.assertEqual([line for line in quiet.all_lines() if "local network" in line], [])

    @unittest.skipUnless(os.path.exists("/proc/sys/net/ipv6"), "the kernel has no IPv6")
    def test_with_ipv6_the_server_is_announced_over_both(self):
        home_bus = self.lab.start_avahi(self.lab.home)
        lan_bus = self.lab.start_avahi(self.lab.lan)
        server = self.serve(self.lab.home, "announce = yes\nipv6 = yes\n", home_bus)
        found = self.browse_until(self.lab.lan, lan_bus,
                                  lambda found: {s.protocol for s in found} == {"IPv4", "IPv6"})
        self.assertEqual({(s.name, s.port, s.txt) for s in found},
                         {(NAME, server.port, '"path=/"')})

    def test_a_name_already_taken_gets_the_next_one(self):
        home_bus = self.lab.start_avahi(self.lab.home)
        lan_bus = self.lab.start_avahi(self.lab.lan)
        first = self.serve(self.lab.home, "announce = yes\n", home_bus)
        first.wait_for_line(ANNOUNCED % re.escape(NAME))
        taken = Service("IPv4", NAME, "tnhome.local", NetLab.HOME, first.port, '"path=/"')
        # This machine's daemon refuses the name at once; another machine's
        # finds it taken when it probes the network.
        for host, bus in ((self.lab.home, home_bus), (self.lab.lan, lan_bus)):
            with self.subTest(host=host.role):
                second = self.serve(host, "announce = yes\n", bus)
                second.wait_for_line(ANNOUNCED % re.escape(NAME + " #2"))
                expected = {taken, Service("IPv4", NAME + " #2", "tn%s.local" % host.role,
                                           host.address, second.port, '"path=/"')}
                self.browse_until(self.lab.lan, lan_bus, lambda found: found == expected)
                self.assertEqual(second.stop(), 0)
                self.browse_until(self.lab.lan, lan_bus, lambda found: found == {taken})

    def test_without_avahi_one_error_line_and_the_server_serves(self):
        cases = (("no D-Bus", "unix:path=" + os.path.join(self.root, "no-bus")),
                 ("D-Bus without Avahi", self.lab.start_dbus(self.lab.home)))
        for case, bus in cases:
            with self.subTest(case):
                server = self.start_home_server("announce = yes\n",
                                                env={"DBUS_SYSTEM_BUS_ADDRESS": bus})
                server.wait_for_line(NOT_ANNOUNCED)
                self.login(self.lab.lan.client(NetLab.HOME, server.port))
                self.assertEqual(server.stop(), 0)
                lines = server.all_lines()
                self.assertEqual(len([line for line in lines if "[TarnHold error]" in line]), 1,
                                 lines)


if __name__ == "__main__":
    unittest.main()
