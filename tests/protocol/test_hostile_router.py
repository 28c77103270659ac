"""A hostile router in the network lab (netlab.py): in place of miniupnpd
the router runs a UPnP IGD and a NAT-PMP service of this test's own, which
answer the server's questions for the external address with forged log
lines, control characters, addresses that can never reach the home host
and text that is no address at all. The server (port_mapping = yes on the
home host) must keep every line of its output its own, and must tell an
internet client the home host's address in PASV rather than anything
such a router said."""

import http.server
import re
import select
import socket
import struct
import threading
import time
import unittest
import uuid

from netlab import NetLab
from test_internet import HomeServerTestCase, ask

SSDP_GROUP, SSDP_PORT = "239.255.255.250", 1900
NATPMP_PORT = 5351
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WAN_IP = "urn:schemas-upnp-org:service:WANIPConnection:1"
DESCRIPTION = "/rootDesc.xml"
CONTROL = "/ctl/IPConn"


class HostileRouter:
    """The router's UPnP IGD (SSDP, description, SOAP control) and/or
    NAT-PMP service, serving the home network from the lab's router. The
    IGD says `external` (bytes, as they go into the XML) is its external
    address and, when given, names `url_host` (bytes) as the host of its
    control URL; the NAT-PMP service says `public` (four bytes) is its public
    address. Every mapping asked for is granted; nothing is forwarded."""

    def __init__(self, lab, external=None, url_host=None, public=None):
        self.external = external
        self.url_host = url_host
        self.public = public
        self.udn = "uuid:%s" % uuid.uuid4()
        self._stop = threading.Event()
        self._threads = []
        self._sockets = []
        self._http = None
        try:
            with lab.router.inside():
                if external is not None:
                    self._start_upnp()
                if public is not None:
                    self._start_natpmp()
        except BaseException:
            self.close()
            raise

    def _thread(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _udp(self, address, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sockets.append(sock)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, port))
        return sock

    def _start_upnp(self):
        router = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == DESCRIPTION:
                    self.answer(200, router.description())
                else:
                    self.answer(404, b"")

            def do_POST(self):
                # Every action is answered alike, whatever its arguments.
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                action = self.headers.get("SOAPAction", "").strip('"').rpartition("#")[2]
                self.answer(200, router.soap(action))

            def answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", 'text/xml; charset="utf-8"')
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._http = http.server.ThreadingHTTPServer((NetLab.ROUTER, 0), Handler)
        self._http.daemon_threads = True
        self.http_port = self._http.server_address[1]
        self._thread(self._http.serve_forever, 0.1)
        # The home host's M-SEARCH goes to the group on the home network.
        ssdp = self._udp("0.0.0.0", SSDP_PORT)
        ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(SSDP_GROUP) + socket.inet_aton(NetLab.ROUTER))
        self._thread(self._serve_ssdp, ssdp)

    def _start_natpmp(self):
        # libnatpmp takes only answers from the gateway's address.
        self._thread(self._serve_natpmp, self._udp(NetLab.ROUTER, NATPMP_PORT))

    def description(self):
        base = b""
        if self.url_host is not None:
            base = b"<URLBase>http://%s:%d/</URLBase>" % (self.url_host, self.http_port)
        service = ("<service><serviceType>%s</serviceType><serviceId>%s</serviceId>"
                   "<controlURL>%s</controlURL><eventSubURL>/evt%s</eventSubURL>"
                   "<SCPDURL>/scpd%s.xml</SCPDURL></service>")
        common = service % ("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                            "urn:upnp-org:serviceId:WANCommonIFC1", "/ctl/CmnIfCfg", 1, 1)
        connection = service % (WAN_IP, "urn:upnp-org:serviceId:WANIPConn1", CONTROL, 2, 2)
        device = ("<device><deviceType>urn:schemas-upnp-org:device:%s:1</deviceType>"
                  "<friendlyName>router</friendlyName><UDN>%s</UDN>"
                  "<serviceList>%s</serviceList>%s</device>")
        inner = device % ("WANConnectionDevice", self.udn + "-2", connection, "")
        wan = device % ("WANDevice", self.udn + "-1", common,
                        "<deviceList>%s</deviceList>" % inner)
        root = device % ("InternetGatewayDevice", self.udn, "", "<deviceList>%s</deviceList>" % wan)
        return (b'<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
                b"<specVersion><major>1</major><minor>0</minor></specVersion>" + base
                + root.encode() + b"</root>")

    def soap(self, action):
        values = {
            "GetExternalIPAddress": [(b"NewExternalIPAddress", self.external)],
            "GetStatusInfo": [(b"NewConnectionStatus", b"Connected"),
                              (b"NewLastConnectionError", b"ERROR_NONE"),
                              (b"NewUptime", b"1000")],
            "GetConnectionTypeInfo": [(b"NewConnectionType", b"IP_Routed"),
                                      (b"NewPossibleConnectionTypes", b"IP_Routed")],
        }.get(action, [])
        arguments = b"".join(b"<%s>%s</%s>" % (name, value, name) for name, value in values)
        return (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
                b'envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
                b'<s:Body><u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>'
                % (action.encode(), WAN_IP.encode(), arguments, action.encode()))

    def _serve_ssdp(self, sock):
        while not self._stop.is_set():
            if not select.select([sock], [], [], 0.1)[0]:
                continue
            data, peer = sock.recvfrom(4096)
            if not data.startswith(b"M-SEARCH"):
                continue
            match = re.search(rb"(?im)^ST:\s*(\S+)", data)
            st = match.group(1) if match else IGD.encode()
            sock.sendto(b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\n"
                        b"ST: %s\r\nUSN: %s::%s\r\nSERVER: Linux UPnP/1.1 router/1.0\r\n"
                        b"LOCATION: http://%s:%d%s\r\n\r\n"
                        % (st, self.udn.encode(), st, NetLab.ROUTER.encode(), self.http_port,
                           DESCRIPTION.encode()), peer)

    def _serve_natpmp(self, sock):
        while not self._stop.is_set():
            if not select.select([sock], [], [], 0.1)[0]:
                continue
            data, peer = sock.recvfrom(64)
            if len(data) < 2 or data[0] != 0:
                continue
            head = struct.pack("!BBHI", 0, 128 + data[1], 0, 1000)
            if data[1] == 0:
                sock.sendto(head + self.public, peer)
            elif data[1] in (1, 2) and len(data) >= 12:
                private, public, lifetime = struct.unpack("!HHI", data[4:12])
                sock.sendto(head + struct.pack("!HHI", private, public or private, lifetime),
                            peer)

    def close(self):
        self._stop.set()
        if self._http is not None:
            self._http.shutdown()
            self._http.server_close()
        for thread in self._threads:
            thread.join()
        for sock in self._sockets:
            sock.close()


LOW, HIGH = 50000, 50003
CONF = "port_mapping = yes\npassive_ports = %d-%d\n" % (LOW, HIGH)
MAPPED = 1 + HIGH - LOW + 1  # the control port and the passive range
# The start of every line the server writes: its own time and style.
LINE_START = re.compile(r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[TarnHold (basic|error|Note)\] ")
# C0, DEL, C1, the Unicode line and paragraph separators, and U+FFFD, which
# the harness makes of bytes that are not UTF-8.
HIDDEN = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ufffd]")


def mapped(method, shown):
    """The pattern of the line that reports the mapping, the router's
    external address shown as `shown`."""
    return (r"\[TarnHold basic\] " + re.escape("Port mapping: %d ports forwarded by %s (%s), "
                                               "external address %s"
                                               % (MAPPED, NetLab.ROUTER, method, shown)) + "$")


def carrier_grade(address):
    return (r"\[TarnHold error\] " + re.escape(
        "Port mapping: the router's external address %s is shared by your internet provider "
        "(carrier-grade NAT): clients on the internet cannot reach this server over IPv4; IPv6 "
        "can, where your provider gives it" % address) + "$")


def second_router(address):
    return (r"\[TarnHold error\] " + re.escape(
        "Port mapping: another router stands between this one and the internet (external "
        "address %s): forward the ports on that router too" % address) + "$")


def not_public(address):
    return (r"\[TarnHold error\] " + re.escape("Port mapping: the external address %s is not "
                                               "public (another router is in the way), so it "
                                               "is not announced" % address) + "$")


# (what the IGD says, the lines that report it, whether PASV announces it).
# miniupnpc hands on the external address up to a NUL and at most 15 bytes.
UPNP = (
    # An honest router: the address is announced, as the PASV check can see.
    (dict(external=b"203.0.113.1"), [mapped("UPnP", "203.0.113.1")], True),
    (dict(external=b"\n[FORGED] hi"), [mapped("UPnP", r"\x0a[FORGED] hi")], False),
    (dict(external=b"1.2.3.4\r\n227 X"), [mapped("UPnP", r"1.2.3.4\x0d\x0a227 X")], False),
    (dict(external=b"0.1.2.3"), [mapped("UPnP", "0.1.2.3"), not_public("0.1.2.3")], False),
    (dict(external=b"255.255.255.255"),
     [mapped("UPnP", "255.255.255.255"), not_public("255.255.255.255")], False),
    # Forwarding cannot help: the provider's NAT, or a second router.
    (dict(external=b"100.64.7.8"), [mapped("UPnP", "100.64.7.8"), carrier_grade("100.64.7.8")],
     False),
    (dict(external=b"192.168.1.254"),
     [mapped("UPnP", "192.168.1.254"), second_router("192.168.1.254")], False),
    # An escape, DEL, C1's NEL, U+2028 and a byte that is no UTF-8, then a NUL.
    (dict(external=b"\x1b[2J\x7f\xc2\x85\xe2\x80\xa8\xff\x00\n[FORGED]"),
     [mapped("UPnP", r"\x1b[2J\x7f\xc2\x85\xe2\x80\xa8\xff")], False),
    (dict(external=(b"x\n[FORGED] hi " * 800)[:10240]),
     [mapped("UPnP", r"x\x0a[FORGED] hi x")], False),
    # A line break in the router's host: miniupnpc takes it into the control
    # URL, and no mapping can be asked there.
    (dict(external=b"203.0.113.1", url_host=b"198.18.0.1\n[FORGED]"),
     [r"\[TarnHold error\] " + re.escape("Port mapping failed: the UPnP IGD at "
                                          r"198.18.0.1\x0a[FORGED] forwarded no port (")],
     False),
)
# NAT-PMP's four bytes can only say an address that cannot reach the home.
NATPMP = tuple((dict(public=socket.inet_aton(address)),
                [mapped("NAT-PMP", address), not_public(address)], False)
               for address in ("0.1.2.3", "127.0.0.1", "224.0.0.1", "255.255.255.255")) + (
    (dict(public=socket.inet_aton("100.127.0.1")),
     [mapped("NAT-PMP", "100.127.0.1"), carrier_grade("100.127.0.1")], False),
    (dict(public=socket.inet_aton("10.0.0.1")),
     [mapped("NAT-PMP", "10.0.0.1"), second_router("10.0.0.1")], False),
)


class HostileRouterTest(HomeServerTestCase):
    """One server per answer: it asks the router once, at its start."""

    def against(self, rows):
        for router_args, expected, announced in rows:
            with self.subTest(router={k: v[:24] for k, v in router_args.items()}):
                router = HostileRouter(self.lab, **router_args)
                try:
                    server = self.start_home_server(CONF)
                    self.lab.forward(server.port)
                    try:
                        for pattern in expected:
                            server.wait_for_line(pattern, timeout=60)
                        wanted = NetLab.PUBLIC if announced else NetLab.HOME
                        self.assertEqual(self.passive_address(server, wanted), wanted)
                    finally:
                        self.assertEqual(server.stop(), 0)
                    self.assert_own_lines(server.all_lines())
                finally:
                    router.close()

    def passive_address(self, server, wanted):
        """The address PASV tells the internet client, asked again for a
        while until it is `wanted`: the server takes the router's address
        only just after logging it."""
        client = self.login(self.lab.internet.client(NetLab.PUBLIC, server.port, timeout=15))
        deadline = time.monotonic() + 10
        while True:
            reply = ask(client, b"PASV")
            match = re.match(rb"227 Entering passive mode \((\d+),(\d+),(\d+),(\d+),\d+,\d+\)",
                             reply)
            self.assertIsNotNone(match, reply)
            address = b".".join(match.groups()).decode()
            if address == wanted or time.monotonic() > deadline:
                return address
            time.sleep(0.1)

    def assert_own_lines(self, lines):
        """Every line is one the server began, with no character that could
        end it or hide a part of it."""
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, LINE_START)
            self.assertIsNone(HIDDEN.search(line), line)

    def test_upnp_answers_neither_forge_lines_nor_are_announced(self):
        self.against(UPNP)

    def test_natpmp_addresses_that_cannot_reach_the_home_are_not_announced(self):
        self.against(NATPMP)


if __name__ == "__main__":
    unittest.main()
