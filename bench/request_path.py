"""Request-path speed of the server against yardsticks measured in the same
run, interleaved round by round (wrk -t4 -c64 unless said otherwise):

  info:     GET /connection/info, against nginx serving the same bytes as a
            static file (ratio of requests per second; target >= 0.15)
  read p50: GET /board/raw with one read command, one request in flight
            (wrk -t1 -c1), against a bare UDP ping-pong with the same fake
            board, one datagram in flight (ratio of p50 latencies; target <= 3)
  read x64: the same read with 64 requests in flight, against the ping-pong
            pair with 64 datagrams in flight (ratio of rates; target >= 0.25)

The ping-pong's board and client run on two different CPUs, as a board's
answer always comes from another device (see bench/udp_pingpong.cpp). The
round line also shows, for comparison only, the ping-pong's p50 with the
placement left to the scheduler (about 4 us whenever both ends share a CPU)
and nginx's own p50 with one request in flight, the floor of any HTTP round
trip here.

    cmake --build build --target bench_udp_pingpong zodazive_zu
    PYTHONPATH=build/python /usr/bin/python3 bench/request_path.py [--rounds 5] [--seconds 3]

Needs wrk and nginx (scripts/install-deps installs both). The server runs in a
child process of its own and logs to a file.
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchserver import SERVER, call, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_FORMAT = "/server/data-format?model=pelicv3&events=facefeed&answers=cafebabe"
READ_BODY = '{"packages":["ad010000"]}'

NGINX = """
worker_processes {workers};
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    keepalive_requests 100000000;
    server {{
        listen 127.0.0.1:{port};
        root {tmp}/www;
        location / {{ default_type application/json; }}
    }}
}}
"""


def wait_listening(port, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {port}")


UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0}


def wrk(url, threads, connections, seconds, script=None):
    """(requests per second, p50 seconds, non-2xx count) from one wrk run."""
    args = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", out)
    errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return rps, float(p50.group(1)) * UNITS[p50.group(2)], int(errors.group(1)) if errors else 0


def pingpong(binary, inflight, seconds, placement=()):
    out = subprocess.run([binary, "pingpong", str(inflight), str(seconds), *placement],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"p50_us ([\d.]+) rate ([\d.]+)", out)
    return float(m.group(2)), float(m.group(1)) * 1e-6


def log_problems(path, most=8):
    """The server log's WARN and ERROR lines, without their timestamps and with
    numbers as N, with how often each came (the most frequent first)."""
    counts = {}
    with open(path, errors="replace") as f:
        for line in f:
            if " WARN " in line or " ERROR " in line:
                key = re.sub(r"\d+", "N", line.split(" ", 1)[-1].strip())[:200]
                counts[key] = counts.get(key, 0) + 1
    return sorted(counts.items(), key=lambda kv: -kv[1])[:most]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = parser.parse_args()
    binary = os.path.join(args.build, "bench", "bench_udp_pingpong")
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing: run scripts/install-deps")

    tmp = tempfile.mkdtemp(prefix="zz-bench-request-")
    os.chmod(tmp, 0o755)  # nginx workers may run as another user
    os.makedirs(os.path.join(tmp, "www", "connection"))
    env = dict(os.environ, XDG_DATA_HOME=tmp)
    processes = []
    try:
        port = free_port()
        server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), tmp], env=env,
                                  stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  stdout=open(os.path.join(tmp, "server.log"), "w"))
        processes.append(server)
        assert server.stderr.readline().strip() == "READY"
        board = subprocess.Popen([binary, "board"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        processes.append(board)
        board_port = int(board.stdout.readline())
        receiver = free_port(socket.SOCK_DGRAM)
        assert call(port, "PUT", f"/connection/udp?board=127.0.0.1:{board_port}"
                                 f"&receiver=127.0.0.1:{receiver}") == (200, b"null")
        assert call(port, "PUT", DATA_FORMAT) == (200, b"null")
        status, info = call(port, "GET", "/connection/info")
        assert status == 200
        status, answer = call(port, "GET", "/board/raw", READ_BODY)
        assert status == 200 and json.loads(answer)["packages"][0].startswith("ad01"), answer

        with open(os.path.join(tmp, "www", "connection", "info"), "wb") as f:
            f.write(info)
        nginx_port = free_port()
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(NGINX.format(tmp=tmp, port=nginx_port, workers=os.cpu_count()))
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(tmp, "nginx.conf"), "-p", tmp],
                                 stderr=subprocess.DEVNULL)
        processes.append(nginx)
        wait_listening(nginx_port)
        static = call(nginx_port, "GET", "/connection/info")
        assert static == (200, info), static

        read_lua = os.path.join(tmp, "read.lua")
        with open(read_lua, "w") as f:
            f.write('wrk.method = "GET"\nwrk.body = \'%s\'\n'
                    'wrk.headers["Content-Type"] = "application/json"\n' % READ_BODY)

        s = args.seconds
        rows = {"info": [], "read p50": [], "read x64": [], "read p50 free": []}
        errors = {"nginx info": 0, "info": 0, "read p50": 0, "read x64": 0}
        for r in range(args.rounds):
            ng, _, e1 = wrk(f"http://127.0.0.1:{nginx_port}/connection/info", 4, 64, s)
            zz, _, e2 = wrk(f"http://127.0.0.1:{port}/connection/info", 4, 64, s)
            _, read_p50, e3 = wrk(f"http://127.0.0.1:{port}/board/raw", 1, 1, s, read_lua)
            # Context, not a target: the floor of any HTTP request with one in flight.
            _, ng_p50, _ = wrk(f"http://127.0.0.1:{nginx_port}/connection/info", 1, 1, s)
            _, pp_p50 = pingpong(binary, 1, s)
            _, free_p50 = pingpong(binary, 1, s, ("free",))
            read_rate, _, e4 = wrk(f"http://127.0.0.1:{port}/board/raw", 4, 64, s, read_lua)
            pp_rate, _ = pingpong(binary, 64, s)
            for name, e in zip(errors, (e1, e2, e3, e4)):
                errors[name] += e
            rows["info"].append(zz / ng)
            rows["read p50"].append(read_p50 / pp_p50)
            rows["read p50 free"].append(read_p50 / free_p50)
            rows["read x64"].append(read_rate / pp_rate)
            print(f"round {r + 1}: info {zz:9.0f}/s vs nginx {ng:9.0f}/s = {zz / ng:.3f} | "
                  f"read p50 {read_p50 * 1e6:7.1f} us vs ping-pong {pp_p50 * 1e6:6.1f} us = "
                  f"{read_p50 / pp_p50:.2f}x (left to the scheduler {free_p50 * 1e6:.1f} us, "
                  f"nginx static p50 {ng_p50 * 1e6:.1f} us) | read x64 {read_rate:8.0f}/s vs ping-pong "
                  f"{pp_rate:8.0f}/s = {read_rate / pp_rate:.3f}", flush=True)
        print(f"median of {args.rounds} rounds:")
        print(f"  info / nginx static:            {statistics.median(rows['info']):.3f} "
              "(target >= 0.15, aim 0.25)")
        print(f"  read p50 / ping-pong p50:       {statistics.median(rows['read p50']):.2f} "
              "(target <= 3)")
        print(f"  read p50 / ping-pong p50 left to the scheduler: "
              f"{statistics.median(rows['read p50 free']):.2f} (for comparison)")
        print(f"  read rate x64 / ping-pong x64:  {statistics.median(rows['read x64']):.3f} "
              "(target >= 0.25)")
        if any(errors.values()):
            print("  non-2xx answers: " + ", ".join(f"{n} {e}" for n, e in errors.items() if e))
            keep = tempfile.mkdtemp(prefix="zz-bench-request-log-")
            shutil.copy(os.path.join(tmp, "server.log"), keep)
            print(f"  the server's log is kept in {keep}; its warnings and errors:")
            for line, count in log_problems(os.path.join(keep, "server.log")):
                print(f"    {count:6d} x {line}")
    finally:
        for p in reversed(processes):
            if p.stdin:
                p.stdin.close()
            else:
                p.terminate()
        for p in processes:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
