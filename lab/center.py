#!/usr/bin/env python3
"""Control-server simulator for the lab.

Speaks the client's API over HTTPS (login, switch, long-poll wait, cities, logout) with
sessions that carry versions, and configures the exit nodes' WireGuard peers through `wg`.
A plain-HTTP admin API on 127.0.0.1 lets tests change things under a running session:
move the endpoint, change the tunnel address, end the session, stall, answer garbage, and
hold waits past the logout of their session (as a server that does not notice the logout).
"""
import argparse
import ipaddress
import json
import secrets
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

lock = threading.Condition()
sessions = {}  # session_id -> dict
ended = set()  # session ids ended by the server
logged_out = set()  # session ids released by the client
faults = {"stall": 0.0, "garbage": 0, "garbage_status": 200, "hold_past_logout": 0}
held = [0]  # waits held right now for sessions already logged out
config = {}
exits = []  # dicts from the config plus "port" and "pub"
next_host = [2]


def wg(*args):
    subprocess.run(["wg", *args], check=True, capture_output=True)


def exit_by_id(exit_id):
    return next(e for e in exits if e["id"] == exit_id)


def alloc_tunnel_ip():
    n = next_host[0]
    next_host[0] += 1
    return str(ipaddress.ip_address("10.7.0.0") + n)


def peer_add(ex, pub, tunnel_ip):
    wg("set", ex["ifname"], "peer", pub, "allowed-ips", tunnel_ip + "/32")


def peer_remove(ex, pub):
    try:
        wg("set", ex["ifname"], "peer", pub, "remove")
    except subprocess.CalledProcessError:
        pass


def tunnel_config(s):
    ex = exit_by_id(s["exit"])
    return {
        "session_id": s["id"], "account": s["account"], "node_id": ex["id"],
        "node_name": ex["name"], "line_no": s["line_no"], "public_ip": ex["public_ip"],
        "endpoint": "%s:%d" % (ex["public_ip"], ex["port"]), "node_public_key": ex["pub"],
        "tunnel_ip": s["tunnel_ip"] + "/32", "port": ex["port"], "city": ex["city"],
        "city_name": ex["city_name"], "dns": config.get("dns", []), "version": s["version"],
    }


def bump(s):
    s["version"] += 1
    lock.notify_all()


def ok(data=None):
    body = {"code": 0, "msg": "ok"}
    if data is not None:
        body["data"] = data
    return 200, body


def refuse(msg, status=200):
    return status, {"code": 1, "msg": msg}


def pick_exit(city, avoid=None):
    candidates = [e for e in exits if not city or e["city"] == city]
    others = [e for e in candidates if e["id"] != avoid]
    pool = others or candidates
    return pool[0] if pool else None


def api_login(body):
    account, password = body.get("account", ""), body.get("password", "")
    pub, city = body.get("public_key", ""), body.get("city", "")
    if not any(a["account"] == account and a["password"] == password for a in config["accounts"]):
        return refuse("账号或密码错误", 401)
    if not pub:
        return refuse("缺少公钥")
    ex = pick_exit(city)
    if ex is None:
        return refuse("该城市暂无可用线路")
    with lock:
        s = {"id": "s-" + secrets.token_hex(8) + "+/x", "account": account, "pub": pub,
             "exit": ex["id"], "tunnel_ip": alloc_tunnel_ip(), "version": 1, "line_no": 1}
        peer_add(ex, pub, s["tunnel_ip"])
        sessions[s["id"]] = s
        return ok(tunnel_config(s))


def session_or_refusal(sid):
    if sid in ended:
        return None, refuse("会话已结束")
    s = sessions.get(sid)
    if s is None:
        return None, refuse("会话不存在")
    return s, None


def api_switch(body):
    with lock:
        s, err = session_or_refusal(body.get("session_id", ""))
        if err:
            return err
        ex = pick_exit(body.get("city", ""), avoid=s["exit"])
        if ex is None:
            return refuse("该城市暂无可用线路")
        peer_remove(exit_by_id(s["exit"]), s["pub"])
        s["exit"] = ex["id"]
        s["line_no"] += 1
        peer_add(ex, s["pub"], s["tunnel_ip"])
        bump(s)
        return ok(tunnel_config(s))


def api_wait(query):
    sid = query.get("session_id", [""])[0]
    try:
        version = int(query.get("version", ["0"])[0])
        timeout = min(int(query.get("timeout", ["25"])[0]), 60)
    except ValueError:
        return refuse("参数错误")
    deadline = time.monotonic() + timeout
    with lock:
        holding = False
        try:
            while True:
                s, err = session_or_refusal(sid)
                left = deadline - time.monotonic()
                if err and faults["hold_past_logout"] and sid in logged_out and left > 0:
                    # The session is gone, but this wait runs on to its own time-out.
                    if not holding:
                        holding = True
                        held[0] += 1
                    lock.wait(left)
                    continue
                if err:
                    return err
                if s["version"] > version:
                    return ok(tunnel_config(s))
                if left <= 0:
                    return ok(tunnel_config(s))
                lock.wait(left)
        finally:
            if holding:
                held[0] -= 1


def api_logout(body):
    with lock:
        s = sessions.pop(body.get("session_id", ""), None)
        if s is None:
            return refuse("会话不存在")
        logged_out.add(s["id"])
        peer_remove(exit_by_id(s["exit"]), s["pub"])
        lock.notify_all()
        return ok()


def admin(path, query):
    arg = lambda k, d="": query.get(k, [d])[0]
    with lock:
        targets = [sessions[arg("session_id")]] if arg("session_id") in sessions else list(sessions.values())
        if path == "/admin/sessions":
            return 200, [tunnel_config(s) | {"exit": s["exit"]} for s in sessions.values()]
        if path == "/admin/move_endpoint":
            moved = set()
            for s in targets:
                ex = exit_by_id(s["exit"])
                if ex["id"] not in moved:
                    ex["port"] = ex["port"] + 1 if ex["port"] == ex["base_port"] else ex["base_port"]
                    wg("set", ex["ifname"], "listen-port", str(ex["port"]))
                    moved.add(ex["id"])
            for s in sessions.values():
                if s["exit"] in moved:
                    bump(s)
            return 200, {"moved": sorted(moved)}
        if path == "/admin/change_tunnel_ip":
            for s in targets:
                ex = exit_by_id(s["exit"])
                s["tunnel_ip"] = alloc_tunnel_ip()
                # `wg set … allowed-ips` replaces the peer's list.
                wg("set", ex["ifname"], "peer", s["pub"], "allowed-ips", s["tunnel_ip"] + "/32")
                bump(s)
            return 200, {"sessions": [tunnel_config(s) for s in targets]}
        if path == "/admin/end_session":
            for s in targets:
                ended.add(s["id"])
                sessions.pop(s["id"], None)
                peer_remove(exit_by_id(s["exit"]), s["pub"])
            lock.notify_all()
            return 200, {"ended": len(targets)}
        if path == "/admin/stall":
            faults["stall"] = float(arg("seconds", "0"))
            return 200, faults
        if path == "/admin/garbage":
            faults["garbage"] = int(arg("count", "1"))
            faults["garbage_status"] = int(arg("status", "200"))
            return 200, faults
        if path == "/admin/hold_past_logout":
            faults["hold_past_logout"] = int(arg("on", "1"))
            return 200, faults
        if path == "/admin/held":
            return 200, {"held": held[0]}
        if path == "/admin/reset":
            faults.update(stall=0.0, garbage=0, garbage_status=200, hold_past_logout=0)
            return 200, faults
    return 404, {"error": "no such admin call"}


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("center: %s\n" % (fmt % args))

    def reply(self, status, obj, raw=None):
        data = raw if raw is not None else json.dumps(obj, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if raw is None else "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def faulted(self):
        with lock:
            stall = faults["stall"]
            garbage = faults["garbage"] > 0
            if garbage:
                faults["garbage"] -= 1
            status = faults["garbage_status"]
        if stall:
            time.sleep(stall)
        if garbage:
            self.reply(status, None, raw=b"<html>lab garbage</html>")
            return True
        return False

    def do_GET(self):
        url = urlparse(self.path)
        if self.faulted():
            return
        if url.path == "/api/client/wait":
            self.reply(*api_wait(parse_qs(url.query)))
        elif url.path == "/api/client/cities":
            self.reply(*ok({"provinces": config.get("provinces", [])}))
        else:
            self.reply(404, {"code": 404, "msg": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        if self.faulted():
            return
        try:
            body = json.loads(raw or b"{}")
            if not isinstance(body, dict) or not all(isinstance(v, str) for v in body.values()):
                raise ValueError
        except ValueError:
            self.reply(400, {"code": 400, "msg": "请求格式错误"})
            return
        handlers = {"/api/client/login": api_login, "/api/client/switch": api_switch,
                    "/api/client/logout": api_logout}
        handler = handlers.get(urlparse(self.path).path)
        if handler is None:
            self.reply(404, {"code": 404, "msg": "not found"})
        else:
            self.reply(*handler(body))


class AdminHandler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def handle_admin(self):
        url = urlparse(self.path)
        try:
            status, obj = admin(url.path, parse_qs(url.query))
        except Exception as e:  # a failed admin call answers, never kills the simulator
            status, obj = 500, {"error": repr(e)}
        data = json.dumps(obj, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = handle_admin
    do_POST = handle_admin


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--state", required=True)
    p.add_argument("--config", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--listen", default="0.0.0.0")
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--admin-port", type=int, default=8080)
    p.add_argument("--wg-port", type=int, default=51820)
    a = p.parse_args()
    config.update(json.load(open(a.config, encoding="utf-8")))
    for e in config["exits"]:
        e = dict(e, port=a.wg_port, base_port=a.wg_port)
        e["pub"] = open("%s/%s.pub" % (a.state, e["id"])).read().strip()
        exits.append(e)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    # TLS 1.2 at most: Wine's Schannel now and then fails a TLS 1.3 handshake with this server
    # ("secure channel error"), which no Windows does; the clients offer both.
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    api = ThreadingHTTPServer((a.listen, a.port), ApiHandler)
    api.daemon_threads = True
    api.socket = ctx.wrap_socket(api.socket, server_side=True)
    adm = ThreadingHTTPServer(("127.0.0.1", a.admin_port), AdminHandler)
    adm.daemon_threads = True
    threading.Thread(target=adm.serve_forever, daemon=True).start()
    api.serve_forever()


if __name__ == "__main__":
    main()
