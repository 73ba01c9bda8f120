"""Runs the hardware server until it is told to stop (see scripts/serve).

It stops the same clean way on Ctrl-C (SIGINT), on SIGTERM (also when it was started
with SIGINT ignored, as `scripts/serve &` in a script does) and when a client sends
PUT /server/shutdown: the workers stop, the recording's chunk is finalised, and the
process exits with status 0.
"""
import argparse
import os
import signal
import socket
import sys
import threading


def refuse(text):
    """A bad argument: one line on stderr and exit status 2, before anything starts."""
    print(f"scripts/serve: {text}", file=sys.stderr, flush=True)
    return 2


def bind_failure(host, port):
    """Why the server cannot listen on host:port, in its own log's words, or None.

    The server binds as this does (address reuse on); when it cannot, Server.start
    only says that it is unresponsive, and the cause is in a log line."""
    family = socket.AF_INET6 if host.startswith("[") else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        try:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind((host.strip("[]"), port))
            probe.listen()
        except OSError as e:
            return f"Failed to bind {host}:{port}: {e.strerror}"
    return None


def main():
    parser = argparse.ArgumentParser(description="Run the hardware server.",
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="listening address (IPv6 in brackets)")
    parser.add_argument("--port", type=int, default=7878, help="listening port")
    parser.add_argument("--output", default="./acquisitions", help="acquisition directory")
    args = parser.parse_args()

    import zodazive_zu  # after the arguments: --help needs no build

    # Port 0 (any free port) is not one the server can be started on.
    if not 1 <= args.port <= 65535:
        return refuse(f"--port {args.port}: a port is a number from 1 to 65535")
    output = os.path.abspath(args.output)
    try:
        server = zodazive_zu.Server((args.host, args.port), output)
    except ValueError:
        return refuse(f"--host {args.host}: give an IP address, IPv4 as 127.0.0.1 or IPv6 in "
                      f"brackets as [::1]; host names are not resolved")
    if os.path.exists(output) and not os.path.isdir(output):
        return refuse(f"--output {args.output}: not a directory")
    try:
        os.makedirs(output, exist_ok=True)
    except OSError as e:
        return refuse(f"--output {args.output}: cannot create the directory: {e.strerror}")
    if not os.access(output, os.W_OK | os.X_OK):
        return refuse(f"--output {args.output}: the directory is not writable")

    # Installed before the server starts, so that the server's own interrupt
    # handling chains to them.
    stop = threading.Event()

    def on_signal(signum, _frame):
        print(f"Received {signal.Signals(signum).name}; stopping.", flush=True)
        stop.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    def not_started(cause):
        print(f"The server did not start: {cause}", file=sys.stderr, flush=True)
        return 1

    if cause := bind_failure(args.host, args.port):
        return not_started(cause)
    try:
        server.start()
    except OSError as e:
        return not_started(bind_failure(args.host, args.port) or e)
    host, port = server.address
    base = f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"
    print(f"Debug panel:   {base}/", flush=True)
    print(f"Documentation: {base}/api", flush=True)
    print(f"Acquisitions:  {server.output_directory}", flush=True)
    print("Press Ctrl-C to stop.", flush=True)
    try:
        while not stop.wait(0.2):
            if zodazive_zu._workers_ended(server):
                print("The server was shut down.", flush=True)
                break
    finally:
        server.stop()
        print("Server stopped.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
