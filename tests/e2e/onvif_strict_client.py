#!/usr/bin/env python3
"""A strict ONVIF client built from ONVIF's own service descriptions, driven
from the e2e tests; prints one JSON object.

    onvif_strict_client.py WSDL_DIR|WSDL_ARCHIVE HOST PORT

(WSDL_ARCHIVE: a .tar.xz of such a folder, as the checkout carries it in
tests/fixtures/onvif-wsdl/, unpacked into a temporary folder.)

It calls every operation the service answers through zeep (strict mode,
the client generated from devicemgmt.wsdl, media.wsdl, imaging.wsdl and
events.wsdl), validates the body of each answer with lxml against the
schema of its service's WSDL, and does the same for the answer to a
WS-Discovery Probe over HTTP (ws-discovery.xsd). For each call it reports
{"ok": true} or {"error": "..."}, and for the operations the service
refuses, the fault's subcode.

Needs Debian's python3-zeep and python3-lxml."""
import copy
import json
import os
import sys
import tarfile
import tempfile
import urllib.request

from lxml import etree
from zeep import Client, Settings
from zeep.exceptions import Fault
from zeep.plugins import HistoryPlugin

XS = "http://www.w3.org/2001/XMLSchema"
WSDL = "http://schemas.xmlsoap.org/wsdl/"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
SERVICES = {  # WSDL file, binding, service path
    "device": ("devicemgmt.wsdl", "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding", "device_service"),
    "media": ("media.wsdl", "{http://www.onvif.org/ver10/media/wsdl}MediaBinding", "media_service"),
    "imaging": ("imaging.wsdl", "{http://www.onvif.org/ver20/imaging/wsdl}ImagingBinding", "Imaging"),
    "events": ("events.wsdl", "{http://www.onvif.org/ver10/events/wsdl}EventBinding", "services"),
}
MAIN, SUB = "mainStream-vptoken", "subStream-vptoken"
SETUP = {"Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}}
CALLS = [  # service, operation, arguments
    ("device", "GetDeviceInformation", {}),
    ("device", "GetSystemDateAndTime", {}),
    ("device", "GetCapabilities", {"Category": ["All"]}),
    ("device", "GetServices", {"IncludeCapability": False}),
    ("device", "GetServiceCapabilities", {}),
    ("device", "GetScopes", {}),
    ("device", "GetNetworkInterfaces", {}),
    ("device", "GetDNS", {}),
    ("device", "GetNTP", {}),
    ("device", "GetHostname", {}),
    ("device", "GetNetworkDefaultGateway", {}),
    ("device", "GetNetworkProtocols", {}),
    ("device", "GetDiscoveryMode", {}),
    ("device", "GetRelayOutputs", {}),
    ("device", "GetUsers", {}),
    ("device", "GetCertificates", {}),
    ("device", "GetCertificatesStatus", {}),
    ("media", "GetProfiles", {}),
    ("media", "GetProfile", {"ProfileToken": MAIN}),
    ("media", "GetProfile", {"ProfileToken": SUB}),
    ("media", "GetStreamUri", {"StreamSetup": SETUP, "ProfileToken": MAIN}),
    ("media", "GetStreamUri", {"StreamSetup": SETUP, "ProfileToken": SUB}),
    ("media", "GetVideoSources", {}),
    ("media", "GetVideoSourceConfiguration", {"ConfigurationToken": "vstoken"}),
    ("media", "GetVideoSourceConfigurations", {}),
    ("media", "GetVideoEncoderConfiguration", {"ConfigurationToken": "vetoken"}),
    ("media", "GetVideoEncoderConfigurations", {}),
    ("media", "GetVideoEncoderConfigurationOptions", {"ProfileToken": MAIN}),
    ("media", "GetAudioSources", {}),
    ("media", "GetAudioSourceConfiguration", {"ConfigurationToken": "astoken"}),
    ("media", "GetAudioEncoderConfiguration", {"ConfigurationToken": "aetoken"}),
    ("media", "GetAudioEncoderConfigurations", {}),
    ("media", "GetAudioEncoderConfigurationOptions", {"ProfileToken": MAIN}),
    ("media", "GetServiceCapabilities", {}),
    ("imaging", "GetImagingSettings", {"VideoSourceToken": "vsstoken"}),
    ("imaging", "GetOptions", {"VideoSourceToken": "vsstoken"}),
    ("imaging", "GetMoveOptions", {"VideoSourceToken": "vsstoken"}),
    ("events", "GetServiceCapabilities", {}),
]
REFUSED = [  # answered with a fault
    ("device", "SetSystemDateAndTime", {"DateTimeType": "Manual", "DaylightSavings": False}),
    ("media", "SetVideoEncoderConfiguration", None),
    ("media", "SetAudioEncoderConfiguration", None),
]
PROBE = (b'<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
         b'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
         b'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
         b'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>'
         b'<a:MessageID>urn:uuid:0a6dc791-2be6-4991-9af1-454778a1917a</a:MessageID>'
         b'<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>'
         b'<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>')


class LocalFiles(etree.Resolver):
    """Schemas named by their published address are read from the folder."""

    def __init__(self, folder):
        super().__init__()
        self.files = {"http://schemas.xmlsoap.org/ws/2004/08/addressing": os.path.join(folder, "addressing")}

    def resolve(self, url, pubid, context):
        path = self.files.get(url)
        return self.resolve_filename(path, context) if path else None


def detached(el):
    """An element as a document of its own that keeps every namespace
    declaration in scope where it was (QName values need them)."""
    root = etree.Element(el.tag, attrib=dict(el.attrib), nsmap=el.nsmap)
    root.text = el.text
    for c in el:
        root.append(copy.deepcopy(c))
    return etree.ElementTree(root)


def schema_of_wsdl(path):
    """The XML schema embedded in a WSDL's types, its imports resolved
    beside the WSDL."""
    doc = detached(etree.parse(path).find("{%s}types/{%s}schema" % (WSDL, XS)))
    # The copy takes the WSDL's address, so that "./onvif.xsd" is found.
    doc.getroot().base = os.path.abspath(path)
    return etree.XMLSchema(doc)


def validate(schema, envelope):
    doc = detached(envelope.find("{%s}Body" % SOAP12)[0])
    if schema.validate(doc):
        return None
    return "; ".join("%s: %s" % (e.path, e.message) for e in schema.error_log)[:2000]


def main():
    wsdl_dir, host, port = sys.argv[1], sys.argv[2], sys.argv[3]
    if os.path.isfile(wsdl_dir):
        with tempfile.TemporaryDirectory(prefix="onvif-wsdl-") as tmp:
            with tarfile.open(wsdl_dir) as archive:
                archive.extractall(tmp)
            return run(tmp, host, port)
    return run(wsdl_dir, host, port)


def run(wsdl_dir, host, port):
    out = {}
    history = HistoryPlugin()
    settings = Settings(strict=True)
    services, schemas = {}, {}
    for name, (wsdl, binding, path) in SERVICES.items():
        wsdl_path = os.path.join(wsdl_dir, wsdl)
        client = Client(wsdl_path, settings=settings, plugins=[history])
        services[name] = client.create_service(binding, "http://%s:%s/onvif/%s" % (host, port, path))
        schemas[name] = schema_of_wsdl(wsdl_path)

    for service, op, args in CALLS:
        key = "%s.%s%s" % (service, op, "(%s)" % args["ProfileToken"] if "ProfileToken" in args and
                           op in ("GetProfile", "GetStreamUri") else "")
        try:
            getattr(services[service], op)(**args)
            error = validate(schemas[service], history.last_received["envelope"])
            out[key] = {"error": "invalid: " + error} if error else {"ok": True}
        except Fault as e:
            out[key] = {"error": "fault: %s" % e.message}
        except Exception as e:  # the strict client could not take the answer
            out[key] = {"error": "%s: %s" % (type(e).__name__, e)}

    for service, op, args in REFUSED:
        key = "%s.%s" % (service, op)
        try:
            if args is None:  # a request the strict client can build: the configuration as the device reports it
                get = op.replace("Set", "Get")
                token = "vetoken" if "Video" in op else "aetoken"
                conf = getattr(services[service], get)(ConfigurationToken=token)
                args = {"Configuration": conf, "ForcePersistence": False}
            getattr(services[service], op)(**args)
            out[key] = {"error": "answered without a fault"}
        except Fault as e:
            subcodes = [c.text for c in e.subcodes] if getattr(e, "subcodes", None) else []
            out[key] = {"fault": e.message, "subcodes": [str(s) for s in subcodes]}
        except Exception as e:
            out[key] = {"error": "%s: %s" % (type(e).__name__, e)}

    # The answer to a directed Probe (WS-Discovery over HTTP).
    parser = etree.XMLParser()
    parser.resolvers.add(LocalFiles(wsdl_dir))
    discovery = etree.XMLSchema(etree.parse(os.path.join(wsdl_dir, "ws-discovery.xsd"), parser))
    try:
        rq = urllib.request.Request("http://%s:%s/onvif/device_service" % (host, port), data=PROBE,
                                    headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        with urllib.request.urlopen(rq, timeout=30) as r:
            envelope = etree.fromstring(r.read())
        error = validate(discovery, envelope)
        out["discovery.Probe"] = {"error": "invalid: " + error} if error else {"ok": True}
    except Exception as e:
        out["discovery.Probe"] = {"error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
