#!/usr/bin/python3
"""Our engine and a peer side by side, in one sitting, on the same audio length and thread count.

Peer: the project's PyTorch reference of the same architecture (asr/tests/reference) at the full
v3 size with random weights, its encoder (subsampling + 24 Conformer layers) only, in fp32 and with
bf16 weights and activations (PyTorch's CPU kernels, oneDNN where it uses it). Ours: the whole
offline pass of parakeet-bench (features, encoder, decoder) in fp32, bf16 and int8. Runs alternate
A B C ... per round; the medians and the ratios are printed at the end.

  /usr/bin/python3 bench/parakeet-peers.py --bench build/bench/parakeet-bench \\
      --model build/bench/parakeet-random-0.6b.parakeet [--seconds 10] [--threads 2] [--rounds 3]

Needs Debian's python3-torch (the pyenv python on PATH cannot import torch). The ONNX Runtime peer
is not part of this script yet.
"""

import argparse
import importlib.util
import math
import os
import re
import statistics
import subprocess
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "asr", "tests", "reference", "make_reference.py")

V3 = dict(name="v3", seed=5, C=256, d=1024, layers=24, heads=8, ff=4096, kernel=9, H=640, J=640,
          vocab=8192, durations=[0, 1, 2, 3, 4], max_symbols=10, use_bias=False, xscaling=False,
          joint_dropout=True)


def load_reference():
    spec = importlib.util.spec_from_file_location("make_reference", REFERENCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def torch_encoder(ref, sd, feats, frames, dtype):
    """Seconds for one encoder pass over `feats` ([mels, frames]) with weights in `dtype`."""
    with torch.no_grad():
        start = time.perf_counter()
        x, length = ref.subsample(sd, feats.to(dtype), frames, V3["C"])
        pos = ref.rel_pos_emb(x.shape[0], V3["d"]).to(dtype)
        for l in range(V3["layers"]):
            x, _ = ref.layer(sd, l, x, pos, length, V3)
        return time.perf_counter() - start


def ours(bench, model, seconds, threads, precision):
    """Seconds of our whole offline pass (the bench's median of one run after a warm-up)."""
    out = subprocess.run([bench, "--model", model, "--offline-only", "--threads", str(threads),
                          "--seconds", str(seconds), "--repeat", "1", "--precision", precision],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"total ([0-9.]+) s", out)
    if not m:
        sys.exit("unexpected parakeet-bench output:\n" + out)
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    ref = load_reference()
    ref.torch.set_num_threads(args.threads)
    print(f"building the full-size reference (random weights), torch {torch.__version__}, "
          f"{args.threads} threads ...", flush=True)
    sd, _ = ref.make_state_dict(V3, torch.Generator().manual_seed(V3["seed"]))
    sd_bf16 = {k: (v.to(torch.bfloat16) if v.is_floating_point() else v) for k, v in sd.items()}
    frames = int(args.seconds * 100)
    feats = torch.randn(ref.MELS, frames, generator=torch.Generator().manual_seed(1))

    runs = {
        "torch fp32 (encoder)": lambda: torch_encoder(ref, sd, feats, frames, torch.float32),
        "torch bf16 (encoder)": lambda: torch_encoder(ref, sd_bf16, feats, frames, torch.bfloat16),
        "ours fp32 (whole pass)": lambda: ours(args.bench, args.model, args.seconds, args.threads,
                                               "fp32"),
        "ours bf16 (whole pass)": lambda: ours(args.bench, args.model, args.seconds, args.threads,
                                               "bf16"),
        "ours int8 (whole pass)": lambda: ours(args.bench, args.model, args.seconds, args.threads,
                                               "int8"),
    }
    for fn in list(runs.values())[:2]:
        fn()  # warm-up: first-touch of the weights, oneDNN's kernel generation
    times = {name: [] for name in runs}
    for r in range(args.rounds):
        for name, fn in runs.items():
            t = fn()
            times[name].append(t)
            print(f"round {r + 1}: {name}: {t:.3f} s", flush=True)
    med = {name: statistics.median(v) for name, v in times.items()}
    print(f"\nmedians, {args.seconds:.0f} s of audio, {args.threads} threads:")
    for name, t in med.items():
        print(f"  {name:26s} {t:7.3f} s  RTF {t / args.seconds:.4f}")
    print("ratios (peer / ours, > 1: ours faster):")
    print(f"  fp32: {med['torch fp32 (encoder)'] / med['ours fp32 (whole pass)']:.2f}")
    print(f"  bf16: {med['torch bf16 (encoder)'] / med['ours bf16 (whole pass)']:.2f}")
    print(f"  int8 vs torch bf16: {med['torch bf16 (encoder)'] / med['ours int8 (whole pass)']:.2f}")


if __name__ == "__main__":
    main()
