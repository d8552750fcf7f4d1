#!/usr/bin/env python3
"""The demo's banner server: answers banner requests on UDP port 2009 of 127.0.0.1
with the banner image and link on the web server at 127.0.0.1:HTTP_PORT. Prints
"ready" once it listens. Usage: banner.py HTTP_PORT
"""
import socketserver
import sys


class BannerServer(socketserver.BaseRequestHandler):
    reply = b""

    def handle(self):
        data, sock = self.request
        if data == b"\x01\x01":
            sock.sendto(self.reply, self.client_address)


def main():
    port = int(sys.argv[1])
    BannerServer.reply = f"http://127.0.0.1:{port}/banner.png,http://127.0.0.1:{port}/".encode("latin-1")
    udp = socketserver.UDPServer(("127.0.0.1", 2009), BannerServer)
    print("ready", flush=True)
    udp.serve_forever()


if __name__ == "__main__":
    main()
