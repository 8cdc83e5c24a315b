#!/usr/bin/env python3
"""Keeps COUNT loopback TCP connections open, each closed after a random moment (up to
--max-life seconds) and replaced by a new one at once, until ended by a signal. The new
connections take their source ports from the kernel's ephemeral range, as the outgoing
connections of a busy host do. Prints one line a minute: connections made, failed attempts."""
import argparse
import asyncio
import random
import os
import signal


async def serve(reader, writer):
    try:
        while await reader.read(64):
            pass
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def one(ports, max_life, stats):
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", random.choice(ports))
            writer.write(b"x")
            await writer.drain()
            stats["made"] += 1
            await asyncio.sleep(random.uniform(0, max_life))
            writer.close()
            await writer.wait_closed()
        except (ConnectionError, OSError):
            stats["failed"] += 1
            await asyncio.sleep(0.1)


async def report(stats):
    while True:
        await asyncio.sleep(60)
        print(f"loopback churn: {stats['made']} connections made, {stats['failed']} failed", flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--max-life", type=float, default=2.0)
    parser.add_argument("--listeners", type=int, default=8)
    args = parser.parse_args()
    # The listeners take ports of the ephemeral range too (port 0), as a host's services may.
    servers = [await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096) for _ in range(args.listeners)]
    ports = [s.sockets[0].getsockname()[1] for s in servers]
    stats = {"made": 0, "failed": 0}
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    tasks = [asyncio.create_task(one(ports, args.max_life, stats)) for _ in range(args.count)]
    tasks.append(asyncio.create_task(report(stats)))
    await stop.wait()
    print(f"loopback churn: {stats['made']} connections made, {stats['failed']} failed", flush=True)
    # The connections end with the process; nothing is left to finish.
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
