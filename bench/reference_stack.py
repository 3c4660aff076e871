#!/usr/bin/env python3
"""Measures the reference Reticulum stack (markqvist/Reticulum, not part of this repository) on
loopback TCP, the same way bench/stack_bench and bench/e2e_bench measure ours: link
establishment time and the throughput of stream 0 with the reference's own Buffer API,
responder in a second process; then, as e2e_bench's Programs benchmarks do against
plovix-server, small exchanges on fresh links from client processes of their own: a process's
first against its later ones, one after the other, and 50 clients at once with the server's
CPU time per exchange.

    python3 bench/reference_stack.py run --rns /tmp/rnsref [--json OUT]

--rns is a folder holding the reference's RNS package (e.g. `git archive 1.4.2 RNS` of
markqvist/Reticulum). Both ends run with the interpreter running this script (use the system
python3 with Debian's python3-cryptography). Each instance has a config of its own with one
loopback TCP interface and no shared instance.

Stream protocol on stream 0 (lengths instead of end-of-stream, the reference's EOF handling
does not matter for the figures):
    "SINK <n>\\n" <n bytes>            -> "<n>\\n"
    "SOURCE <n> <random|text|nocomp>\\n" -> <n bytes>  ("nocomp": random, compression off)
    "GET /\\n"                         -> "Hello world!" (the stand-in for a small HTTP GET)

A client process ("get" role) prints the lines of plovix-bench-peer get: "first <connect s>
<request s>" for its first exchange (path request included), then after a line on its input
"get <connect s> <request s>" per exchange of its threads and "done <failed exchanges>".
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 60  # bound of every wait, seconds
HELLO = b"Hello world!"
PROCESSES = 5            # client processes of the small exchanges, one after the other
REQUESTS = 20            # exchanges per client thread
LOAD_CLIENTS = 50        # clients at once, ten threads per process
THREADS_PER_PROCESS = 10

def payload(n, kind):
    """Random bytes, or the JSON-like text lines of bench/peer.h's payload()."""
    if kind != "text":
        return os.urandom(n)
    lines, size, i = [], 0, 0
    while size < n:
        line = (f'{{"id": {i}, "user": "u{i * 7919 % 100003}", "path": "/items/{i * 104729 % 1000003:x}", '
                f'"status": {200 if i % 7 else 404}}}\n').encode()
        lines.append(line)
        size += len(line)
        i += 1
    return b"".join(lines)[:n]


def config(listen, port):
    if listen:
        iface = ("  [[Listener]]\n    type = TCPServerInterface\n    enabled = yes\n"
                 f"    listen_ip = 127.0.0.1\n    listen_port = {port}\n")
    else:
        iface = ("  [[Uplink]]\n    type = TCPClientInterface\n    enabled = yes\n"
                 f"    target_host = 127.0.0.1\n    target_port = {port}\n")
    return ("[reticulum]\n  enable_transport = False\n  share_instance = No\n"
            "  panic_on_interface_error = Yes\n\n[logging]\n  loglevel = 2\n\n[interfaces]\n" + iface)


def start_stack(rns_path, folder, listen, port):
    sys.path.insert(0, rns_path)
    import RNS
    with open(os.path.join(folder, "config"), "w") as f:
        f.write(config(listen, port))
    RNS.Reticulum(configdir=folder, loglevel=2)
    return RNS


class Inbox:
    """Bytes of stream 0 of a link: a first line, then counted bytes."""

    def __init__(self, RNS, channel, line_first):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.line_first = line_first
        self.head = b""
        self.line = None
        self.count = 0
        self.last_byte_at = None
        self.reader = RNS.Buffer.create_reader(0, channel, self.ready)

    def ready(self, ready_bytes):
        # The reference runs each callback on a thread of its own: read under the lock.
        with self.lock:
            data = self.reader.read(max(ready_bytes, 1)) or b""
            if not data:
                return
            if self.line_first and self.line is None:
                self.head += data
                at = self.head.find(b"\n")
                if at >= 0:
                    self.line = self.head[:at].decode()
                    self.count += len(self.head) - at - 1
                    self.head = b""
            else:
                self.count += len(data)
            self.last_byte_at = time.time()
            self.changed.notify_all()

    def wait(self, predicate, timeout=WAIT):
        with self.lock:
            return self.changed.wait_for(lambda: predicate(self), timeout)


def serve(args):
    RNS = start_stack(args.rns, args.dir, True, args.port)
    identity = RNS.Identity()
    destination = RNS.Destination(identity, RNS.Destination.IN, RNS.Destination.SINGLE,
                                  "plovixbench", "stream")

    def session(link, inbox):
        if not inbox.wait(lambda i: i.line is not None):
            return
        words = inbox.line.split()
        writer = RNS.Buffer.create_writer(0, link.get_channel())
        if words[0] == "GET":
            writer.write(HELLO)
            writer.flush()
            writer.close()
        elif words[0] == "SINK":
            n = int(words[1])
            if inbox.wait(lambda i: i.count >= n):
                writer.write(f"{inbox.count}\n".encode())
                writer.flush()
        elif words[0] == "SOURCE":
            n, kind = int(words[1]), words[2]
            data = payload(n, kind)
            saved = RNS.RawChannelWriter.COMPRESSION_TRIES
            if kind == "nocomp":
                RNS.RawChannelWriter.COMPRESSION_TRIES = 1  # the compression loop never runs
            try:
                writer.write(data)
                writer.flush()
            finally:
                RNS.RawChannelWriter.COMPRESSION_TRIES = saved

    def established(link):
        inbox = Inbox(RNS, link.get_channel(), True)
        threading.Thread(target=session, args=(link, inbox), daemon=True).start()

    destination.set_link_established_callback(established)
    destination.announce()
    print("ready " + RNS.hexrep(destination.hash, delimit=False), flush=True)
    # The parent reads no further: the log goes nowhere rather than fill the pipe.
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    sys.stdin.read()  # until the parent closes our input
    os._exit(0)


class Client:
    def __init__(self, RNS, destination_hash):
        self.RNS = RNS
        if not RNS.Transport.has_path(destination_hash):
            RNS.Transport.request_path(destination_hash)
            deadline = time.time() + 15
            while not RNS.Transport.has_path(destination_hash) and time.time() < deadline:
                time.sleep(0.001)
        identity = RNS.Identity.recall(destination_hash)
        if identity is None:
            raise RuntimeError("no path to the reference server")
        self.destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE,
                                           "plovixbench", "stream")

    def open(self, line_first):
        """A new link; returns (link, inbox, seconds from Link() to the established callback)."""
        done = threading.Event()
        box = {}

        def established(link):
            box["at"] = time.time()
            box["inbox"] = Inbox(self.RNS, link.get_channel(), line_first)
            done.set()

        start = time.time()
        link = self.RNS.Link(self.destination, established_callback=established)
        if not done.wait(WAIT):
            raise RuntimeError("link not established")
        return link, box["inbox"], box["at"] - start

    def small_get(self, since=None):
        """One "GET /" on a link of its own; returns (seconds to the established link, from
        `since` when given, seconds from the request to the answer's last byte)."""
        start = time.time() if since is None else since
        link, inbox, _ = self.open(False)
        connected = time.time()
        writer = self.RNS.Buffer.create_writer(0, link.get_channel())
        writer.write(b"GET /\n")
        writer.flush()
        ok = inbox.wait(lambda i: i.count >= len(HELLO))
        with inbox.lock:
            end = inbox.last_byte_at
        link.teardown()
        if not ok:
            raise RuntimeError("no answer to GET")
        return connected - start, end - connected

    def upload(self, n):
        link, inbox, _ = self.open(True)
        data = payload(n, "random")
        RNS = self.RNS
        writer = RNS.Buffer.create_writer(0, link.get_channel())
        start = time.time()
        deadline = start + WAIT
        writer.write(f"SINK {n}\n".encode())
        # In pieces, so that a writer slowed down (its flush spins until the channel takes
        # everything) still ends within the bound.
        sent = 0
        while sent < n and time.time() < deadline:
            writer.write(data[sent:sent + 65536])
            writer.flush()
            sent = min(n, sent + 65536)
        ok = sent == n and inbox.wait(lambda i: i.line is not None, max(0, deadline - time.time()))
        seconds = time.time() - start
        link.teardown()
        if ok and inbox.line != str(n):
            raise RuntimeError("sink answered " + str(inbox.line))
        # Without an answer in time the transfer stalled: what was written is an upper bound
        # of what arrived.
        return seconds, n if ok else sent

    def download(self, n, kind):
        link, inbox, _ = self.open(False)
        writer = self.RNS.Buffer.create_writer(0, link.get_channel())
        start = time.time()
        writer.write(f"SOURCE {n} {kind}\n".encode())
        writer.flush()
        ok = inbox.wait(lambda i: i.count >= n)
        with inbox.lock:
            got = inbox.count
            seconds = (inbox.last_byte_at if ok else time.time()) - start
        link.teardown()
        # A transfer that stalled reports what arrived within the bound.
        return seconds, got


def get(args):
    """A client process: see the top of this file."""
    RNS = start_stack(args.rns, args.dir, False, args.port)
    start = time.time()
    client = Client(RNS, bytes.fromhex(args.hash))
    print("first %.9f %.9f" % client.small_get(since=start), flush=True)
    if not sys.stdin.readline():
        os._exit(0)
    timings = [[] for _ in range(args.clients)]
    failed = [0]
    # On a machine too slow for the run, threads start no exchange after the bound: the figures
    # then count what was done within it.
    deadline = time.time() + WAIT

    def run_gets(own):
        for _ in range(args.requests):
            if time.time() > deadline:
                break
            try:
                own.append(client.small_get())
            except Exception:
                failed[0] += 1

    threads = [threading.Thread(target=run_gets, args=(own,)) for own in timings]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for own in timings:
        for timing in own:
            print("get %.9f %.9f" % timing)
    print(f"done {failed[0]}", flush=True)
    sys.stdin.read()
    os._exit(0)


class ClientProcess:
    """A client process of the "get" role against the server on `port`."""

    def __init__(self, args, port, destination_hash, clients):
        self.folder = tempfile.mkdtemp(prefix="plovix-ref-get-")
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "get", "--rns", args.rns, "--dir", self.folder,
             "--port", str(port), "--hash", destination_hash, "--clients", str(clients),
             "--requests", str(REQUESTS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.first = self.timing(self.line_starting("first "))
        self.gets = []

    def line_starting(self, prefix):
        # The client's log lines (reconnection notices and the like) are skipped.
        for line in self.process.stdout:
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        raise RuntimeError("client process ended without a line " + prefix.strip())

    @staticmethod
    def timing(text):
        connect, request = text.split()
        return float(connect), float(request)

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def collect(self):
        for line in self.process.stdout:
            if line.startswith("get "):
                self.gets.append(self.timing(line[4:]))
            elif line.startswith("done "):
                if line.strip() != "done 0":
                    raise RuntimeError("exchanges failed: " + line[5:].strip())
                return
        raise RuntimeError("client process ended before its run did")

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def cpu_seconds(pid):
    """User and system CPU time of process `pid` so far (Linux /proc)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def latency_ms(seconds):
    values = sorted(seconds)
    return {"n": len(values), "p50": percentile(values, 50) * 1e3, "p99": percentile(values, 99) * 1e3}


def measure_programs(args, port, destination_hash, server_pid):
    """Small exchanges from client processes: first of a process against later ones, then
    LOAD_CLIENTS at once."""
    first, later = [], []
    for _ in range(PROCESSES):
        client = ClientProcess(args, port, destination_hash, 1)
        try:
            client.go()
            client.collect()
        finally:
            client.stop()
        first.append(client.first)
        later.extend(client.gets)
    results = {"small_get": {
        "first_connect_ms": latency_ms([c for c, _ in first]),
        "first_request_ms": latency_ms([r for _, r in first]),
        "connect_ms": latency_ms([c for c, _ in later]),
        "request_ms": latency_ms([r for _, r in later]),
        "total_ms": latency_ms([c + r for c, r in later])}}

    clients = []
    try:
        for started in range(0, LOAD_CLIENTS, THREADS_PER_PROCESS):
            clients.append(ClientProcess(args, port, destination_hash,
                                         min(THREADS_PER_PROCESS, LOAD_CLIENTS - started)))
        cpu_before = cpu_seconds(server_pid)
        start = time.time()
        for client in clients:
            client.go()
        for client in clients:
            client.collect()
        seconds = time.time() - start
        cpu = cpu_seconds(server_pid) - cpu_before
    finally:
        for client in clients:
            client.stop()
    gets = [c + r for client in clients for c, r in client.gets]
    results["load"] = {"clients": LOAD_CLIENTS, "requests": len(gets), "seconds": seconds,
                       "requests_per_s": len(gets) / seconds, "total_ms": latency_ms(gets),
                       "server_cpu_ms_per_request": cpu * 1e3 / len(gets),
                       "server_cpus_busy": cpu / seconds}
    return results


def percentile(sorted_values, p):
    rank = max(1, min(len(sorted_values), int(-(-p * len(sorted_values) // 100))))
    return sorted_values[rank - 1]


def measure(args, port, destination_hash):
    folder = tempfile.mkdtemp(prefix="plovix-ref-client-")
    RNS = start_stack(args.rns, folder, False, port)
    client = Client(RNS, bytes.fromhex(destination_hash))
    results = {}
    samples = []
    for _ in range(args.links):
        link, _, seconds = client.open(True)
        samples.append(seconds)
        link.teardown()
        time.sleep(0.01)
    samples.sort()
    results["link_establishment_ms"] = {
        "n": len(samples), "p50": percentile(samples, 50) * 1e3, "p99": percentile(samples, 99) * 1e3,
        "mean": statistics.mean(samples) * 1e3, "min": samples[0] * 1e3, "max": samples[-1] * 1e3}
    # With its compression tries on, the reference moves random data at ~85 kB/s at best, and
    # this text too (its 16 KiB pieces compress to ~2 KB, more than one 423-byte message can
    # carry, so every try fails): a smaller size keeps the run bounded.
    transfers = [(direction, "nocomp", kib) for kib in args.kib for direction in ("upload", "download")]
    transfers += [("download", "text", args.small_kib), ("download", "random", args.small_kib)]
    for direction, kind, kib in transfers:
        n = kib * 1024
        if direction == "upload":
            # The client writes: compression off on this side.
            RNS.RawChannelWriter.COMPRESSION_TRIES = 1
            seconds, got = client.upload(n)
            RNS.RawChannelWriter.COMPRESSION_TRIES = 4
        else:
            seconds, got = client.download(n, kind)
        results[f"stream0_{direction}_{kind}_{kib}KiB"] = {
            "bytes": n, "received": got, "complete": got == n, "seconds": seconds,
            "MiB_per_s": got / seconds / (1 << 20)}
        time.sleep(0.1)
    return results


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(args):
    """A server process ("serve" role); returns (process, its port, its destination hash)."""
    port = free_port()
    server_dir = tempfile.mkdtemp(prefix="plovix-ref-server-")
    server = subprocess.Popen(
        [sys.executable, os.environ.get("REF_SERVE_SCRIPT", os.path.abspath(__file__)), "serve", "--rns", args.rns, "--dir", server_dir,
         "--port", str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline().strip()
    if not line.startswith("ready "):
        stop_server(server)
        raise RuntimeError("reference server did not start")
    return server, port, line.split()[1]


def stop_server(server):
    server.stdin.close()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()


def run(args):
    server, port, destination_hash = start_server(args)
    try:
        results = measure(args, port, destination_hash)
    finally:
        stop_server(server)
    # A server of its own: a writer of a stalled transfer would go on spinning in the first
    # one and take CPU time from the exchanges measured here.
    server, port, destination_hash = start_server(args)
    try:
        results.update(measure_programs(args, port, destination_hash, server.pid))
    finally:
        stop_server(server)
    import RNS
    results["reference_version"] = RNS.__version__ if hasattr(RNS, "__version__") else "?"
    results["python"] = sys.version.split()[0]
    import cryptography
    results["cryptography"] = cryptography.__version__
    print(f"reference stack {results['reference_version']} (python {results['python']}, "
          f"cryptography {results['cryptography']}), two processes, loopback TCP")
    le = results["link_establishment_ms"]
    print(f"  link establishment: p50 {le['p50']:.2f} ms  p99 {le['p99']:.2f} ms  "
          f"mean {le['mean']:.2f} ms  (n={le['n']})")
    for key, value in results.items():
        if key.startswith("stream0_"):
            state = "" if value["complete"] else (
                f"  STALLED: {value['received']} of {value['bytes']} bytes within {WAIT} s")
            print(f"  {key}: {value['bytes'] >> 10} KiB in {value['seconds']:.3f} s = "
                  f"{value['MiB_per_s']:.3f} MiB/s{state}")
    get_ = results["small_get"]
    print(f"  small GET, fresh link: connect p50 {get_['connect_ms']['p50']:.2f} ms, request p50 "
          f"{get_['request_ms']['p50']:.2f} ms; a process's first: connect p50 "
          f"{get_['first_connect_ms']['p50']:.2f} ms (n={get_['first_connect_ms']['n']})")
    load = results["load"]
    print(f"  {load['clients']} clients at once: {load['requests_per_s']:.0f} requests/s, p50 / p99 "
          f"{load['total_ms']['p50']:.2f} / {load['total_ms']['p99']:.2f} ms, server CPU "
          f"{load['server_cpu_ms_per_request']:.2f} ms per request ({load['requests']} requests)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    sys.stdout.flush()
    os._exit(0)  # the reference's threads do not end on their own


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("role", choices=["run", "serve", "get"])
    parser.add_argument("--rns", required=True, help="folder holding the reference's RNS package")
    parser.add_argument("--dir", help="serve, get: config folder")
    parser.add_argument("--port", type=int, help="serve, get: TCP port on 127.0.0.1")
    parser.add_argument("--hash", help="get: destination hash of the server")
    parser.add_argument("--clients", type=int, default=1, help="get: threads making exchanges at once")
    parser.add_argument("--requests", type=int, default=REQUESTS, help="get: exchanges per thread")
    parser.add_argument("--links", type=int, default=30, help="run: links to establish")
    parser.add_argument("--kib", type=int, nargs="+", default=[1024, 8192],
                        help="run: bytes per transfer with compression tries off, KiB")
    parser.add_argument("--small-kib", type=int, default=256,
                        help="run: bytes of the transfers with compression tries, KiB")
    parser.add_argument("--json", help="run: write the figures here")
    args = parser.parse_args()
    if args.role == "serve":
        serve(args)
    elif args.role == "get":
        get(args)
    else:
        run(args)


if __name__ == "__main__":
    main()
