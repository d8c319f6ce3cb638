#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (../corpus/<target>/) and the frame dictionary.

Every byte is built here by hand from the wire layout, independently of the library: the 30-byte
header (sync word AE 9C, XOR checksums, little-endian fields), the control frames, the filter in
each format version, identities, tokens, record lists, the compressed form (u32 size + zlib), and
hostile variants. Run once after changing it and commit the output; crash inputs found later are
added to the same folders by hand.
"""
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "corpus")

SET_FILTER, ADD_FILTER, REMOVE_FILTER = 0x80000000, 0x80000001, 0x80000002
PING_REQUEST, PING_REPLY, ACCEPTED = 0x80000003, 0x80000004, 0x80000005
PASSWORD_WRONG, ALREADY_CONNECTED = 0x80000006, 0x80000007
CLIENT_LIST_REQUEST, CLIENT_LIST_REPLY = 0x80000008, 0x80000009
NOTIFY_ON_SELF, SEND_DISCONNECTED, COMPRESSED = 1, 2, 4
MJD = 60310.25  # 2024-01-01 06:00 UTC


def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def i32(v): return struct.pack("<i", v)
def u64(v): return struct.pack("<Q", v)


def xor(data):
    out = 0
    for b in data:
        out ^= b
    return out


def frame(event, payload=b"", station=1, site=-1, flags=0, version=1, length=None,
          timestamp=MJD, data_checksum=None, header_checksum=None):
    length = len(payload) if length is None else length
    body = (bytes([version]) + u32(station) + i32(site) + struct.pack("<d", timestamp) +
            bytes([flags]) + u32(event) + i32(length))
    hc = xor(body) if header_checksum is None else header_checksum
    dc = xor(payload) if data_checksum is None else data_checksum
    return b"\xAE\x9C" + bytes([hc, dc]) + body + payload


def server_info(major=7, minor=10, sp=0, build=167):
    return i32(major) + i32(minor) + i32(sp) + i32(build)


def guid(d1, d2, d3, d4):
    return u32(d1) + u16(d2) + u16(d3) + bytes(d4)


GUID_A = guid(0x6B29FC40, 0xCA47, 0x1067, [0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA])
GUID_B = guid(0x01234567, 0x89AB, 0xCDEF, [0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF])


def pstring(text): return u32(len(text)) + text
def token(data): return u32(len(data)) + data
def identity(name, uid): return pstring(name) + uid
def client_info(name, uid, tok): return identity(name, uid) + token(tok)


def entry(rough, event_mask, events=()):
    out = u32(rough) + u32(event_mask) + u32(len(events))
    for ev, rate, counter in events:
        out += u32(ev) + u32(rate) + u32(counter)
    return out


def filter_bytes(version, all_sites, sites, trailer):
    out = u32(version) + all_sites + u32(len(sites))
    for site, e in sites:
        out += i32(site) + e
    return out + trailer


TOKEN = bytes([0x5B, 0x1F, 0x09, 0xC2])
# The 52-byte example: version 2, event 0x40112 rate 1, site 5 with rough mask 0x100, empty token.
FILTER_EXAMPLE = filter_bytes(2, entry(0, 0x40000, [(0x40112, 1, 0)]), [(5, entry(0x100, 0))],
                              token(b""))
assert len(FILTER_EXAMPLE) == 52
FILTERS = {
    "v0_empty": filter_bytes(0, entry(0, 0), [], b""),
    "v1_token": filter_bytes(1, entry(0xFFFFFFFF, 0), [], token(TOKEN)),
    "v2_example": FILTER_EXAMPLE,
    "v3_identity": filter_bytes(3, entry(0, 0x40000, [(0x40112, 0, 0), (0x40113, 3, 7)]),
                                [(-1, entry(0x10, 0)), (5, entry(0x100, 0)),
                                 (7, entry(0, 0x3, [(2, 7, 0), (3, 1, 0xFFFFFFFF)]))],
                                client_info(b"alice", GUID_A, TOKEN)),
    "v3_empty_identity": filter_bytes(3, entry(0, 0), [], client_info(b"", bytes(16), b"")),
    "v3_rough_all": filter_bytes(3, entry(0xFFFFFFFF, 0), [], client_info(b"bob", GUID_B, b"")),
    "v3_site_removal": filter_bytes(3, entry(0, 0), [(5, entry(0, 0))],
                                    client_info(b"", bytes(16), b"")),
    "v4_refused": filter_bytes(4, entry(0, 0), [], b""),
    "v3_site_below_minus_one": filter_bytes(3, entry(0, 0), [(-2, entry(0x100, 0))],
                                            client_info(b"", bytes(16), b"")),
    "v3_event_zero": filter_bytes(3, entry(0, 0, [(0, 1, 0)]), [], client_info(b"", bytes(16), b"")),
    "v3_site_count_huge": u32(3) + entry(0, 0) + u32(0x15555556),
    "v3_event_count_huge": u32(3) + u32(0) + u32(0) + u32(0x15555556),
    "v1_token_length_huge": filter_bytes(1, entry(0, 0), [], u32(0xFFFFFFFE)),
    "v3_cut_in_trailer": filter_bytes(3, entry(0, 0), [], client_info(b"alice", GUID_A, TOKEN))[:-3],
}

VECTOR_IDENTITIES = u32(2) + identity(b"alice", GUID_A) + identity(b"bob", GUID_B)


def conn_info(port, cid, name, established):
    return u16(port) + i32(cid) + u64(len(name)) + name + bytes([established])


def compressed(plain, declared=None):
    declared = len(plain) if declared is None else declared
    return u32(declared) + zlib.compress(plain)


DATA = b"tick 42: price 101.25"
FRAMES = {
    "ping_request": frame(PING_REQUEST),
    "ping_reply": frame(PING_REPLY),
    "accepted": frame(ACCEPTED, server_info(), flags=SEND_DISCONNECTED),
    "password_wrong": frame(PASSWORD_WRONG, server_info(), flags=SEND_DISCONNECTED),
    "already_connected": frame(ALREADY_CONNECTED, server_info(), flags=SEND_DISCONNECTED),
    "accepted_old_server": frame(ACCEPTED, i32(6) + i32(2), flags=SEND_DISCONNECTED),
    "client_list_request": frame(CLIENT_LIST_REQUEST, station=42, site=5),
    "client_list_reply": frame(CLIENT_LIST_REPLY, VECTOR_IDENTITIES),
    "client_list_reply_empty": frame(CLIENT_LIST_REPLY, u32(0)),
    "data": frame(0x40112, DATA, station=42, site=5),
    "data_notify_self": frame(0x40112, DATA, station=42, site=5, flags=NOTIFY_ON_SELF),
    "data_high_flag_bits": frame(7, DATA, station=3, site=0, flags=0xF8),
    "data_empty_payload": frame(0x100, b"", station=9, site=9, data_checksum=0x55),
    "data_compressed": frame(0x40112, compressed(DATA * 4), station=42, site=5, flags=COMPRESSED),
    "data_version_2": frame(0x40112, DATA, station=42, site=5, version=2),
}
for name, f in FILTERS.items():
    FRAMES["set_filter_" + name] = frame(SET_FILTER, f, flags=SEND_DISCONNECTED)
FRAMES["add_filter_v3"] = frame(ADD_FILTER, FILTERS["v3_identity"], flags=SEND_DISCONNECTED)
FRAMES["remove_filter_v3"] = frame(REMOVE_FILTER, FILTERS["v3_site_removal"], flags=SEND_DISCONNECTED)
FRAMES["add_filter_v1"] = frame(ADD_FILTER, FILTERS["v1_token"], flags=SEND_DISCONNECTED)
FRAMES["remove_filter_v2"] = frame(REMOVE_FILTER, FILTER_EXAMPLE, flags=SEND_DISCONNECTED)
FRAMES["set_filter_compressed"] = frame(SET_FILTER, compressed(FILTERS["v3_identity"]),
                                        flags=SEND_DISCONNECTED | COMPRESSED)
FRAMES["set_filter_compressed_declares_1gib"] = frame(
    SET_FILTER, compressed(FILTERS["v3_identity"], 1 << 30), flags=SEND_DISCONNECTED | COMPRESSED)

# Hostile or broken frames.
BROKEN = {
    "length_int_max": frame(0x40112, b"", length=0x7FFFFFFF),
    "length_negative": frame(0x40112, b"", length=-1),
    "length_beyond_payload": frame(0x40112, DATA, length=len(DATA) + 10),
    "bad_header_checksum": frame(0x40112, DATA, header_checksum=0),
    "bad_data_checksum": frame(0x40112, DATA, data_checksum=0),
    "header_cut": FRAMES["data"][:29],
    "payload_cut": FRAMES["data"][:40],
}

GARBAGE = bytes(range(256)) + b"\xAE\x9C\x00\x00" + b"\xAE" + bytes(40) + b"\x9C\xAE\x9C"


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    for target in ("frame_stream", "whole_frame", "filter", "identities", "record_vectors",
                   "compression", "product_xml", "registry_file", "first_frame",
                   "live_endpoint", "client_side", "socket_first_frame", "http_answer"):
        shutil.rmtree(os.path.join(CORPUS, target), ignore_errors=True)

    everything = b"".join(FRAMES.values())
    for name, f in list(FRAMES.items()) + list(BROKEN.items()):
        write("whole_frame", name, f)
        write("frame_stream", name, b"\x00" + f)  # in one piece
    write("whole_frame", "garbage", GARBAGE)
    write("frame_stream", "all_frames", b"\x00" + everything)
    # Chunk lengths 1, 29 and 100 in turn; then single bytes; then header-sized cuts.
    write("frame_stream", "all_frames_cut_1_29_100", b"\x03\x00\x1c\x63" + everything)
    write("frame_stream", "all_frames_bytewise", b"\x01\x00" + everything)
    write("frame_stream", "all_frames_cut_30", b"\x01\x1d" + everything)
    write("frame_stream", "garbage_then_frames", b"\x00" + GARBAGE + FRAMES["accepted"] +
          GARBAGE + FRAMES["data"] + FRAMES["ping_request"])
    write("frame_stream", "broken_then_frames", b"\x02\x04\x40" + b"".join(BROKEN.values()) +
          FRAMES["data"] + FRAMES["ping_reply"])
    write("frame_stream", "huge_length_then_frame", b"\x00" + BROKEN["length_int_max"] +
          FRAMES["data"])
    write("frame_stream", "garbage_only", b"\x00" + GARBAGE)

    # First frames: every frame, refusable identities, noise in front, a first frame cut short.
    def connect(name, version=3):
        trailer = client_info(name, GUID_A, TOKEN) if version == 3 else token(TOKEN)
        return frame(SET_FILTER, filter_bytes(version, entry(0, 0x1000, [(0x1000, 0, 0)]), [],
                                              trailer), flags=SEND_DISCONNECTED)
    for name, f in list(FRAMES.items()) + list(BROKEN.items()):
        for target in ("first_frame", "socket_first_frame"):
            write(target, name, f)
    for target in ("first_frame", "socket_first_frame"):
        write(target, "connect_allowed", connect(b"alice"))
        write(target, "connect_denied", connect(b"xavier"))
        write(target, "connect_no_password", connect(b"yvonne"))
        write(target, "connect_v1_token_only", connect(b"", 1))
        write(target, "connect_after_noise", GARBAGE + connect(b"alice"))
        write(target, "connect_cut", connect(b"alice")[:45])
        write(target, "connect_then_data", connect(b"alice") + FRAMES["data"])
        write(target, "empty", b"")
    # Over a socket the listener also sees a first frame in pieces and noise on its own.
    write("socket_first_frame", "garbage_only", GARBAGE)
    write("socket_first_frame", "two_connect_frames", connect(b"alice") + connect(b"bob"))

    # What a live endpoint may be sent after its first frame.
    for name in ("ping_request", "client_list_request", "data", "data_compressed",
                 "add_filter_v3", "remove_filter_v3", "add_filter_v1", "remove_filter_v2",
                 "set_filter_v3_identity", "set_filter_compressed",
                 "set_filter_compressed_declares_1gib", "accepted", "client_list_reply",
                 "set_filter_v4_refused", "set_filter_v3_site_count_huge"):
        write("live_endpoint", name, FRAMES[name])
    for name in ("bad_data_checksum", "bad_header_checksum", "length_negative",
                 "length_beyond_payload"):
        write("live_endpoint", name, BROKEN[name])
    write("live_endpoint", "noise_then_ping", GARBAGE + FRAMES["ping_request"])
    write("live_endpoint", "mixed", FRAMES["data"] + FRAMES["client_list_request"] +
          FRAMES["add_filter_v3"] + FRAMES["data"] + FRAMES["remove_filter_v2"])

    # What a server sends a client: its answer, then replies and data, whole or cut.
    from_server = [FRAMES[n] for n in ("accepted", "ping_reply", "client_list_reply", "data",
                                       "data_compressed", "data_notify_self", "client_list_reply_empty")]
    for name in ("accepted", "password_wrong", "already_connected", "accepted_old_server",
                 "ping_reply", "client_list_reply", "data", "data_compressed", "set_filter_v3_identity",
                 "data_empty_payload"):
        write("client_side", name, b"\x00" + FRAMES[name])
    write("client_side", "session", b"\x00" + b"".join(from_server))
    write("client_side", "session_cut_1_29_100", b"\x03\x00\x1c\x63" + b"".join(from_server))
    write("client_side", "session_with_noise", b"\x00" + FRAMES["accepted"] + GARBAGE +
          FRAMES["data"] + BROKEN["bad_data_checksum"] + FRAMES["ping_reply"])

    for name, f in FILTERS.items():
        write("filter", name, f)
    write("filter", "empty_input", b"")

    write("identities", "token", token(TOKEN))
    write("identities", "token_empty", token(b""))
    write("identities", "token_length_huge", u32(0xFFFFFFFE) + TOKEN)
    write("identities", "identity", identity(b"alice", GUID_A))
    write("identities", "identity_with_token", client_info(b"alice", GUID_A, TOKEN))
    write("identities", "identity_nul_in_name", client_info(b"al\x00ce", GUID_A, b""))
    write("identities", "identity_name_length_huge", u32(0xFFFFFFF0) + b"alice" + GUID_A)
    write("identities", "server_version", server_info())
    write("identities", "server_version_short", server_info()[:7])
    write("identities", "string", pstring(b"Tarvex Viewer"))

    write("record_vectors", "identities_two", VECTOR_IDENTITIES)
    write("record_vectors", "identities_none", u32(0))
    write("record_vectors", "identities_count_huge", u32(0x15555556) + identity(b"a", GUID_A))
    write("record_vectors", "identities_cut", VECTOR_IDENTITIES[:-5])
    write("record_vectors", "connections_two", u32(2) + conn_info(50120, 1, b"alpha", 1) +
          conn_info(50121, -1, b"", 0))
    write("record_vectors", "connections_name_length_huge",
          u32(1) + u16(1) + i32(1) + u64(0xFFFFFFFFFFFFFFF0) + b"x" + b"\x01")

    write("compression", "filter", compressed(FILTERS["v3_identity"]))
    write("compression", "data", compressed(DATA * 10))
    write("compression", "empty", compressed(b""))
    write("compression", "declares_more", compressed(DATA, len(DATA) + 1))
    write("compression", "declares_less", compressed(DATA, len(DATA) - 1))
    write("compression", "declares_1gib", compressed(DATA, 1 << 30))
    write("compression", "stream_cut", compressed(DATA * 10)[:12])
    write("compression", "zeros_inflating_far", compressed(bytes(1 << 20)))
    write("compression", "size_only", u32(5))

    doc = (b'<?xml version="1.0" encoding="utf-8"?>\n<root><products><product name="Tarvex Viewer">'
           b"<version>7.10</version><notes>\n  two lines\n</notes>"
           b'<download><url kind="zip">http://example.test/v.zip</url></download>'
           b"<channel>first</channel><channel>second</channel></product></products></root>\n")
    write("product_xml", "product", doc)
    write("product_xml", "other_product", doc.replace(b"Tarvex Viewer", b"Tarvex Server"))
    write("product_xml", "unclosed", doc[:-20])
    write("product_xml", "nested_deep", b"<root>" + b"<a>" * 5000 + b"</a>" * 5000 + b"</root>")
    write("product_xml", "nested_in_comment", b"<root><!--" + b"<a>" * 3000 + b"--></root>")
    write("product_xml", "cdata", b'<root><products><product name="Tarvex Viewer"><version>'
          b"<![CDATA[<7.10>]]></version></product></products></root>")
    write("product_xml", "empty", b"")

    # Answers of a web server to the product reader's GET.
    def answer(status_line, headers=b"", body=doc):
        return status_line + b"\r\n" + headers + b"\r\n" + body
    small = (b'<root><products><product name="Tarvex Viewer"><version>7.10</version>'
             b"</product></products></root>")
    write("http_answer", "ok_small", answer(b"HTTP/1.0 200 OK", b"Content-Type: text/xml\r\n",
                                            small))
    write("http_answer", "ok_full", answer(b"HTTP/1.1 200 OK", b"Content-Type: text/xml\r\n"
                                           b"Content-Length: %d\r\n" % len(doc)))
    write("http_answer", "ok_no_headers", answer(b"HTTP/1.0 200 OK"))
    write("http_answer", "ok_other_product", answer(b"HTTP/1.0 200 OK", b"",
                                                    doc.replace(b"Tarvex Viewer", b"Other")))
    write("http_answer", "status_203", answer(b"HTTP/1.1 203 Non-Authoritative Information"))
    write("http_answer", "status_404", answer(b"HTTP/1.0 404 Not Found",
                                              b"Content-Type: text/html\r\n", b"<html/>"))
    write("http_answer", "status_301", answer(b"HTTP/1.1 301 Moved Permanently",
                                              b"Location: http://127.0.0.1/v2.xml\r\n", b""))
    write("http_answer", "status_500_body", answer(b"HTTP/1.0 500 Internal Server Error"))
    write("http_answer", "status_huge", answer(b"HTTP/1.0 4294967496 OK"))
    write("http_answer", "status_negative", answer(b"HTTP/1.0 -4294967096 OK"))
    write("http_answer", "status_missing", answer(b"HTTP/1.0"))
    write("http_answer", "status_across_lines", b"HTTP/1.0\r\n200 OK\r\n\r\n" + small)
    write("http_answer", "no_status_line", b"<root>\r\n\r\n" + small)
    write("http_answer", "chunked", answer(b"HTTP/1.1 200 OK", b"Transfer-Encoding: chunked\r\n",
                                           b"%x\r\n" % len(small) + small + b"\r\n0\r\n\r\n"))
    write("http_answer", "headers_cut", b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n")
    write("http_answer", "headers_cut_in_blank_line", b"HTTP/1.0 200 OK\r\nX: y\r\n\r")
    write("http_answer", "status_line_cut", b"HTTP/1.0 200 OK")
    write("http_answer", "empty", b"")
    write("http_answer", "no_body", answer(b"HTTP/1.0 200 OK", b"Content-Length: 0\r\n", b""))
    write("http_answer", "content_length_huge",
          answer(b"HTTP/1.1 200 OK", b"Content-Length: 18446744073709551615\r\n", small))
    write("http_answer", "lf_only", small.join([b"HTTP/1.0 200 OK\nX: y\n\n", b""]))
    write("http_answer", "bare_lf_in_headers", answer(b"HTTP/1.0 200 OK", b"X\n\r\nY: z\r\n",
                                                      small))
    write("http_answer", "headers_endless", b"HTTP/1.0 200 OK\r\n" + b"h" * (66 * 1024))
    write("http_answer", "nested_300", answer(b"HTTP/1.0 200 OK", b"",
                                              b"<root>" + b"<a>" * 300 + b"</a>" * 300 + b"</root>"))
    write("http_answer", "nested_10000", answer(b"HTTP/1.0 200 OK", b"", b"<a>" * 10000))
    write("http_answer", "nested_in_cdata", answer(b"HTTP/1.0 200 OK", b"", b"<root><![CDATA[" +
                                                   b"<a>" * 3000 + b"]]></root>"))

    reg = (b"# dispatcher settings\n[SOFTWARE\\Orvane Kalvint\\Tarvexnet]\n"
           b"DDClientBackwardsCompatible=1\nDispatcherPassword=hex:5b1f09c2\n")
    write("registry_file", "settings", reg)
    write("registry_file", "secret_odd_hex", reg.replace(b"5b1f09c2", b"5b1f09c"))
    write("registry_file", "secret_not_hex", reg.replace(b"hex:5b1f09c2", b"plain"))
    write("registry_file", "secret_long", reg.replace(b"5b1f09c2", b"ab" * 200))
    write("registry_file", "broken_lines", b"[unclosed\n=novalue\nname-only\n[]\n\x00\xff=\r\n")
    write("registry_file", "crlf", reg.replace(b"\n", b"\r\n"))

    with open(os.path.join(HERE, "..", "frames.dict"), "w") as d:
        d.write("# Frame dictionary: sync word, control events, class bits, flag bytes.\n")
        d.write('sync="\\xAE\\x9C"\n')
        for ev in range(0x80000000, 0x8000000A):
            d.write('event_%X="%s"\n' % (ev, "".join("\\x%02X" % b for b in u32(ev))))
        for bit in (0x100, 0x40000, 0x80000000):
            d.write('class_%X="%s"\n' % (bit, "".join("\\x%02X" % b for b in u32(bit))))
        d.write('all_sites="\\xFF\\xFF\\xFF\\xFF"\nversion="\\x01"\n')


if __name__ == "__main__":
    main()
