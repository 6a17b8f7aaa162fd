"""Plays the IS over TLS with Python's ssl module, for the agent's TLS tests.

    tls_peer.py order PORT CA CERT KEY HEX [SECONDS HEX2]
                                                connect to the agent's order port on 127.0.0.1,
                                                send the bytes HEX, print "ack=<hex>" or "error=<why>";
                                                then wait SECONDS and do the same with HEX2
    tls_peer.py drop PORT CA STEP               connect and give up at handshake step STEP:
                                                0 at once, 1 half a client hello, 2 after the
                                                server's answer, 3 with the handshake done
    tls_peer.py is PORT CA CERT KEY SECONDS     listen on 127.0.0.1:PORT for the agent's results
                                                (CA given: a client certificate is required);
                                                print "listening", then per connection
                                                "connected <version> <client subject CN>" or
                                                "error=<why>", per result "result=<MSH-10>",
                                                answered AA. Ends after SECONDS.
    tls_peer.py is-drop PORT CERT KEY STEP      listen as the IS, print "listening", take one
                                                connection and give up at handshake step STEP:
                                                0 at once, 1 after the client hello, 2 with half
                                                the server's answer sent, 3 with all of it sent
CERT/KEY/CA may be "-" for none.
"""

import select
import socket
import ssl
import sys
import time


def flush(text):
    print(text, flush=True)


def client_context(ca, cert, key):
    ctx = ssl.create_default_context(cafile=ca)
    if cert != "-":
        ctx.load_cert_chain(cert, key)
    return ctx


def order(port, ca, cert, key, payloads, pause):
    ctx = client_context(ca, cert, key)
    raw = socket.create_connection(("127.0.0.1", port), timeout=15)
    try:
        conn = ctx.wrap_socket(raw, server_hostname="localhost")
        for i, payload in enumerate(payloads):
            if i > 0:
                time.sleep(pause)
            conn.sendall(payload)
            got = b""
            while not got.endswith(b"\x1c\r"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
            flush("ack=" + got.hex())
    except (ssl.SSLError, OSError) as e:
        flush("error=" + str(e))


def drop(port, ca, step):
    raw = socket.create_connection(("127.0.0.1", port), timeout=15)
    if step == 0:
        raw.close()
        flush("dropped")
        return
    ctx = client_context(ca, "-", "-")
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    while True:
        try:
            tls.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        data = outgoing.read()
        if step == 1:
            raw.sendall(data[: len(data) // 2])
            break
        raw.sendall(data)
        if done:
            break
        chunk = raw.recv(65536)
        if not chunk:
            break
        incoming.write(chunk)
        if step == 2:
            break
    raw.close()
    flush("dropped")


def serve(port, ca, cert, key, seconds):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if ca != "-":
        ctx.load_verify_locations(ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    flush("listening")
    end = time.time() + seconds
    conns = []
    buffers = {}
    while time.time() < end:
        ready, _, _ = select.select([listener] + conns, [], [], 0.1)
        for s in ready:
            if s is listener:
                raw, _ = listener.accept()
                raw.settimeout(12)
                try:
                    conn = ctx.wrap_socket(raw, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    flush("error=" + str(e))
                    raw.close()
                    continue
                peer = conn.getpeercert() or {}
                cn = ""
                for rdn in peer.get("subject", ()):
                    for k, v in rdn:
                        if k == "commonName":
                            cn = v
                flush("connected " + conn.version() + " " + (cn or "-"))
                conns.append(conn)
                buffers[conn] = b""
                continue
            try:
                chunk = s.recv(65536)
            except (ssl.SSLError, OSError):
                chunk = b""
            if not chunk:
                conns.remove(s)
                s.close()
                continue
            buffers[s] += chunk
            while b"\x1c\r" in buffers[s]:
                message, buffers[s] = buffers[s].split(b"\x1c\r", 1)
                msh = message.lstrip(b"\x0b").split(b"\r")[0].decode("latin-1").split("|")
                control = msh[9] if len(msh) > 9 else ""
                flush("result=" + control)
                ack = "\x0bMSH|^~\\&|||||||ACK|%s|P|2.1\rMSA|AA|%s\r\x1c\r" % (control, control)
                s.sendall(ack.encode("latin-1"))


def is_drop(port, cert, key, step):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    flush("listening")
    raw, _ = listener.accept()
    raw.settimeout(12)
    if step > 0:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
        hello = raw.recv(65536)
        if step >= 2:
            incoming.write(hello)
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            answer = outgoing.read()
            raw.sendall(answer if step == 3 else answer[: len(answer) // 2])
            if step == 3:
                time.sleep(0.2)
    raw.close()
    flush("dropped")


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "order":
        payloads = [bytes.fromhex(sys.argv[6])] + ([bytes.fromhex(sys.argv[8])] if len(sys.argv) > 8 else [])
        order(port, sys.argv[3], sys.argv[4], sys.argv[5], payloads, float(sys.argv[7]) if len(sys.argv) > 8 else 0)
    elif mode == "drop":
        drop(port, sys.argv[3], int(sys.argv[4]))
    elif mode == "is-drop":
        is_drop(port, sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif mode == "is":
        serve(port, sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
