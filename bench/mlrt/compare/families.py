#!/usr/bin/python3
"""Times the runtime's matrix-kernel families against each other on the
FastConformer-sized encoder (mlrt_compare writes it): one serving process
per family, called in turn so machine load hits all alike. Prints each
family's fastest and median call per precision and thread count. Never part
of CI.

    families.py --mlrt BUILD/bench/mlrt/mlrt_compare [--layers 24]
        [--precisions fp32,int8] [--threads 1,2] [--families portable,avx2,avx512] [--rounds 3]
"""

import argparse
import os
import random
import struct
import subprocess
import tempfile


class Server:
    def __init__(self, binary, family):
        self.proc = subprocess.Popen([binary, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.family = self.ask("kernels " + family)[0]

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().split()
        if not reply or reply[0] != "ok":
            raise RuntimeError(line + ": " + " ".join(reply))
        return reply[1:]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mlrt", required=True)
    parser.add_argument("--layers", type=int, default=24)
    parser.add_argument("--precisions", default="fp32,int8")
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("--families", default="portable,avx2,avx512")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    families = args.families.split(",")
    with tempfile.TemporaryDirectory() as work:
        x = os.path.join(work, "x.f32")
        rng = random.Random(7)
        with open(x, "wb") as f:
            f.write(struct.pack("<%df" % (188 * 1024), *[rng.uniform(-1, 1) for _ in range(188 * 1024)]))
        for precision in args.precisions.split(","):
            folder = os.path.join(work, precision)
            subprocess.run([args.mlrt, "write", folder, str(args.layers), precision], check=True,
                           stdout=subprocess.DEVNULL)
            model = os.path.join(folder, "encoder", "encoder.mlmodelc")
            for threads in args.threads.split(","):
                servers = [Server(args.mlrt, f) for f in families]
                for s in servers:
                    s.ask("load %s %s x:%s:1x188x1024" % (model, threads, x))
                best = {s.family: [] for s in servers}
                for _ in range(args.rounds):
                    for s in servers:
                        fastest, median = s.ask("time 1")
                        best[s.family].append(float(fastest))
                for s in servers:
                    times = sorted(best[s.family])
                    print("%-5s threads %-2s %-9s min %8.1f ms  median %8.1f ms" %
                          (precision, threads, s.family, times[0], times[len(times) // 2]), flush=True)
                    s.close()
            subprocess.run(["rm", "-rf", folder], check=True)


if __name__ == "__main__":
    main()
