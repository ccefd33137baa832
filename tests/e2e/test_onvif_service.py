"""onvif_server from outside: plain SOAP 1.2 POSTs to its HTTP port, WS-Discovery
datagrams to UDP 3702, and the npm `onvif` client, against the appliance:
the supervisor qelEnc.master (control port 127.0.0.1:4010) with its encoder
on send type onvif, and onvif_server beside it. Runs in its own network
namespace with a veth interface at 10.0.0.5 and a multicast route on
loopback."""
import datetime
import http.client
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

import qeltest

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "wsa": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "wsdd": "http://schemas.xmlsoap.org/ws/2005/04/discovery",
    "tt": "http://www.onvif.org/ver10/schema",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "timg": "http://www.onvif.org/ver20/imaging/wsdl",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
}
PREFIX_NS = {"tds": NS["tds"], "trt": NS["trt"], "timg": NS["timg"], "tev": NS["tev"],
             "wsnt": "http://docs.oasis-open.org/wsn/b-2", "wsdd": NS["wsdd"]}
IDENTITY = "sys/devices/platform/i2c_davinci.1/i2c-0/0-0057/eeprom"
HERE = os.path.dirname(os.path.abspath(__file__))
# ONVIF's WSDL and schema files, as the checkout carries them (packed).
WSDL_DIR = os.environ.get("QEL_ONVIF_WSDL_DIR") or os.path.join(qeltest.SOURCE, "tests", "fixtures", "onvif-wsdl",
                                                                "onvif-wsdl.tar.xz")


def strict_python():
    """An interpreter that has zeep and lxml (Debian's python3-zeep and
    python3-lxml): this one, or the system's."""
    for exe in dict.fromkeys((sys.executable, "/usr/bin/python3")):
        if os.path.exists(exe) and subprocess.run([exe, "-c", "import zeep, lxml"], stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.DEVNULL).returncode == 0:
            return exe
    return None


def duration_ms(text):
    """Milliseconds of an xsd:duration of hours, minutes and seconds."""
    m = re.fullmatch(r"PT(?:(\d+)H)?(?:(\d+)M)?(?:([\d.]+)S)?", text)
    assert m, text
    h, mi, s = (float(x) if x else 0.0 for x in m.groups())
    return round(((h * 60 + mi) * 60 + s) * 1000)


def envelope(body, header=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="%s"><s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>' % (NS["s"], header, body))


def op(name, inner="", ns=None):
    """The body element of an operation 'prefix:Name'."""
    prefix, local = name.split(":")
    return '<%s xmlns="%s">%s</%s>' % (local, ns or PREFIX_NS[prefix], inner, local)


def post(body, path="/onvif/device_service", header="", raw=None):
    """(status, body text, parsed envelope or None)."""
    c = http.client.HTTPConnection("127.0.0.1", 5555, timeout=30)
    c.request("POST", path, raw if raw is not None else envelope(body, header),
              {"Content-Type": "application/soap+xml; charset=utf-8"})
    r = c.getresponse()
    text = r.read().decode()
    c.close()
    return r.status, text, (ET.fromstring(text) if text.strip() else None)


def ask(name, inner="", path="/onvif/device_service"):
    """The answer element of a served operation."""
    status, text, doc = post(op(name, inner), path)
    assert status == 200, (status, text)
    prefix, local = name.split(":")
    el = doc.find("s:Body/%s:%sResponse" % (prefix, local), NS)
    assert el is not None, text
    return el


def fault_subcode(doc):
    v = doc.find("s:Body/s:Fault/s:Code/s:Subcode/s:Value", NS)
    return v.text if v is not None else None


DN = 'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"'


def probe(message_id=None, types="dn:NetworkVideoTransmitter", decl=DN):
    """A Probe datagram; `decl` declares the prefixes its Types use."""
    header = ""
    if message_id:
        header = ('<wsa:MessageID xmlns:wsa="%s">%s</wsa:MessageID>'
                  '<wsa:Action xmlns:wsa="%s">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>'
                  % (NS["wsa"], message_id, NS["wsa"]))
    inner = '<Types %s>%s</Types>' % (decl, types) if types is not None else ""
    return envelope(op("wsdd:Probe", inner), header).encode()


def http_request(body, chunked=False):
    """The bytes of a POST of body (bytes) to the device service."""
    head = b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
    if not chunked:
        return head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    out = head + b"Transfer-Encoding: chunked\r\n\r\n"
    for i in range(0, len(body), 4096):
        piece = body[i:i + 4096]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def send_raw(data):
    """Sends a whole request and returns the status line of the answer, or
    None when the service closed the connection without one."""
    with socket.create_connection(("127.0.0.1", 5555), timeout=30) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        answer = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
    return answer.split(b"\r\n", 1)[0].decode() if answer else None


class SlowSender:
    """A client that sends a request a byte every half second, in a thread of
    its own, until it is done or the service closes the connection."""

    def __init__(self):
        self.data = http_request(envelope(op("tds:GetDiscoveryMode")).encode())
        self.s = socket.create_connection(("127.0.0.1", 5555))
        self.sent = 0
        self.cut = threading.Event()
        self.stop = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop.is_set() and self.sent < len(self.data):
            try:
                self.s.send(self.data[self.sent:self.sent + 1])
                self.sent += 1
                r, _, _ = select.select([self.s], [], [], 0.5)
                if r and not self.s.recv(4096):
                    break
            except OSError:
                break
        if not self.stop.is_set() and self.sent < len(self.data):
            self.cut.set()

    def holding(self):
        """Still sending its request on an open connection."""
        return not self.cut.is_set() and self.sent < len(self.data)

    def close(self):
        self.stop.set()
        self.t.join()
        self.s.close()


class Udp:
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))

    def send(self, data):
        self.s.sendto(data, ("127.0.0.1", 3702))

    def recv(self, timeout):
        """(data, sender) of the next datagram, or None when none came in time."""
        r, _, _ = select.select([self.s], [], [], timeout)
        return self.s.recvfrom(65536) if r else None

    def close(self):
        self.s.close()


def encoder_url():
    """The encoder's RTSP URL as the supervisor holds it (QEL_RQ_GETSLAVESTATUS:
    the 388-byte record, the URL at 260), or None while it has none."""
    try:
        with socket.create_connection(("127.0.0.1", 4010), timeout=5) as s:
            s.sendall(b"qel\xc7")
            data = b""
            while len(data) < 4 + 388:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    if data[:4] != b"qel\xc8" or len(data) != 4 + 388:
        return None
    url = data[4 + 260:4 + 260 + 128].split(b"\0", 1)[0]
    return url.decode() if url.startswith(b"rtsp://") else None


class Appliance:
    """The supervisor (which starts its encoder) and onvif_server on a board
    root; `url` is the stream URL the encoder reported to the supervisor."""

    def __init__(self, board_type, config, serial=None, onvif_env=None):
        self.root = qeltest.BoardRoot(board_type, config)
        self.procs = []
        try:
            if serial is not None:
                self.root.write(IDENTITY, b"\xff" * 256, "wb")
                # qel-board ends with 0 even when it refuses a serial: the
                # written EEPROM is what tells.
                r = subprocess.run([os.path.join(qeltest.BIN, "qel-board"), "setunique", "SN=%d;" % serial],
                                   env=dict(os.environ, QEL_ROOT=self.root.path), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=30)
                assert r.returncode == 0 and self.root.read(IDENTITY, "rb") != b"\xff" * 256, r.stdout
            self.master = self.start("qelEnc.master", cwd=self.root.app_dir())
            self.url = qeltest.wait_for(self._url, 60, 0.2, "the encoder's URL at the supervisor")
            self.srv = self.start("onvif_server", env=onvif_env)
            self.srv.wait_output(r"master socket = \d+", stream="err")
            self.srv.wait_output(r"soap_serve starting", stream="err")
        except BaseException:
            self.close()
            raise

    def start(self, prog, cwd=None, env=None):
        p = qeltest.Proc(self.root, prog, cwd=cwd, env=env)
        self.procs.append(p)
        return p

    def _url(self):
        if not self.master.alive():
            raise AssertionError("qelEnc.master ended:\n" + self.master.errors()[-2000:])
        return encoder_url()

    def close(self):
        for p in reversed(self.procs):
            p.stop()
        self.root.cleanup()


def setup_network():
    """10.0.0.5 on one end of a veth pair (the other end has no address), so
    that it is the last interface address; multicast goes over loopback."""
    if subprocess.run(["ip", "link", "show", "d0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        return
    for cmd in (["ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"],
                ["ip", "addr", "add", "10.0.0.5/24", "dev", "d0"], ["ip", "link", "set", "d1", "up"],
                ["ip", "link", "set", "d0", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "route", "add", "239.0.0.0/8", "dev", "lo"]):
        subprocess.run(cmd, check=True)


class OnvifService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not qeltest.in_netns():
            raise unittest.SkipTest("needs its own network namespace (ports 4010, 5555, 3702)")
        setup_network()
        # An SDI board with serial number 4242: a 1080-line input, encoded at
        # 640x480 (the sub-stream size of send type onvif), AAC at 64 kbit/s
        # and 32 kHz (none of them the service's start values).
        cls.app = Appliance(7, {"video_std": "SDIV_1920x1080_60Hz", "image_width": 640, "image_height": 480,
                                "video_bit_rate": 1000, "video_frame_rate": 25, "network": "onvif",
                                "ip": "127.0.0.1", "port": 8554, "audio_enable": 1, "audio_bit_rate": 64,
                                "audio_samplerate": 32000}, serial=4242, onvif_env={"TZ": "CST-8"})
        cls.root, cls.srv, cls.url = cls.app.root, cls.app.srv, cls.app.url

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def test_device_information_in_any_namespace_and_path(self):
        for body, path in ((op("tds:GetDeviceInformation"), "/onvif/device_service"),
                           (op("tds:GetDeviceInformation", ns="urn:other"), "/onvif/media_service"),
                           ('<GetDeviceInformation/>', "/anything")):
            status, text, doc = post(body, path)
            self.assertEqual(status, 200, text)
            r = doc.find("s:Body/tds:GetDeviceInformationResponse", NS)
            got = {e.tag.split("}")[1]: e.text for e in r}
            self.assertEqual(got, {"Manufacturer": "Qelvanta", "Model": "encoder",
                                   "FirmwareVersion": "V2.122 build@2015-07-21", "SerialNumber": "ENC00004242",
                                   "HardwareId": "SDI-T440"}, body)

    def test_service_addresses(self):
        caps = ask("tds:GetCapabilities").find("tds:Capabilities", NS)
        self.assertEqual(caps.find("tt:Device/tt:XAddr", NS).text, "http://10.0.0.5:5555/onvif/device_service")
        self.assertEqual(caps.find("tt:Imaging/tt:XAddr", NS).text, "http://10.0.0.5:5555/onvif/imaging_service")
        self.assertEqual(caps.find("tt:Media/tt:XAddr", NS).text, "http://10.0.0.5:5555/onvif/media_service")
        system = caps.find("tt:Device/tt:System", NS)
        for name in ("DiscoveryResolve", "DiscoveryBye", "RemoteDiscovery"):
            self.assertEqual(system.find("tt:" + name, NS).text, "false", name)
        streaming = caps.find("tt:Media/tt:StreamingCapabilities", NS)
        self.assertEqual([e.text for e in streaming], ["false", "true", "true"])
        # The events service GetServices lists is among the capabilities.
        events = caps.find("tt:Events", NS)
        self.assertEqual([e.text for e in events], ["http://10.0.0.5:5555/onvif/services", "false", "false", "false"])
        services = ask("tds:GetServices").findall("tds:Service", NS)
        self.assertEqual([(s.find("tds:Namespace", NS).text, s.find("tds:XAddr", NS).text) for s in services],
                         [(NS["tev"], "http://10.0.0.5:5555/onvif/services"),
                          (NS["trt"], "http://10.0.0.5:5555/onvif/media_service"),
                          (NS["timg"], "http://10.0.0.5:5555/onvif/Imaging")])
        ni = ask("tds:GetNetworkInterfaces").find("tds:NetworkInterfaces", NS)
        self.assertEqual(ni.get("token"), "eth0")
        self.assertEqual(ni.find("tt:IPv4/tt:Config/tt:Manual/tt:Address", NS).text, "10.0.0.5")
        self.assertEqual(ni.find("tt:IPv4/tt:Config/tt:Manual/tt:PrefixLength", NS).text, "24")

    def test_scopes_and_constant_answers(self):
        items = [s.find("tt:ScopeItem", NS).text for s in ask("tds:GetScopes").findall("tds:Scopes", NS)]
        self.assertEqual(len(items), 6)
        self.assertTrue(items[2].endswith("/hardware/QEL-SDI-T440"), items)
        self.assertTrue(items[4].endswith("/type/"), items)
        relay = ask("tds:GetRelayOutputs").find("tds:RelayOutputs", NS)
        self.assertEqual(relay.get("token"), "token")
        self.assertEqual(relay.find("tt:Properties/tt:Mode", NS).text, "Monostable")
        self.assertEqual(duration_ms(relay.find("tt:Properties/tt:DelayTime", NS).text), 1000)
        self.assertEqual(ask("tds:GetDiscoveryMode").find("tds:DiscoveryMode", NS).text, "Discoverable")
        self.assertEqual(len(ask("tds:GetCertificates")), 0)
        protocol = ask("tds:GetNetworkProtocols").find("tds:NetworkProtocols", NS)
        self.assertEqual([e.text for e in protocol], ["HTTP", "false", "5555"])

    def system_date_and_time(self):
        """(zone, UTC time, local time) of GetSystemDateAndTime."""
        sdt = ask("tds:GetSystemDateAndTime").find("tds:SystemDateAndTime", NS)
        self.assertEqual(sdt.find("tt:DateTimeType", NS).text, "Manual")

        def when(name):
            d, t = sdt.find("tt:%s/tt:Date" % name, NS), sdt.find("tt:%s/tt:Time" % name, NS)
            return datetime.datetime(*(int(e.find("tt:" + f, NS).text) for e, f in (
                (d, "Year"), (d, "Month"), (d, "Day"), (t, "Hour"), (t, "Minute"), (t, "Second"))))
        return sdt.find("tt:TimeZone/tt:TZ", NS).text, when("UTCDateTime"), when("LocalDateTime")

    def test_date_and_time_follow_the_boards_clock(self):
        # onvif_server runs with TZ=CST-8: local time is 8 hours ahead.
        zone, utc, local = self.system_date_and_time()
        self.assertEqual((zone, local - utc), ("CST-8", datetime.timedelta(hours=8)))
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs(utc - now), datetime.timedelta(minutes=5))
        # The supervisor's time request sets the board's clock (the
        # simulated board keeps it as an offset under its root).
        qeltest.qelctl(self, "time", "year=2031", "month=1", "day=5", "hour=12")

        def moved():
            t = self.system_date_and_time()
            return t if t[1].year == 2031 else None
        try:
            zone, utc, local = qeltest.wait_for(moved, 10, 0.2, "the board's new time")
            self.assertEqual((utc.month, utc.day in (4, 5, 6)), (1, True), utc)
            self.assertEqual((zone, local - utc), ("CST-8", datetime.timedelta(hours=8)))
        finally:
            os.remove(self.root.p("sim/clock"))

    def test_strict_client_accepts_every_answer(self):
        """Every operation the service answers, through a client built from
        ONVIF's WSDLs in strict mode, each answer's body validated against
        its service's schema; the refused changes are faults it can read."""
        python = strict_python()
        if not python:
            self.skipTest("needs python3-zeep and python3-lxml (scripts/install-deps)")
        r = qeltest.run([python, os.path.join(HERE, "onvif_strict_client.py"), WSDL_DIR, "10.0.0.5", "5555"],
                        timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = json.loads(r.stdout)
        refused = {k: out.pop(k) for k in [k for k in out if ".Set" in k]}
        self.assertEqual({k: v for k, v in out.items() if v != {"ok": True}}, {})
        self.assertEqual(len(out), 39)
        for name, v in refused.items():
            self.assertEqual(v.get("subcodes"), ["{http://www.onvif.org/ver10/error}ActionNotSupported"], (name, v))

    def test_profiles_with_sub_stream(self):
        profiles = ask("trt:GetProfiles", path="/x").findall("trt:Profiles", NS)
        self.assertEqual([p.get("token") for p in profiles], ["mainStream-vptoken", "subStream-vptoken"])
        main, sub = profiles
        res = lambda p: (p.find("tt:VideoEncoderConfiguration/tt:Resolution/tt:Width", NS).text,
                         p.find("tt:VideoEncoderConfiguration/tt:Resolution/tt:Height", NS).text)
        self.assertEqual(res(main), ("1920", "1080"))
        self.assertEqual(res(sub), ("640", "480"))
        self.assertIsNone(sub.find("tt:AudioEncoderConfiguration", NS))
        aec = main.find("tt:AudioEncoderConfiguration", NS)
        self.assertEqual((aec.find("tt:Bitrate", NS).text, aec.find("tt:SampleRate", NS).text), ("64", "32"))
        self.assertEqual(duration_ms(aec.find("tt:SessionTimeout", NS).text), 5)
        for token, name in (("subStream-vptoken", "subStream"), ("mainStream-vptoken", "mainStream"),
                            ("other", "mainStream"), (None, "mainStream")):
            inner = "<ProfileToken>%s</ProfileToken>" % token if token else ""
            p = ask("trt:GetProfile", inner).find("trt:Profile", NS)
            self.assertEqual(p.find("tt:Name", NS).text, name, token)

    def test_stream_uri(self):
        url = self.url
        for token, uri in (("subStream-vptoken", url + "?substream=1"), ("mainStream-vptoken", url), (None, url)):
            inner = "<ProfileToken>%s</ProfileToken>" % token if token else ""
            m = ask("trt:GetStreamUri", inner).find("trt:MediaUri", NS)
            self.assertEqual(m.find("tt:Uri", NS).text, uri, token)
            self.assertEqual(duration_ms(m.find("tt:Timeout", NS).text), 2000)

    def test_encoder_configurations_and_refused_changes(self):
        opts = ask("trt:GetVideoEncoderConfigurationOptions").find("trt:Options", NS)
        sizes = [(r.find("tt:Width", NS).text, r.find("tt:Height", NS).text)
                 for r in opts.findall("tt:H264/tt:ResolutionsAvailable", NS)]
        self.assertEqual(len(sizes), 15)
        self.assertEqual((sizes[0], sizes[-1]), (("1920", "1200"), ("320", "240")))
        self.assertEqual([e.text for e in opts.findall("tt:H264/tt:H264ProfilesSupported", NS)],
                         ["Baseline", "Main", "High"])
        for name in ("trt:SetVideoEncoderConfiguration", "trt:SetAudioEncoderConfiguration",
                     "tds:SetSystemDateAndTime"):
            status, text, doc = post(op(name, "<Configuration token='vetoken'><Quality>1</Quality></Configuration>"))
            self.assertEqual(status, 500, text)
            self.assertEqual(fault_subcode(doc), "ter:ActionNotSupported", text)
        c = ask("trt:GetVideoEncoderConfiguration").find("trt:Configuration", NS)
        self.assertEqual((c.find("tt:Quality", NS).text, c.find("tt:RateControl/tt:BitrateLimit", NS).text),
                         ("50", "2048"))
        # Every encoder configuration names its (unused) multicast settings.
        for name, path in (("trt:GetVideoEncoderConfiguration", "trt:Configuration"),
                           ("trt:GetVideoEncoderConfigurations", "trt:Configurations"),
                           ("trt:GetAudioEncoderConfiguration", "trt:Configuration"),
                           ("trt:GetAudioEncoderConfigurations", "trt:Configurations"),
                           ("trt:GetProfiles", "trt:Profiles/tt:VideoEncoderConfiguration")):
            m = ask(name).find(path + "/tt:Multicast", NS)
            self.assertEqual([m.find("tt:Address/tt:" + f, NS).text for f in ("Type", "IPv4Address")] +
                             [m.find("tt:" + f, NS).text for f in ("Port", "TTL", "AutoStart")],
                             ["IPv4", "0.0.0.0", "3000", "64", "false"], name)
        a = ask("trt:GetAudioEncoderConfigurationOptions").find("trt:Options/tt:Options", NS)
        self.assertEqual([e.text for e in a.findall("tt:SampleRateList/tt:Items", NS)], ["8", "16", "32", "44", "48"])

    def test_imaging_and_events(self):
        s = ask("timg:GetImagingSettings", "<VideoSourceToken>any</VideoSourceToken>").find("timg:ImagingSettings", NS)
        self.assertEqual([e.text for e in s], ["50", "50", "50", "50"])
        src = ask("trt:GetVideoSources").find("trt:VideoSources/tt:Imaging/tt:Brightness", NS)
        self.assertEqual(src.text, "128")
        o = ask("timg:GetOptions").find("timg:ImagingOptions", NS)
        self.assertEqual([e.text for e in o.findall("tt:BacklightCompensation/tt:Mode", NS)], ["OFF"])
        self.assertEqual([e.text for e in o.findall("tt:IrCutFilterModes", NS)], ["AUTO"])
        self.assertEqual(len(ask("timg:GetMoveOptions").find("timg:MoveOptions", NS)), 0)
        caps = ask("tev:GetServiceCapabilities").find("tev:Capabilities", NS)
        self.assertEqual((dict(caps.attrib), len(caps)), ({}, 0))

    def test_unserved_operations_are_faults(self):
        for name in ("tds:GetZeroConfiguration", "trt:GetSnapshotUri", "tev:CreatePullPointSubscription",
                     "wsnt:Subscribe"):
            status, text, doc = post(op(name))
            self.assertGreaterEqual(status, 400, name)
            self.assertIsNotNone(doc.find("s:Body/s:Fault", NS), name)
            self.srv.wait_output(r"\[Warning\]no method tag=\[[^\]]*%s\]" % name.split(":")[1])
        # A body that is no SOAP envelope gets no answer, and the next request is served.
        for raw in ("<a><b></a>", "hello"):
            try:
                status, _, _ = post("", raw=raw)
                self.assertGreaterEqual(status, 400, raw)
            except (http.client.RemoteDisconnected, ConnectionResetError):
                pass
        self.assertEqual(ask("tds:GetDiscoveryMode").find("tds:DiscoveryMode", NS).text, "Discoverable")

    def test_one_way_messages_over_http_get_an_empty_202(self):
        fault = '<s:Fault><s:Code><s:Value>s:Sender</s:Value></s:Code><s:Reason><s:Text xml:lang="en">x</s:Text></s:Reason></s:Fault>'
        for body in (op("wsdd:Hello", "<EndpointReference xmlns='%s'><Address>a</Address></EndpointReference><MetadataVersion>1</MetadataVersion>" % NS["wsa"]),
                     op("wsdd:Bye"), fault):
            status, text, _ = post(body)
            self.assertEqual((status, text), (202, ""), body)
        # A Probe over HTTP gets its matches as the HTTP answer: none when
        # it asks for another type.
        for data, matches in ((probe("urn:uuid:1"), 1), (probe("urn:uuid:2", "p:Printer", 'xmlns:p="urn:p"'), 0)):
            status, text, doc = post("", raw=data.decode())
            self.assertEqual(status, 200, text)
            self.assertIsNotNone(doc.find("s:Body/wsdd:ProbeMatches", NS), text)
            self.assertEqual(len(doc.findall("s:Body/wsdd:ProbeMatches/wsdd:ProbeMatch", NS)), matches, text)

    def test_security_header_accepted_and_never_echoed(self):
        secret = "s3cret-%s" % uuid.uuid4().hex
        header = ('<wsse:Security s:mustUnderstand="1" xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/'
                  'oasis-200401-wss-wssecurity-secext-1.0.xsd"><wsse:UsernameToken><wsse:Username>admin'
                  '</wsse:Username><wsse:Password>%s</wsse:Password></wsse:UsernameToken></wsse:Security>' % secret)
        status, text, _ = post(op("tds:GetDeviceInformation"), header=header)
        self.assertEqual(status, 200, text)
        self.assertNotIn(secret, text)
        self.assertNotIn("Header", text)

    def accepts(self):
        return self.srv.errors().count("slave socket = ")

    def discovery_mode(self):
        return ask("tds:GetDiscoveryMode").find("tds:DiscoveryMode", NS).text

    def test_slow_and_silent_clients_do_not_hold_the_service(self):
        silent = socket.create_connection(("127.0.0.1", 5555))
        try:
            self.assertEqual(self.discovery_mode(), "Discoverable")
        finally:
            silent.close()
        start, err_start = self.accepts(), len(self.srv.errors())
        slow = [SlowSender() for _ in range(5)]
        try:
            qeltest.wait_for(lambda: self.accepts() >= start + 5, 10, what="five slow senders served")
            # Answered while the five hold their connections.
            self.assertEqual(self.discovery_mode(), "Discoverable")
            self.assertEqual([s.holding() for s in slow], [True] * 5)
            # Three more take the last workers: the next client waits in the
            # listen queue until the deadline of a request frees one.
            slow += [SlowSender() for _ in range(3)]
            qeltest.wait_for(lambda: self.accepts() >= start + 9, 10, what="eight slow senders served")
            self.assertEqual(self.discovery_mode(), "Discoverable")
            err = self.srv.errors()[err_start:]
            first_cut = err.find("not complete after 10 s")
            self.assertGreaterEqual(first_cut, 0, err)
            accepts = [m.start() for m in re.finditer("slave socket = ", err)]
            self.assertGreater(accepts[9], first_cut, err)
            # None of them ever completes its request: each is cut off.
            qeltest.wait_for(lambda: all(s.cut.is_set() for s in slow), 30, what="every slow sender cut off")
        finally:
            for s in slow:
                s.close()

    def test_oversized_and_overbuilt_requests_are_refused(self):
        def body(envelope_attrs="", header=""):
            return ('<s:Envelope xmlns:s="%s"%s><s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>'
                    % (NS["s"], envelope_attrs, header, op("tds:GetDiscoveryMode"))).encode()
        served = (("a 60-KB request", body(header="<x>%s</x>" % ("a" * 60000))),
                  ("250 namespaces on the envelope",
                   body("".join(' xmlns:n%d="urn:n%d"' % (i, i) for i in range(250)))))
        for what, b in served:
            self.assertTrue(send_raw(http_request(b)).endswith(" 200 OK"), what)
        refused = (("1 MB, 70,000 attributes on one element",
                    body(header="<a%s/>" % "".join(' a%d=""' % i for i in range(70000)))),
                   ("44,000 namespace declarations", body("".join(' xmlns:n%d="u"' % i for i in range(44000)))),
                   ("a 1.3-MB request", body(header="<x>%s</x>" % ("a" * 1300000))),
                   ("nesting 40 deep", body(header="<x>" * 40 + "</x>" * 40)))
        for what, b in refused:
            for chunked in (False, True):
                # Sent while another client asks: that one is answered, and
                # the big one is refused (or cut off while it still sends).
                result = []
                t = threading.Thread(target=lambda: result.append(send_raw(http_request(b, chunked))))
                t.start()
                try:
                    self.assertEqual(self.discovery_mode(), "Discoverable", what)
                finally:
                    t.join()
                self.assertFalse(result[0] and result[0].endswith(" 200 OK"), (what, chunked, result))

    def test_second_server_cannot_bind_and_fails(self):
        p = qeltest.Proc(self.root, "onvif_server")
        try:
            self.assertEqual(p.wait(15), 1)
        finally:
            p.stop()

    def test_probes_of_this_device_get_one_match(self):
        device = 'xmlns:t="%s"' % NS["tds"]
        u = Udp()
        try:
            ids = []
            for types, decl in (("dn:NetworkVideoTransmitter", DN), ("t:Device", device),
                                ("dn:NetworkVideoTransmitter  t:Device", DN + " " + device), ("", ""), (None, "")):
                mid = "urn:uuid:%s" % uuid.uuid4()
                u.send(probe(mid, types, decl))
                got = u.recv(10)
                self.assertIsNotNone(got, types)
                data, sender = got
                self.assertEqual(sender[1], 3702)
                doc = ET.fromstring(data)
                pm = doc.find("s:Body/wsdd:ProbeMatches/wsdd:ProbeMatch", NS)
                self.assertEqual(pm.find("wsa:EndpointReference/wsa:Address", NS).text,
                                 "uuid:2419d68a-2dd2-21b2-a206-0A0000050000")
                self.assertEqual(pm.find("wsdd:XAddrs", NS).text, "http://10.0.0.5:5555/onvif/device_service")
                self.assertTrue(pm.find("wsdd:Types", NS).text.endswith(":NetworkVideoTransmitter"))
                self.assertEqual(len(pm.find("wsdd:Scopes", NS).text.split()), 6)
                h = doc.find("s:Header", NS)
                self.assertEqual(h.find("wsa:RelatesTo", NS).text, mid)
                self.assertEqual(h.find("wsa:Action", NS).text,
                                 "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches")
                ids.append(h.find("wsa:MessageID", NS).text)
            # A Probe without any SOAP header is answered as well.
            u.send(('<?xml version="1.0"?><s:Envelope xmlns:s="%s"><s:Body>%s</s:Body></s:Envelope>'
                    % (NS["s"], op("wsdd:Probe"))).encode())
            got = u.recv(10)
            self.assertIsNotNone(got)
            self.assertIn(b"ProbeMatch>", got[0])
            self.assertEqual(len(set(ids)), 5, ids)
            self.assertNotIn("uuid:2419d68a-2dd2-21b2-a206-0A0000050000", ids)
            self.assertIsNone(u.recv(0.5), "a second answer")
        finally:
            u.close()

    def test_multicast_probe_of_an_nvr(self):
        """A probe as ONVIF Device Manager sends it, to the group: the
        prefixes are declared on the envelope."""
        mid = "urn:uuid:%s" % uuid.uuid4()
        data = ('<s:Envelope xmlns:s="%s" xmlns:a="%s" xmlns:d="%s" xmlns:tds="%s"><s:Header>'
                '<a:Action s:mustUnderstand="1">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>'
                '<a:MessageID>%s</a:MessageID><a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:'
                'discovery</a:To></s:Header><s:Body><d:Probe><d:Types>tds:Device</d:Types></d:Probe></s:Body>'
                '</s:Envelope>' % (NS["s"], NS["wsa"], NS["wsdd"], NS["tds"], mid)).encode()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.1", 0))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
            s.sendto(data, ("239.255.255.250", 3702))
            r, _, _ = select.select([s], [], [], 10)
            self.assertTrue(r, "no answer")
            answer = ET.fromstring(s.recvfrom(65536)[0])
            self.assertEqual(answer.find("s:Header/wsa:RelatesTo", NS).text, mid)
            self.assertIsNotNone(answer.find("s:Body/wsdd:ProbeMatches/wsdd:ProbeMatch", NS))
        finally:
            s.close()

    def test_other_datagrams_get_no_answer(self):
        """Probes for other types, garbage and every message that is no Probe
        get nothing back; the next Probe's answer is the next datagram."""
        printer = 'xmlns:p="urn:example:printer"'
        unanswered = (("a printer", probe("urn:uuid:p1", "p:Printer", printer)),
                      ("a video transmitter and a printer",
                       probe("urn:uuid:p2", "dn:NetworkVideoTransmitter p:Printer", DN + " " + printer)),
                      ("an undeclared prefix", probe("urn:uuid:p3", "dn:NetworkVideoTransmitter", "")),
                      ("another namespace", probe("urn:uuid:p4", "dn:NetworkVideoTransmitter", 'xmlns:dn="urn:x"')),
                      ("12 bytes of garbage", b"\x00\xffgarbage<<<"),
                      ("a truncated probe", probe("urn:uuid:cut")[:120]),
                      ("Hello", envelope(op("wsdd:Hello")).encode()), ("Bye", envelope(op("wsdd:Bye")).encode()),
                      ("Resolve", envelope(op("wsdd:Resolve")).encode()),
                      ("ProbeMatches", envelope(op("wsdd:ProbeMatches")).encode()),
                      ("an operation not served", envelope(op("tds:GetZeroConfiguration")).encode()),
                      ("an operation served over HTTP", envelope(op("tds:GetDeviceInformation")).encode()),
                      ("a fault", envelope('<s:Fault><s:Code><s:Value>s:Sender</s:Value></s:Code></s:Fault>').encode()))
        u = Udp()
        try:
            for what, data in unanswered:
                u.send(data)
                mid = "urn:uuid:%s" % uuid.uuid4()
                u.send(probe(mid))
                got = u.recv(10)
                self.assertIsNotNone(got, what)
                self.assertIn(mid.encode(), got[0], what)
            self.assertIsNone(u.recv(0.5), "an answer to something else")
        finally:
            u.close()


@unittest.skipUnless(shutil.which("node") and os.path.isdir(os.path.join(HERE, "node_modules", "onvif")),
                     "needs node and the npm onvif client (scripts/install-deps)")
class OnvifNpmClient(OnvifService.__base__):
    """The npm onvif client discovers the device by multicast and runs an NVR's
    first steps against it."""

    @classmethod
    def setUpClass(cls):
        OnvifService.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        OnvifService.tearDownClass.__func__(cls)

    def node(self, *args):
        r = qeltest.run(["node", os.path.join(HERE, "onvif_client.js")] + list(args), timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout)

    def test_discover_by_multicast(self):
        out = self.node("discover")
        self.assertEqual([d["address"] for d in out["devices"]], ["uuid:2419d68a-2dd2-21b2-a206-0A0000050000"], out)
        self.assertEqual(out["devices"][0]["xaddrs"], "http://10.0.0.5:5555/onvif/device_service")

    def test_nvr_flow(self):
        for creds in ((), ("admin", "secret")):
            out = self.node("flow", "10.0.0.5", "5555", *creds)
            self.assertNotIn("error", out["connect"], out["connect"])
            self.assertEqual(out["getDeviceInformation"]["data"]["serialNumber"], "ENC00004242")
            self.assertEqual(out["getStreamUri"]["data"]["uri"], self.url, creds)
            self.assertEqual(out["getStreamUriSub"]["data"]["uri"], self.url + "?substream=1")
            self.assertEqual(len(out["getProfiles"]["data"]), 2)
            self.assertNotIn("error", out["getVideoEncoderConfigurationOptions"])
            self.assertNotIn("error", out["getImagingSettings"])
            self.assertIn("error", out["getSnapshotUri"])


@unittest.skipUnless(shutil.which("ffprobe"), "needs ffmpeg")
class OnvifWithEncoder(unittest.TestCase):
    """A VGA board streaming XGA on send type onvif: the URI the ONVIF service
    hands out is the one the encoder reported to the supervisor, and it plays
    in ffprobe at the size the main profile reports."""

    @classmethod
    def setUpClass(cls):
        if not qeltest.in_netns():
            raise unittest.SkipTest("needs its own network namespace (ports 4010, 5555, 8554)")
        setup_network()
        cls.app = Appliance(3, {"video_std": "XGA", "network": "onvif", "ip": "127.0.0.1", "port": 8554,
                                "video_bit_rate": 1500, "video_frame_rate": 25, "audio_enable": 0})
        cls.url = cls.app.url

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def test_stream_uri_plays(self):
        self.assertTrue(self.url.startswith("rtsp://"), self.url)
        uri = ask("trt:GetStreamUri", "<ProfileToken>mainStream-vptoken</ProfileToken>").find(
            "trt:MediaUri/tt:Uri", NS).text
        self.assertEqual(uri, self.url)
        main = ask("trt:GetProfiles").find("trt:Profiles/tt:VideoEncoderConfiguration/tt:Resolution", NS)
        size = "%s,%s" % (main.find("tt:Width", NS).text, main.find("tt:Height", NS).text)
        self.assertEqual(size, "1024,768")
        if shutil.which("node") and os.path.isdir(os.path.join(HERE, "node_modules", "onvif")):
            # The URI the npm client reports after an NVR's first steps.
            r = qeltest.run(["node", os.path.join(HERE, "onvif_client.js"), "flow", "10.0.0.5", "5555"], timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            out = json.loads(r.stdout)
            self.assertEqual(out["getStreamUri"]["data"]["uri"], self.url)
            vec = out["getProfiles"]["data"][0]["videoEncoderConfiguration"]["resolution"]
            self.assertEqual("%d,%d" % (vec["width"], vec["height"]), size)
            src = out["getVideoSources"]["data"][0]["resolution"]
            self.assertEqual("%d,%d" % (src["width"], src["height"]), size)
        for u in (uri, ask("trt:GetStreamUri", "<ProfileToken>subStream-vptoken</ProfileToken>").find(
                "trt:MediaUri/tt:Uri", NS).text):
            r = qeltest.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                             "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", u], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), "h264," + size, u)


if __name__ == "__main__":
    unittest.main()
