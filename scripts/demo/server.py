#!/usr/bin/env python3
"""The parts of the demo's update service that are not static files.

Writes the version server's answer (a serialized Versions message) into the
web server's tree as ROOT/vx3-client-2, then answers banner requests on UDP
port 2009 of 127.0.0.1 with the banner image and link on the web server at
127.0.0.1:HTTP_PORT. Prints "ready" once it listens.
Usage: server.py ROOT HTTP_PORT VERSION VERSION_TEXT
"""
import socketserver
import sys


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, wire_type, payload):
    return varint(number << 3 | wire_type) + payload


def length_delimited(number, data):
    return field(number, 2, varint(len(data)) + data)


def versions_answer(channels):
    body = field(1, 0, varint(1))  # licenseAgreementId
    for name, number, text in channels:
        channel = (length_delimited(1, name.encode()) + field(2, 0, varint(number))
                   + length_delimited(3, text.encode()))
        body += length_delimited(2, channel)
    return body


class BannerServer(socketserver.BaseRequestHandler):
    reply = b""

    def handle(self):
        data, sock = self.request
        if data == b"\x01\x01":
            sock.sendto(self.reply, self.client_address)


def main():
    root, port, version, version_text = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(f"{root}/vx3-client-2", "wb") as answer:
        answer.write(versions_answer([("stable", version, version_text), ("beta", version, version_text)]))
    BannerServer.reply = f"http://127.0.0.1:{port}/banner.png,http://127.0.0.1:{port}/".encode("latin-1")
    udp = socketserver.UDPServer(("127.0.0.1", 2009), BannerServer)
    print("ready", flush=True)
    udp.serve_forever()


if __name__ == "__main__":
    main()
