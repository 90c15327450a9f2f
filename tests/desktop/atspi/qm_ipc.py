"""One request to the Quillmarsh service over its Unix socket: a 4-byte
big-endian length, then the JSON envelope; one answer, then the service closes."""
import json
import socket
import struct
import uuid


def request(socket_path, method, payload=None, timeout=30.0):
    body = json.dumps({"method": method, "payload": payload or {},
                       "request_id": str(uuid.uuid4())}).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(socket_path)
        sock.sendall(struct.pack(">I", len(body)) + body)
        header = _read(sock, 4)
        answer = json.loads(_read(sock, struct.unpack(">I", header)[0]))
    if answer.get("error"):
        raise RuntimeError("%s: %s (%s)" % (method, answer["error"], answer.get("reason")))
    return answer.get("result")


def _read(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the service closed the connection mid-frame")
        data += chunk
    return data
