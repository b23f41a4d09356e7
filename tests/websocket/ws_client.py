"""An independent WebSocket client for the tunnel tests: echoes one text and one binary
message through the given URL and prints OK when both come back unchanged."""
import asyncio
import ssl
import sys

import websockets


async def main(uri, cafile, server_name):
    options = {"open_timeout": 5, "close_timeout": 5, "compression": None}
    if uri.startswith("wss:"):
        context = ssl.create_default_context(cafile=cafile)
        context.set_alpn_protocols(["http/1.1"])
        options.update(ssl=context, server_hostname=server_name)
    binary = bytes(range(256)) * 64
    async with websockets.connect(uri, **options) as ws:
        await ws.send("text through the tunnel")
        text = await asyncio.wait_for(ws.recv(), 5)
        await ws.send(binary)
        data = await asyncio.wait_for(ws.recv(), 5)
    ok = text == "text through the tunnel" and data == binary
    print("OK" if ok else "MISMATCH")


asyncio.run(main(*sys.argv[1:4]))
