#!/usr/bin/python3
"""Writes the plain seeds of the fuzz targets: fuzz/seeds.py <corpus folder>.

One small input per branch of each format. The seeds that need the project's own sealing come from
the program fuzz_seeds (fuzz/seeds.cpp)."""

import base64
import hashlib
import hmac
import io
import json
import pathlib
import struct
import sys
import zipfile
import zlib

SEP = b"\n--\n"


def j(value):
    return json.dumps(value, ensure_ascii=False).encode()


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def unix_entry(name, mode):
    info = zipfile.ZipInfo(name)
    info.create_system = 3  # Unix: the mode is in the upper half of the external attributes
    info.external_attr = mode << 16
    return info


def names_zip():
    """Names as cafés' packs hold them: UTF-8 flagged (Chinese, a character beyond the first plane, a
    folder), an older Windows tool's code page 936 without the flag ("\\" between folders, a second
    byte 0x5C), an Info-ZIP Unicode path field, and bytes that are no text."""
    older = {b"<1>": "中文.txt".encode("gbk"), b"<2>": "目录\\启动.exe".encode("gbk"), b"<3>": "籠.txt".encode("gbk"),
             b"<4>": b"bad\xff.txt"}
    unicode_name = "说明.txt".encode()
    unicode_path = b"\x01" + struct.pack("<I", zlib.crc32(b"??.txt")) + unicode_name
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ["中文.txt", "emoji 🎮.txt", "目录/", "目录/說明 .txt", " lead.txt"]:
            z.writestr(zipfile.ZipInfo(name, (2024, 5, 1, 12, 0, 0)), name.encode())
        for mark in older:
            # a placeholder of the same length, replaced below in both headers
            z.writestr(zipfile.ZipInfo(mark.decode() + "_" * (len(older[mark]) - len(mark)), (2024, 5, 1, 12, 0, 0)), mark)
        info = zipfile.ZipInfo("??.txt", (2024, 5, 1, 12, 0, 0))
        info.extra = struct.pack("<HH", 0x7075, len(unicode_path)) + unicode_path
        z.writestr(info, b"unicode path")
    data = buf.getvalue()
    for mark, raw in older.items():
        placeholder = mark + b"_" * (len(raw) - len(mark))
        assert data.count(placeholder) == 2
        data = data.replace(placeholder, raw)
    return data


def zip_seeds():
    plain = zip_bytes([("setup.exe", b"MZ" + b"\0" * 64), ("conf/app.ini", b"[a]\r\nb=1\r\n"), ("empty/", b"")])
    stored = zip_bytes([("a.txt", b"hello"), ("b\\c.txt", b"x" * 300)], zipfile.ZIP_STORED)
    # A declared size smaller than the data: the reader refuses the entry.
    lying = bytearray(stored)
    at = lying.find(b"PK\x01\x02")
    struct.pack_into("<I", lying, at + 24, 2)
    cut = stored[: len(stored) // 2]
    # Names that leave the extraction folder, and a link with an entry that would write through it.
    climbs = zip_bytes([("ok.txt", b"1"), ("a/../../evil.txt", b"x"), ("..\\evil.txt", b"x")])
    absolute = zip_bytes([("/abs.txt", b"x"), ("C:\\x.txt", b"x"), ("b:c/d.txt", b"x")])
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(unix_entry("link", 0o120777), "../outside")
        z.writestr(unix_entry("dev", 0o020644), "")
        z.writestr("link/victim.txt", b"overwritten")
    return {"deflate": plain, "stored": stored, "size-lies": bytes(lying), "cut": cut, "empty": b"PK\x05\x06" + b"\0" * 18,
            "climbs": climbs, "absolute": absolute, "links": buf.getvalue(), "names": names_zip()}


def tasks():
    def task(kind, payload):
        return {"task_no": "T-" + kind, "kind": kind, "payload": payload, "nonce": "n", "exp": 0}

    return {
        "lock-apply": task("lock.apply", {"enabled": True, "idle_minutes": 5.0, "lock_text": "请稍候", "unlock_password": "123456"}),
        "lock-now": task("lock.now", {}),
        "lock-unlock": task("lock.unlock", {"reason": None}),
        "log-tail": task("log.tail", {"lines": 200}),
        "log-tail-huge": task("log.tail", {"lines": 1e300}),
        "collect": task("collect_now", {"target": "cpu"}),
        "renew": task("agent.renew", {}),
        "remote-reset": task("remote.reset", {}),
        "upgrade": task("agent.upgrade", {"url": "https://127.0.0.1/a.exe", "urls": ["https://127.0.0.1/b.exe", 5], "sha256": "ab" * 32}),
        "diskless": task("diskless.scan", {}),
        "file-send": task("file.send", {"url": "https://127.0.0.1/f.zip", "dest": "D:\\games"}),
        "file-clean": task("file.clean", {"paths": ["D:\\games\\x"]}),
        "unknown": task("shell.exec", {"cmd": "x"}),
        "expired": dict(task("lock.now", {}), exp=1),
    }


def policies():
    client = {
        "token": "tok",
        "detect": {"rules": [{"id": 1, "match": "x"}]},
        "tasks": [{"kind": "exe", "sha": "a" * 64, "url": "https://127.0.0.1/t.exe", "urls": ["https://127.0.0.1/u"], "size": 10, "pack": "p.zip", "entry": "t.exe"}],
        "wallpapers": [{"sha": "B" * 64, "url": "https://127.0.0.1/w.jpg"}],
        "super": ["AA:BB:CC:DD:EE:FF"],
        "seatmap": {"assets": [{"sha": " " + "c" * 64 + " ", "url": "https://127.0.0.1/s.png"}]},
        "metrics": {"interval": 30},
    }
    return {
        "policy-full": {"report_interval": 2, "collect": ["cpu", "mem"], "relay_enabled": True, "relay_port": 21116,
                         "relay_servers": ["127.0.0.1"], "remote": {"id": "1"}, "remote_watch": {}, "diskless": None,
                         "detect": {"on": True}, "client": client, "client_pkg": {"token": "other", "version": "1"}},
        "policy-update": {"type": "policy.update", "policy": {"report_interval": 9000, "client": {"tasks": None}}},
        "task-new": {"type": "task.new", "task": {"task_no": "T", "kind": "log.tail", "payload": {"lines": "x"}}},
        "policy-bad-section": {"client": [1, 2]},
        "case-keys": {"REPORT_INTERVAL": 30, "Collect": None},
    }


def enroll():
    def env(status, body):
        return struct.pack(">H", status) + (body if isinstance(body, bytes) else j(body))

    result = {"agent_uid": "A-1", "cafe_id": 7, "server_type": "cashier", "cert": "-----BEGIN CERTIFICATE-----", "ca": "",
              "ws_url": "wss://127.0.0.1/ws", "policy": {"report_interval": 30}, "cert_expires_at": "2027-01-01T00:00:00Z"}
    info = {"cafe_id": 7, "cafe_name": "网吧", "expires_at": "2026-12-31T23:59:59+08:00", "blocked": False}
    return {
        "ok-result": env(200, {"code": 0, "message": "ok", "data": result}),
        "ok-info": env(200, {"code": 0, "data": info}),
        "rejected": env(403, {"code": 40301, "message": "安装码已使用"}),
        "no-data": env(200, {"code": 0}),
        "html": env(502, b"<html>bad gateway</html>"),
        "bad-time": env(200, {"code": 0, "data": {"expires_at": "yesterday", "cafe_id": 1.5}}),
        "endpoint": b"\x00\xc8127.0.0.1:8443/path?q#f",
    }


def json_seeds():
    return {
        "everything": j({"s": "x", "b": True, "i64": -9007199254740993, "i32": 2147483648, "u64": 18446744073709551615,
                         "u32": -1, "d": 1e-7, "raw": [1, {"a": None}], "t": "2026-01-01T08:00:00.123+08:00",
                         "list": ["a", None], "map": {"k": 1.5}, "opt": None, "inner": {"NAME": "n"}, "inners": [{}, None]}),
        "escapes": b'{"h":"<a&b>\\u2028\\u2029","e":"\\ud83d\\ude00","bad":"\xff\xfe","n":-0.0,"big":1e400}',
        "surrogate": b'["\\ud800"]',
        "deep": b"[" * 200 + b"]" * 200,
        "numbers": b"[0, -0, 1.0, 1e21, 1e-7, 123456789012345678901234567890, 5e-324]",
        "trailing": b'{"a":1} x',
        "list": b'[{"s":1},{"s":"t"}]',
    }


def batch():
    return {
        "echo-set": b"@echo off\r\nset \"A=one two\"\r\nset B=%A%&& echo %B% ^& more > out.txt\r\necho. >> out.txt\r\nset\r\n",
        "arith": b"set /a x=(1+2)*3, y=x%4, z=0x10 + 010 + ~1\r\nset /a w=1/0\r\nif %x% gtr 8 echo big\r\n",
        "flow": b":top\r\nif not defined N (set N=1) \r\nif /i \"%1\"==\"FIRST\" goto :next\r\n:next\r\nshift\r\necho %0 %~1 %~dp0 %~nx0 %*\r\ngoto :eof\r\n",
        "files": b"if exist a.txt move /y a.txt sub\\moved.txt\r\ndel /q sub\r\ndel missing.txt\r\nfind /i /c \"ALPHA\" sub\\moved.txt\r\ncd /d C:\\work\\sub\r\necho %cd%\r\n",
        "services": b"net stop ovsvc\r\nsc query ovsvc | find \"STATE\"\r\nnet start ovsvc\r\nsc query nosuch\r\nping -n 3 127.0.0.1 > nul\r\nping -n 2 192.0.2.1\r\n",
        "tasklist": b"tasklist /nh /fi \"imagename eq vexoser*\"\r\ntasklist /fi \"pid eq 42\" 2>&1 | find /v \"x\"\r\nexit /b 3\r\n",
        "programs": b"if \"%1\"==\"again\" exit /b 4\r\nsetlocal\r\nset X=1\r\nendlocal\r\nrun.bat again\r\nnotacommand arg\r\nC:\\bin\\sh -c x\r\n\n--\necho line & exit 5",
        "unknown": b"rem nothing\r\n:: also nothing\r\necho %undefined% %% %date% %time% %errorlevel% %random%\r\n",
    }


def texts():
    return {
        "flag": {
            "ok": b"-code\nABC\n--yes\n-json=false\n-timeout=30\nrest\n-x",
            "help": b"-h",
            "bad": b"-timeout\nlots\n-yes=maybe\n-nosuch",
            "dashdash": b"-endpoint=https://x\n--\n-code",
            "missing-value": b"-code",
        },
        "gotext": {
            "utf8": "  \u3000中文 ǅ ß ς ı Ａ\u00a0\u2028".encode(),
            "invalid": b"\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82",
            "control": b"\x00\x07\x1b[31m\t\r\n",
            "wide": "🀄️👍🏽｡ｶ".encode(),
        },
        "pem": {
            "headers": b"junk\n-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
            "bad-base64": b"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n-----BEGIN X-----\nQUJD\n-----END X-----",
            "mismatch": b"-----BEGIN A-----\nQUJD\n-----END B-----\n",
            "no-end": b"-----BEGIN CERTIFICATE-----\nQUJD\n",
        },
        "logx": {
            "rotated": b"\x05line1\nline2\r\n\n\nline3" + SEP + b"old1\nold2\n" + SEP + b"legacy one\nlegacy two\n",
            "long-line": b"\x02" + b"x" * 5000 + SEP + SEP + b"\n\n\n",
        },
        "identity": {
            "types": j({"agent_uid": 5, "cafe_id": "x"}),
            "times": j({"agent_uid": "A", "expires_at": "0001-01-01T00:00:00Z", "enrolled_at": "2026-02-30T00:00:00Z"}),
        },
        "sealed": {"hex-odd": b"LYSJ1:abc", "upper": b"LYSJ1:ABCDEF"},
        "lysecret": {"empty-sealed": b"LYSEC1:", "plain-empty": b"LYPLAIN:"},
        "clcrypt": {"not-base64": b"***", "spaces": b"  QUJDREVGR0hJSktMTU5PUFFSU1RVVldY  \n"},
        "remote": {
            "full": SEP.join([
                j({"id": "123456789", "version": "1.2", "pid": 42, "conns": None, "reg_ok": True}),
                j({"version": "1.2", "sha256": "AB", "path": "C:\\x", "at": 1, "heartbeat": True}),
                b"LYPLAIN:  pw \n", b"123456\n", b"LYSEC1:00", b"\xef\xbb\xbf 12, 34 ,\r\n"]),
            "wrong-types": SEP.join([j({"id": 5}), j({"version": ["1"]}), b"", b"1" * 23, b"a\nb",
                                     b"  TCP    1.2.3.4:5    6.7.8.9:10    ESTABLISHED     4\r\nSUCCESS x"]),
            "half-written": SEP.join([b'{"id":"1","pid":4', b'{"version":', b"LYSEC1:zz", b"LYPLAIN:1", b"", b"NONE"]),
        },
    }


def http(method, target, headers=b"", body=b""):
    """A request in the form of the HTTP targets: method, target, header lines, body."""
    return SEP.join([method, target, headers, body])


MAC = "AA-BB-CC-DD-EE-FF"
SHA_FILE = "0" * 63 + "1"
SHA_FOLDER = "0" * 63 + "2"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def ticket(cafe=7, rev=3, expires=32503680000, key=bytes.fromhex("00112233445566778899aabbccddeeff")):
    """A seat-map ticket as the gateway of the fuzz target signs it."""
    payload = b64url(json.dumps({"c": cafe, "r": rev, "e": expires}, separators=(",", ":")).encode())
    return payload + b"." + b64url(hmac.new(key, payload, hashlib.sha256).digest())


def gateway():
    snap = {"mac": MAC, "hostname": "PC01", "ip": "127.0.0.2", "os": "Windows 10", "client_ver": "1.0", "playing": "game",
            "full": True, "quns": 3, "mode": "diskless", "mode_reason": "r", "payload": {"cpu": 1}, "tempdrv": [1],
            "viruri": None}
    evt = {"mac": MAC, "hostname": "PC01", "ip": "127.0.0.2", "events": [
        {"rule_id": 1, "rule": "n", "type": "proc", "detail": "x.exe", "quiet_min": 5, "data": {"pids": [1]}}, None]}
    rslt = {"mac": MAC, "hostname": "PC01", "ip": "127.0.0.2", "task_id": 4, "rev": 2, "status": "ok", "code": 0, "out": "done"}
    cmd = {"mac": MAC, "id": 9, "action": "wallpaper", "state": "done", "reason": "", "data": {"k": [1, 2]}}
    wall = {"mac": MAC, "id": 3, "rev": 1, "sha": "ab", "state": "applied", "reason": "x"}
    return {
        "cfg": http(b"GET", ("/api/cfg?mac=%s&ip=127.0.0.2&hn=PC01&ver=1.0" % MAC).encode()),
        "cfg-no-mac": http(b"GET", b"/api/cfg?ip=+1"),
        "cfg-bad-token": http(b"GET", b"/api/cfg?mac=x", b"X-LY-Token: wrong"),
        "superrules": http(b"GET", ("/api/superrules?mac=%s" % MAC).encode()),
        "snap": http(b"POST", b"/api/snap", b"Content-Type: application/json", j(snap)),
        "snap-no-mac": http(b"POST", b"/api/snap", b"", j({"hostname": "h", "payload": [1]})),
        "snap-get": http(b"GET", b"/api/snap"),
        "evt": http(b"POST", b"/api/evt", b"", j(evt)),
        "rslt": http(b"POST", b"/api/rslt", b"", j(rslt)),
        "rslt-two-values": http(b"POST", b"/api/rslt", b"", j(rslt) + b" {}"),
        "cmd-rslt": http(b"POST", b"/api/cmd/rslt", b"", j(cmd)),
        "wallpaper-rslt": http(b"POST", b"/api/wallpaper/rslt", b"", j(wall)),
        "cmd-wait": http(b"GET", ("/api/cmd/wait?mac=%s&wait=1" % MAC).encode()),
        "cmd-wait-other": http(b"GET", b"/api/cmd/wait?mac=11-22-33-44-55-66&wait=-5"),
        "file": http(b"GET", ("/api/file/" + SHA_FILE).encode()),
        "folder": http(b"GET", ("/api/file/" + SHA_FOLDER.upper()).encode()),
        "file-bad-sha": http(b"GET", b"/api/file/../../etc/passwd"),
        "zovurer": http(b"GET", b"/api/zovurer"),
        "viruri": http(b"GET", b"/api/viruri"),
        "unclean-path": http(b"GET", b"//api/./cfg/../cfg?mac=1"),
        "not-found": http(b"DELETE", b"/api/nowhere%2fx"),
        "bad-escape": http(b"GET", b"/api/cfg%zz?mac=%zz"),
        "raw-chunked": b"RAW\nPOST /api/evt HTTP/1.1\r\nHost: x\r\nX-LY-Token: fuzz-token\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"4\r\n{\"ma\r\n0\r\n\r\n",
        "raw-pipelined": b"RAW\nGET /api/superrules HTTP/1.1\r\nHost: x\r\nX-LY-Token: fuzz-token\r\n\r\n"
                         b"GET /api/cfg?mac=a HTTP/1.0\r\nX-LY-Token: fuzz-token\r\n\r\n",
        "raw-garbage": b"RAW\n\x00\x01 / HTTP/9.9\r\n\r\n",
        "seatmap-page": http(b"GET", b"/seatmap"),
        "seatmap-unlock": http(b"POST", b"/seatmap/unlock", b"Content-Type: application/json", j({"code": " 123456 "})),
        "seatmap-unlock-wrong": http(b"POST", b"/seatmap/unlock", b"", j({"code": "000000"}) + b"trailing"),
        "seatmap-unlock-get": http(b"GET", b"/seatmap/unlock"),
        "seatmap-data": http(b"GET", b"/seatmap/data", b"Cookie: a=b; ly_sm_ticket=" + ticket() + b"; c=\"d\""),
        "seatmap-data-expired": http(b"GET", b"/seatmap/data", b"Cookie: ly_sm_ticket=" + ticket(expires=1)),
        "seatmap-data-other-rev": http(b"GET", b"/seatmap/data", b"Cookie: ly_sm_ticket=" + ticket(rev=2) + b"\nCookie: ly_sm_ticket=\"x.y\""),
        "seatmap-data-no-ticket": http(b"GET", b"/seatmap/data"),
        "seatmap-asset-range": http(b"GET", ("/seatmap/asset/" + SHA_FILE).encode(),
                                    b"Cookie: ly_sm_ticket=" + ticket() + b"\nRange: bytes=0-3,5-,-2\nIf-Range: \"x\""),
        "seatmap-asset-conditional": http(b"HEAD", ("/seatmap/asset/" + SHA_FILE.upper()).encode(),
                                          b"Cookie: ly_sm_ticket=" + ticket() + b"\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"
                                          b"\nIf-None-Match: *"),
        "seatmap-asset-range-only": http(b"GET", ("/seatmap/asset/" + SHA_FILE).encode(),
                                         b"Cookie: ly_sm_ticket=" + ticket() + b"\nRange: bytes=2-4"),
        "seatmap-asset-folder": http(b"GET", ("/seatmap/asset/" + SHA_FOLDER).encode(), b"Cookie: ly_sm_ticket=" + ticket()),
        "seatmap-builtin": http(b"GET", b"/seatmap/builtin/smoke.png", b"Cookie: ly_sm_ticket=" + ticket()),
        "seatmap-builtin-bad": http(b"GET", b"/seatmap/builtin/../x", b"Cookie: ly_sm_ticket=" + ticket()),
    }


def ipc():
    info = j({"port": 4567, "token": "t" * 32})
    def req(info_text, method, path, headers=b"", body=b""):
        return info_text + SEP + http(method, path, headers, body)
    return {
        "state": req(info, b"POST", b"/state", b"", j({"locked": True, "via": "manual", "message": "锁屏"})),
        "verify": req(j({"port": 0, "token": ""}), b"POST", b"/verify", b"", j({"code": "123456"})),
        "code": req(j({"port": "x"}), b"POST", b"/code"),
        "command": req(b"not json", b"POST", b"/command?x=1"),
        "stats": req(j({"port": 70000, "token": "t"}), b"GET", b"/stats"),
        "bad-token": req(info, b"POST", b"/state", b"X-Token: wrong", b"{}"),
        "not-found": req(info, b"POST", b"/nowhere"),
        "raw": info + SEP + b"RAW\nPOST /verify HTTP/1.1\r\nX-Token: 0123456789abcdef0123456789abcdef\r\nContent-Length: 99999999\r\n\r\n{",
    }


def pe(ms=0x00030002, ls=0x00010005, resources=True, value_length=52, signature=0xFEEF04BD, pe32plus=True, sections=1):
    """A small PE image with one .rsrc section holding a VS_VERSIONINFO block (the tests build the same)."""
    b = bytearray(0x200)
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 0x3C, 0x40)
    b[0x40:0x44] = b"PE\0\0"
    coff = 0x44
    struct.pack_into("<HH", b, coff, 0x8664 if pe32plus else 0x14C, sections)
    opt_size = 240 if pe32plus else 224
    struct.pack_into("<H", b, coff + 16, opt_size)
    opt = 0x58
    struct.pack_into("<H", b, opt, 0x20B if pe32plus else 0x10B)
    count_at, dirs_at = (108, 112) if pe32plus else (92, 96)
    struct.pack_into("<I", b, opt + count_at, 16)
    rsrc = bytearray(16)
    if resources:
        rsrc = bytearray(0x58 + 92)
        struct.pack_into("<H", rsrc, 14, 1)
        struct.pack_into("<II", rsrc, 16, 16, 0x18 | 0x80000000)
        struct.pack_into("<H", rsrc, 0x18 + 14, 1)
        struct.pack_into("<II", rsrc, 0x18 + 16, 1, 0x30 | 0x80000000)
        struct.pack_into("<H", rsrc, 0x30 + 14, 1)
        struct.pack_into("<II", rsrc, 0x30 + 16, 0x409, 0x48)
        vi = 0x58
        struct.pack_into("<II", rsrc, 0x48, 0x1000 + vi, 92)
        struct.pack_into("<HHH", rsrc, vi, 92, value_length, 0)
        rsrc[vi + 6:vi + 6 + 32] = "VS_VERSION_INFO\0".encode("utf-16-le")
        struct.pack_into("<IIII", rsrc, vi + 40, signature, 0x00010000, ms, ls)
        struct.pack_into("<II", b, opt + dirs_at + 16, 0x1000, len(rsrc))
    sec = opt + opt_size
    b[sec:sec + 5] = b".rsrc"
    struct.pack_into("<IIII", b, sec + 8, len(rsrc), 0x1000, len(rsrc), 0x200)
    return bytes(b[:0x200]) + bytes(rsrc)


def peversion():
    return {"pe32plus": pe(), "pe32": pe(pe32plus=False, ms=0x00080005, ls=0x00000001), "no-resources": pe(resources=False),
            "short-block": pe(value_length=40), "bad-signature": pe(signature=0x12345678), "zero": pe(ms=0, ls=0),
            "many-sections": pe(sections=0xFFFF), "cut": pe()[:0x230], "mz-only": b"MZ" + b"\0" * 62}


def proc():
    header = b"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    rows = (b"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1 0 100 0 0 10 0\n"
            b"   1: 0100007F:C350 0900710B:01BB 01 00000000:00000000 02:000A7D9B 00000000  1000        0 23456 2 0 20 4 30 10 -1\n"
            b"   2: 0100007F:C351 0900710B:01BB 06 00000000:00000000 03:00001234 00000000     0        0 0 3 0\n")
    links = b"socket:[12345]\n/dev/null\nsocket:[23456]\nsocket:[99]\npipe:[5]\nsocket:[x]"
    return {
        "table": SEP.join([header + rows, links, b"vexoser\n", b"/usr/bin/vexoser"]),
        "header-only": SEP.join([header, b"", b"", b""]),
        "torn": SEP.join([header + rows[:60], b"socket:[1]", b"", b"relative/exe"]),
        "bad-state": SEP.join([header + b"   0: 0100007F:1F90 00000000:0000 FF 0 0 0 0 0 1\n", b"", b"\xff\xfe", b""]),
        "empty": b"",
    }


def sysinfo():
    return {
        "machine": SEP.join([
            b"12345.67 54321.00\n",
            b'PRETTY_NAME="Debian GNU/Linux 12"\nID=debian\nVERSION_ID="12"\nNAME=\'x\'\n',
            b"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i5-12400\nflags\t\t: fpu vmx\n",
            b"MemTotal:       16333900 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n",
            b"cpu  4705 356 584 3699 23 23 0 0 0 0\ncpu0 1393280 32966 572056 13343292 6130 0 17875 0 23933 0\n",
            b"Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n    lo: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
            b"  eth0: 18446744073709551615 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n",
            b"   8       0 sda 100 0 2000 0 50 0 4000 0 0 0 0\n   8       1 sda1 1 0 2 0 1 0 2 0 0 0 0\n"
            b" 259       0 nvme0n1 1 0 8 0 1 0 16 0 0 0 0\n   7       0 loop0 9 0 9 0 9 0 9\n   1 1 ../x 1 1 1 1 1 1 1\n",
            b"cpu  5705 356 684 3999 23 23 0 0 0 0\n",
        ]),
        "odd-values": SEP.join([b"-1 x", b"ID", b"model name:", b"MemTotal: 0 kB\nMemAvailable: 5 kB", b"cpu 1 2 3",
                                b"no colon here", b"1 2 3"]),
        "available-above-total": SEP.join([b"1", b"", b"", b"MemTotal: 10 kB\nMemAvailable: 20 kB\n", b"intr 1\ncpu 1 2 3 4 5",
                                           b"x: 1 2 3 4 5 6 7 8", b"", b"cpu 0 0 0 0 0"]),
    }


def wmi():
    edid = bytearray(128)
    edid[0:8] = b"\x00\xff\xff\xff\xff\xff\xff\x00"
    edid[72:77] = b"\x00\x00\x00\xfc\x00"
    edid[77:90] = b"DELL U2415\n  "
    mem = bytearray(0x28)
    mem[0] = 17
    mem[1] = 0x28
    struct.pack_into("<H", mem, 0x0C, 0x7FFF)
    struct.pack_into("<H", mem, 0x15, 3200)
    mem[0x17] = 1
    struct.pack_into("<I", mem, 0x1C, 16384)
    mem_text = bytes(mem) + b"Samsung\0M378\0\0"
    route = (b"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             b"lo\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n")
    def parts(wql, fixture, temp=b"45000\n", ed=bytes(edid), modes=b"1920x1080\n1280x720\n", raw=mem_text, rt=route,
              resolv=b"nameserver 127.0.0.53\nsearch lan\n", cpu=b"flags\t: fpu svm\n", date=b"03/15/2024\n",
              cls=b"0x030000\n", vendor=b"0x10de\n", size=b"1953525168\n", model=b"Samsung SSD 980\n"):
        return SEP.join([wql, fixture, temp, ed, modes, raw, rt, resolv, cpu, date, cls, vendor, size, model])
    return {
        "select-all": parts(b"SELECT * FROM Win32_VideoController", b""),
        "fixture-rows": parts(b"SELECT Name, PNPDeviceID FROM Win32_VideoController WHERE AdapterCompatibility = 'NVIDIA'",
                              j([{"Name": "NVIDIA GeForce RTX 3060", "PNPDeviceID": "PCI\\VEN_10DE&DEV_2503", "AdapterCompatibility": "NVIDIA",
                                  "CurrentHorizontalResolution": 2560, "CurrentVerticalResolution": 1440, "CurrentRefreshRate": 144}])),
        "fixture-error": parts(b"select * from win32_bios", j({"error": "RPC server unavailable", "delay_ms": 5})),
        "fixture-bad": parts(b"SELECT * FROM Win32_PhysicalMemory", j({"rows": [1]})),
        "where-and": parts(b"SELECT * FROM Win32_NetworkAdapter WHERE PhysicalAdapter = TRUE AND NetEnabled = true AND Index = 3", b"[]"),
        "where-bad": parts(b"SELECT * FROM MSAcpi_ThermalZoneTemperature WHERE = 'x'", b"", temp=b"-300000"),
        "monitor": parts(b"SELECT UserFriendlyName FROM WmiMonitorID", b"", ed=bytes(edid[:100])),
        "memory-kib": parts(b"SELECT * FROM Win32_PhysicalMemory", b"", raw=bytes(mem[:0x18]).replace(b"\xff\x7f", b"\x00\x80")),
        "thermal-huge": parts(b"SELECT * FROM MSAcpi_ThermalZoneTemperature", b"", temp=b"9223372036854775807"),
        "bad-query": parts(b"SELECT FROM", b"{}"),
        "disks": parts(b"SELECT Model, Size FROM Win32_DiskDrive WHERE Size = 1000204886016", b""),
        "processor": parts(b"SELECT VirtualizationFirmwareEnabled FROM Win32_Processor", b""),
        "board": parts(b"SELECT * FROM Win32_BaseBoard", b""),
        "product": parts(b"SELECT UUID FROM Win32_ComputerSystemProduct", j([{"UUID": "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"}])),
        "adapter-config": parts(b"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = TRUE", b""),
        "pnp": parts(b"SELECT * FROM Win32_PnPEntity WHERE PNPClass = 'Display'", b"", cls=b"0x038000\n", vendor=b"0x1002\n"),
    }


def pdh():
    return {
        "engines": SEP.join([
            "pid_1234_luid_0x00000000_0x0000D1A5_phys_0_eng_0_engtype_3D\t12.5\t0\npid_1_luid_0x0_0x1_phys_0_eng_1_engtype_Copy\t1\t0\n".encode(),
            b"grow\nluid_a_b\t3\t0\nengtype_\t4\tC0000BC6\n",
            "中文实例\t1e308\t0\n\t-1\t0\n".encode(),
            b"\xff\xd8\x00\xdc\x00\xd8a\t2\t0\n",
        ]),
        "empty": b"",
        "shrinks": SEP.join([b"a\t1\nb\t2\nc\t3\nd\t4", b"a\t1", b"", b"x" * 700 + b"\t5"]),
    }


def standins():
    registry = {"HKLM": {"SOFTWARE": {"Microsoft": {"Windows": {"CurrentVersion": {"Uninstall": {
        "App": {"DisplayName": "Some App", "DisplayVersion": "1.2", "InstallDate": "20240101", "EstimatedSize": 4294967296,
                "Multi": ["a", "b"], "Odd": None, "Sub": {}}}}}}}}, "hkcu": {"Software": {"a\\b": {"x": 1}}}, "HKCR": "text"}
    sessions = {"console": {"id": 1, "user": "root", "display": ":0", "xauthority": "/root/.Xauthority"},
                "sessions": [{"id": 1, "user": "root", "station": "Console", "client_ip": ""},
                             {"id": 2, "user": "nobody", "station": "RDP-Tcp#0", "state": "disconnected", "client_ip": "203.0.113.5"},
                             {"id": 3, "user": "nosuchuser", "state": "bogus", "client_ip": "::1", "client_query_fails": True},
                             {"id": -1}, 5]}
    drive_table = {"C": {"root": "/", "type": "fixed"}, "d:": {"root": "/tmp", "type": "removable", "total_bytes": 100, "free_bytes": 200},
                   "E:": "/nonexistent", "FF": "/x", "g": {"root": ""}, "h": 5}
    return {
        "all": SEP.join([j(registry), j(sessions), j(drive_table)]),
        "broken": SEP.join([b"{", b"[]", b"{\"C\": null}"]),
        "types": SEP.join([j({"HKLM": []}), j({"console": {"id": "1"}, "sessions": {"id": 1}}), j([])]),
    }


def rules():
    detect = {"rev": "r1", "interval": 30, "disk_interval": -5, "rules": [
        {"id": 1, "name": "cheat", "type": "proc", "targets": ["Cheat.EXE", ""], "quiet_min": 5},
        {"id": 2, "name": "file", "type": "file", "targets": ["C:\\a\\..\\b\\.\\c.txt", "d:/x//y/"]},
        {"id": 3, "name": "dir", "type": "dir", "targets": ["C:\\Games"]},
        {"id": 4, "name": "disk", "type": "disk", "targets": [], "excludes": [" c: ", "D", "dd", "1"], "min_free_gb": 10},
        {"id": 5, "type": "unknown"}]}
    remote = [{"id": 1, "name": "tool", "procs": ["Tool.exe", " TeamX.EXE "], "ports": [443], "mode": "any"},
              {"id": 2, "name": "rdp", "procs": ["__rdp__"]}, {"name": "", "procs": ["x"]}, {"id": "bad"}]
    diskless = {"rev": "d1", "interval": 600, "rules": [
        {"vendor": "Vendor A", "keywords": ["vendora", "VA Client"], "game_path": "D:\\Games"},
        {"vendor": "", "keywords": []}]}
    candidates = ("registry\tVendor A Client 2.3.1\tVendor A Client v2.3.1\t2.3.1.0\t2024-03-05\tC:\\VA\t\"C:\\VA\\client.exe\" /s\n"
                  "service\tvaservice\tvaservice\t\t\t\tC:\\Program Files\\VA\\svc.exe\n"
                  "process\tvaclient.exe\tvaclient.exe\t0.0.0.0\t20991301\t\tC:\\VA\\uninst.exe\n"
                  "registry\tx\tx\tv10.2\t2004-01-01")
    return {
        "detector": {"policy": j(detect), "rule": j(detect["rules"][0]), "bad-types": j({"rules": [{"id": "1"}], "interval": "x"})},
        "remotewatch": {"rules": j(remote), "not-a-list": j({"rules": remote}), "empty": b"[]"},
        "diskless": {"policy": j(diskless) + SEP + candidates.encode(), "no-policy": b"null" + SEP + candidates.encode(),
                     "versions": j({"rules": [{"vendor": "v", "keywords": ["1.2.3.4"]}]}) + SEP + b"registry\t1.2.3.4\t1.02.3\t01.2\t2024/1/1"},
        "lock": {"full": j({"enabled": True, "idle_minutes": 5, "lock_text": "请稍候", "unlock_password": "123456",
                            "company_name": "网吧", "support_phone": "110", "updated_at": 1767225600}),
                 "case": j({"ENABLED": False, "Idle_Minutes": -3}),
                 "bad-type": j({"enabled": "yes"}), "sealed-prefix": b"LYSJ1:00"},
    }


def httpstatic():
    return {
        "ranges": SEP.join([b"bytes=0-0,-1,5-,100-200", b"Sun, 06 Nov 1994 08:49:37 GMT", b"<!DOCTYPE HTML><html>"]),
        "rfc850": SEP.join([b"bytes=-0", b"Sunday, 06-Nov-94 08:49:37 GMT", b"\x89PNG\r\n\x1a\n"]),
        "asctime": SEP.join([b"bytes=5-1", b"Sun Nov  6 08:49:37 1994", b"\x00\x00\x00\x18ftypmp42"]),
        "bad": SEP.join([b"bytes=a-b", b"Mon, 32 Foo 2006 25:61:61 GMT", b"GIF89a"]),
        "overflow": SEP.join([b"bytes=18446744073709551615-18446744073709551616", b"Mon, 02 Jan 99999 15:04:05 GMT", b"%PDF-"]),
        "units": SEP.join([b"items=0-1", b"", "中文 text".encode()]),
    }


def clientpkg():
    section = {"version": "2.0.1", "url": "http://127.0.0.1/z.exe", "alt_url": "http://127.0.0.1/y.exe", "urls": [],
               "sha256": "AB" * 32, "size": 1024, "landing": "D:\\Games\\", "delay": 5, "token": "tok"}
    manifest = {"sha": "00" * 31 + "aa", "files": [{"p": "game.exe", "s": 2}, {"p": "sub\\data.bin", "s": 5}, {"p": " "}, 5]}
    return {
        "all": SEP.join([j(section), j(manifest), b"server=127.0.0.9\r\nport=8444\r\n"]),
        "wrong-sizes": SEP.join([j({"version": "v10", "sha256": "x"}), j({"files": [{"p": "game.exe", "s": 3}]}),
                                 b"[main]\r\nToken = secret\r\nserver=x\r\n"]),
        "escape": SEP.join([j({"version": 2}), j({"files": [{"p": "..\\..\\etc\\passwd"}, {"p": "C:x"}]}), b"SERVER=1\nport"]),
        "not-json": SEP.join([b"null", b"garbage", b""]),
        "huge-size": SEP.join([j({"version": "1", "size": 9.3e18}), j({"files": [{"p": "game.exe", "s": 18446744073709551615}]}), b"\r\n"]),
    }


def main():
    root = pathlib.Path(sys.argv[1])
    groups = {"zip": zip_seeds(), "dispatch": {k: j(v) for k, v in tasks().items()},
              "center": {k: j(v) for k, v in {**policies(), **tasks()}.items()}, "enroll": enroll(),
              "json": json_seeds(), "batch": batch()}
    groups.update(texts())
    groups.update(rules())
    groups.update({"gateway": gateway(), "ipc": ipc(), "peversion": peversion(), "proc": proc(), "sysinfo": sysinfo(),
                   "wmi": wmi(), "pdh": pdh(), "standins": standins()})
    groups.update({"httpstatic": httpstatic(), "clientpkg": clientpkg()})
    for target, seeds in groups.items():
        folder = root / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / ("seed-" + name)).write_bytes(data)
    print("seeds written under", root)


if __name__ == "__main__":
    main()
