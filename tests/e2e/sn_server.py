"""A provisioning web service for the tests: answers every request on TCP
port 80 with the body given on the command line and records each request's
raw bytes (requests.log: one request after another)."""
import socket
import sys


def main():
    body = sys.argv[1].encode()
    log = sys.argv[2]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", 80))
    srv.listen(4)
    open(log + ".ready", "w").close()
    while True:
        c, _ = srv.accept()
        c.settimeout(10)
        req = b""
        try:
            while b"\r\n\r\n" not in req:
                chunk = c.recv(4096)
                if not chunk:
                    break
                req += chunk
            with open(log, "ab") as f:
                f.write(req)
            # Sent in two pieces so that the client must join them.
            head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
            c.sendall(head + body[:len(body) // 2])
            c.sendall(body[len(body) // 2:])
        except OSError:
            pass
        c.close()


if __name__ == "__main__":
    main()
