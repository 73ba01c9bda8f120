"""Runs the hardware server until Ctrl-C (see scripts/serve)."""
import argparse
import os
import time

import zodazive_zu


def main():
    parser = argparse.ArgumentParser(description="Run the hardware server.")
    parser.add_argument("--host", default="127.0.0.1", help="listening address (IPv6 in brackets)")
    parser.add_argument("--port", type=int, default=7878, help="listening port")
    parser.add_argument("--output", default="./acquisitions", help="acquisition directory")
    args = parser.parse_args()

    os.makedirs(args.output, exist_ok=True)
    server = zodazive_zu.Server((args.host, args.port), os.path.abspath(args.output))
    server.start()
    host, port = server.address
    base = f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"
    print(f"Debug panel:   {base}/", flush=True)
    print(f"Documentation: {base}/api", flush=True)
    print(f"Acquisitions:  {server.output_directory}", flush=True)
    print("Press Ctrl-C to stop.", flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
        print("Server stopped.", flush=True)


if __name__ == "__main__":
    main()
