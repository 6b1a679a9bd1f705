#!/usr/bin/python3
"""A TCP proxy on loopback that adds a round-trip time, and counts round trips.

    link_proxy.py LISTEN_PORT TARGET_PORT RTT_MS STATS_FILE

Every chunk read in either direction is queued with a release time of its
arrival plus RTT/2 and written, in order, by that direction's own writer
task: the delay never stretches with the peer's pacing, and bytes in flight
do not wait for each other. A round trip is counted each time, on one
connection, the server's bytes follow the client's (a change of direction
from client-to-server to server-to-client). STATS_FILE is rewritten about
every 100 ms with "connections N" and "roundtrips N". Writes "port N" on
standard output once it listens; runs until SIGTERM or SIGINT.
"""
import asyncio
import os
import signal
import sys
import time

listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
half = float(sys.argv[3]) / 2000.0
stats_file = sys.argv[4]
stats = {"connections": 0, "roundtrips": 0}


async def pump(reader, writer, to_server, conn):
    queue = asyncio.Queue()

    async def release():
        while True:
            item = await queue.get()
            if item is None:
                break
            due, data = item
            delay = due - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass

    task = asyncio.ensure_future(release())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if to_server:
                conn["last"] = "c"
            elif conn["last"] == "c":
                conn["last"] = "s"
                stats["roundtrips"] += 1
            queue.put_nowait((time.monotonic() + half, data))
    except OSError:
        pass
    queue.put_nowait(None)
    try:
        await task
    except OSError:
        pass


async def handle(creader, cwriter):
    stats["connections"] += 1
    try:
        sreader, swriter = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        cwriter.close()
        return
    conn = {"last": "s"}
    await asyncio.gather(pump(creader, swriter, True, conn), pump(sreader, cwriter, False, conn))
    cwriter.close()
    swriter.close()


async def report():
    while True:
        tmp = stats_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"connections {stats['connections']}\nroundtrips {stats['roundtrips']}\n")
        os.rename(tmp, stats_file)
        await asyncio.sleep(0.1)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", listen_port, backlog=256)
    print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    reporter = asyncio.ensure_future(report())
    await stop.wait()
    reporter.cancel()
    server.close()


asyncio.run(main())
