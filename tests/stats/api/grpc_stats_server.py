#!/usr/bin/python3
"""A real gRPC server (grpcio) of the core's statistics service for the in-process client's tests.

Usage: grpc_stats_server.py PORTS_FILE
Writes "GRPC_PORT CONTROL_PORT RAW_PORT" to PORTS_FILE once all three listen on 127.0.0.1.
  GRPC_PORT     QueryStats through grpcio's generic handler, protobuf encoded by hand
                (the protobuf compiler is not needed); what it answers follows the mode.
  CONTROL_PORT  one command per line, one answer line each:
                "mode NAME"  counters | unimplemented | slow | huge | many
                "restart"    stops the gRPC server (its connections drop) and serves again on
                             the same port
                "calls"      how many calls the handler saw;  "request"  the last request in hex
                "raw NAME"   what RAW_PORT sends after reading the client's first bytes
  RAW_PORT      hand-made HTTP/2 for faults grpcio never makes (see RAW below).
"""
import socket
import struct
import sys
import threading
import time
from concurrent import futures

import grpc

METHOD = "/xray.app.stats.command.StatsService/QueryStats"


def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(number, wire, payload):
    key = varint(number << 3 | wire)
    if wire == 2:
        return key + varint(len(payload)) + payload
    return key + payload


def stat(name, value, unknown=False):
    body = field(1, 2, name.encode())
    if value:
        body += field(2, 0, varint(value))
    if unknown:
        # Fields a newer core might add: the client must step over them.
        body += field(3, 2, b"unit") + field(4, 5, b"\x01\x02\x03\x04") + field(5, 1, b"\0" * 8)
    return field(1, 2, body)


# Sums the client must read: outbound uplink 5000000000 + 20, downlink 7 + 9.
COUNTERS = (
    stat("inbound>>>socks-in>>>traffic>>>uplink", 111)
    + stat("outbound>>>proxy>>>traffic>>>uplink", 5000000000, unknown=True)
    + field(9, 0, varint(300))  # an unknown top-level field between entries
    + stat("outbound>>>proxy>>>traffic>>>downlink", 7)
    + stat("outbound>>>direct>>>traffic>>>uplink", 20)
    + stat("outbound>>>direct>>>traffic>>>downlink", 9)
    + stat("outbound>>>blocked>>>traffic>>>uplink", 0)
    + stat("user>>>a@b>>>traffic>>>uplink", 4444)
)

state = {"mode": "counters", "calls": 0, "request": b"", "raw": "bad-hpack"}
lock = threading.Lock()


def many():
    # About 2 MiB: far beyond the 64 KiB an HTTP/2 window holds before WINDOW_UPDATE.
    out = bytearray()
    for i in range(40000):
        out += stat("outbound>>>t%05d>>>traffic>>>uplink" % i, 1)
    return bytes(out)


MANY = many()


def query(request, context):
    with lock:
        state["calls"] += 1
        state["request"] = request
        mode = state["mode"]
    if mode == "unimplemented":
        context.abort(grpc.StatusCode.UNIMPLEMENTED, "unknown service xray.app.stats.command.StatsService")
    if mode == "slow":
        time.sleep(4.5)
    if mode == "huge":
        return field(15, 2, b"x" * (17 << 20))
    if mode == "many":
        return MANY
    return COUNTERS


class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method == METHOD:
            return grpc.unary_unary_rpc_method_handler(query)
        return None


def make_server(port):
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=8),
        handlers=[Handler()],
        options=[("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)],
    )
    bound = server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    return server, bound


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def grpc_message(payload):
    return b"\x00" + struct.pack(">I", len(payload)) + payload


OK_HEADERS = literal(b":status", b"200") + literal(b"content-type", b"application/grpc")
# RAW: the answers RAW_PORT sends; stream 1 is the client's first call on a new connection.
RAW = {
    "bad-hpack": frame(4, 0, 0, b"") + frame(1, 4, 1, b"\xff\xff\xff\xff\xff\xff"),
    "big-frame": frame(4, 0, 0, b"") + b"\xff\xff\xff\x00\x00\x00\x00\x00\x01",
    "bad-settings": frame(4, 0, 0, b"\x00\x01\x00"),
    "garbage": b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
    "close": b"",
    "goaway": frame(4, 0, 0, b"") + frame(7, 0, 0, struct.pack(">II", 0, 0)),
    "rst": frame(4, 0, 0, b"") + frame(3, 0, 1, struct.pack(">I", 2)),
    "bad-message": frame(4, 0, 0, b"")
    + frame(1, 4, 1, OK_HEADERS)
    + frame(0, 0, 1, grpc_message(b"\x0a\x05\x0a\x03ab"))  # a Stat cut off inside its name
    + frame(1, 5, 1, literal(b"grpc-status", b"0")),
    "no-trailers": frame(4, 0, 0, b"") + frame(1, 4, 1, OK_HEADERS) + frame(0, 1, 1, grpc_message(COUNTERS)),
    # Well-formed, but spread as a server may: PING first, padding, a header block in
    # CONTINUATION frames, the answer in two DATA frames.
    "continuation": frame(4, 0, 0, b"")
    + frame(6, 0, 0, b"12345678")
    + frame(1, 0, 1, OK_HEADERS[:5])
    + frame(9, 4, 1, OK_HEADERS[5:])
    + frame(0, 8, 1, b"\x03" + grpc_message(COUNTERS)[:10] + b"pad")
    + frame(0, 0, 1, grpc_message(COUNTERS)[10:])
    + frame(1, 5, 1, literal(b"grpc-status", b"0")),
}


def serve_raw(listener):
    while True:
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(5)
            try:
                conn.recv(65536)
                with lock:
                    answer = RAW[state["raw"]]
                if not answer:
                    continue
                conn.sendall(answer)
                # Held open for a while: a client that waits for more must give up on its own clock.
                time.sleep(0.5)
                try:
                    conn.recv(65536)
                except OSError:
                    pass
            except OSError:
                pass


def serve_control(listener, holder):
    while True:
        conn, _ = listener.accept()
        with conn, conn.makefile("rw") as f:
            for line in f:
                words = line.split()
                if not words:
                    continue
                answer = "ok"
                with lock:
                    if words[0] == "mode":
                        state["mode"] = words[1]
                    elif words[0] == "raw":
                        state["raw"] = words[1]
                    elif words[0] == "calls":
                        answer = str(state["calls"])
                    elif words[0] == "request":
                        answer = state["request"].hex() or "-"
                if words[0] == "restart":
                    port = holder["port"]
                    holder["server"].stop(None).wait()
                    for _ in range(100):
                        try:
                            holder["server"], bound = make_server(port)
                            if bound == port:
                                break
                        except RuntimeError:
                            pass
                        time.sleep(0.05)
                f.write(answer + "\n")
                f.flush()


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def main():
    server, port = make_server(0)
    holder = {"server": server, "port": port}
    control = listen()
    raw = listen()
    threading.Thread(target=serve_control, args=(control, holder), daemon=True).start()
    threading.Thread(target=serve_raw, args=(raw,), daemon=True).start()
    with open(sys.argv[1] + ".new", "w") as f:
        f.write("%d %d %d\n" % (port, control.getsockname()[1], raw.getsockname()[1]))
    import os

    os.replace(sys.argv[1] + ".new", sys.argv[1])
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
