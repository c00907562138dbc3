"""The soak's WebSocket load: until the given number of seconds has passed,
opens a connection to the echo, sends 20 texts, checks each answer and closes
it.  Prints "<rounds> rounds, <failures> failed"."""
import asyncio
import sys
import time

import websockets


async def main(url, seconds):
    rounds = failures = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            async with websockets.connect(url, open_timeout=10) as ws:
                for i in range(20):
                    text = "soak %d %d" % (rounds, i)
                    await ws.send(text)
                    if await asyncio.wait_for(ws.recv(), 10) != text:
                        raise RuntimeError("wrong echo")
        except Exception:  # any failure counts; the loop goes on
            failures += 1
            await asyncio.sleep(0.1)
        rounds += 1
    print("%d rounds, %d failed" % (rounds, failures))


asyncio.run(main(sys.argv[1], float(sys.argv[2])))
