#!/usr/bin/python3
"""Writes the plain seeds of the fuzz targets: fuzz/seeds.py <corpus folder>.

One small input per branch of each format. The seeds that need the project's own sealing come from
the program fuzz_seeds (fuzz/seeds.cpp)."""

import io
import json
import pathlib
import struct
import sys
import zipfile

SEP = b"\n--\n"


def j(value):
    return json.dumps(value, ensure_ascii=False).encode()


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def zip_seeds():
    plain = zip_bytes([("setup.exe", b"MZ" + b"\0" * 64), ("conf/app.ini", b"[a]\r\nb=1\r\n"), ("empty/", b"")])
    stored = zip_bytes([("a.txt", b"hello"), ("b\\c.txt", b"x" * 300)], zipfile.ZIP_STORED)
    # A declared size smaller than the data: the reader refuses the entry.
    lying = bytearray(stored)
    at = lying.find(b"PK\x01\x02")
    struct.pack_into("<I", lying, at + 24, 2)
    cut = stored[: len(stored) // 2]
    return {"deflate": plain, "stored": stored, "size-lies": bytes(lying), "cut": cut, "empty": b"PK\x05\x06" + b"\0" * 18}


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


def main():
    root = pathlib.Path(sys.argv[1])
    groups = {"zip": zip_seeds(), "dispatch": {k: j(v) for k, v in tasks().items()},
              "center": {k: j(v) for k, v in {**policies(), **tasks()}.items()}, "enroll": enroll(),
              "json": json_seeds(), "batch": batch()}
    groups.update(texts())
    for target, seeds in groups.items():
        folder = root / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / ("seed-" + name)).write_bytes(data)
    print("seeds written under", root)


if __name__ == "__main__":
    main()
