# shellcheck shell=bash
# Sourced by the scripts that choose a port for a program that binds it later.

# Prints a TCP port outside the kernel's ephemeral range (ip_local_port_range), free on every
# address just now. No other process's outgoing connection can take such a port as its source
# port before the program binds it; another program that chose the same one can, so the bind's
# failure still calls for another try where the caller can make one.
free_port() {
  python3 - <<'PY'
import random, socket
try:
    low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
except (OSError, ValueError):
    low, high = 32768, 60999
ports = [p for p in range(1024, 65536) if p < low or p > high]
for port in random.sample(ports, min(len(ports), 1000)):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit("no free port outside the ephemeral range")
PY
}
