#!/usr/bin/python3
"""Our engine and its peers side by side, in one sitting, on the same audio length and threads.

Peers (encoder only: subsampling + 24 Conformer layers, the full v3 size, random weights from one
seed, the same random features):
  torch-fp32, torch-bf16  the project's PyTorch reference (asr/tests/reference) on Debian's
                          python3-torch; bf16 casts weights and activations to bfloat16
                          (PyTorch runs those products on oneDNN's AVX512-BF16 kernels).
  ort-fp32, ort-int8      the same encoder exported to ONNX (bench/parakeet_onnx.py, dynamic time
                          axis) and run by ONNX Runtime for Node (npm onnxruntime-node, installed
                          by bench/install-onnxruntime into a cache folder; run by
                          bench/parakeet-ort-runner.mjs); int8 is dynamic quantisation: int8
                          weights per output column, activations quantised at run time over
                          the whole tensor (ONNX Runtime's integer products take one activation
                          zero point, not one per row as ours do).
Ours (the whole offline pass of parakeet-bench: features, encoder, decoder):
  ours-fp32, ours-bf16, ours-int8.

Runs alternate per round (each peer once, in turn); the medians, the peers' encoder output error
against the fp32 reference and, per precision class, our pass against the fastest peer encoder
(the goal: ours at least 1.3x faster) are printed at the end.

  /usr/bin/python3 bench/parakeet-peers.py --bench build/bench/parakeet-bench \\
      --model build/bench/parakeet-random-0.6b.parakeet [--seconds 10] [--threads 2] [--rounds 3] \\
      [--peers torch,ort-int8,ours-int8]

--peers takes a comma-separated list of names, runtimes (torch, ort, ours) or precisions (fp32,
bf16, int8: that class's peers and ours); the default is all seven. The ONNX exports (2.9 GB,
1-3 minutes) are kept in --work (default: a folder beside --model) and made again when
bench/parakeet_onnx.py, the shapes or torch change. A peer whose encoder output is not the fp32
reference's within MAX_ERROR stops the run.

Threads: PyTorch gets --threads OpenMP threads and OpenBLAS (its fp32 BLAS here) the same count;
both are told to sleep rather than spin between parallel regions (OMP_WAIT_POLICY=PASSIVE,
OPENBLAS_THREAD_TIMEOUT=4, unless set in the environment): Debian's torch runs OpenBLAS's own
threads beside its OpenMP team, and with spinning the two teams fight for the cores, which made the
PyTorch figures several times slower and erratic whenever anything else ran. ONNX Runtime gets
--threads intra-op threads and one inter-op thread.

Needs Debian's python3-torch (the pyenv python on PATH cannot import torch), and node and npm for
the ONNX Runtime peers.
"""

import argparse
import os
import sys

PEERS = ["torch-fp32", "torch-bf16", "ort-fp32", "ort-int8", "ours-fp32", "ours-bf16", "ours-int8"]
CLASSES = [("fp32", "ours-fp32", ["torch-fp32", "ort-fp32"]),
           ("bf16", "ours-bf16", ["torch-bf16"]),
           ("int8", "ours-int8", ["ort-int8"])]
GOAL = 1.3
# A peer whose encoder output is further than this from the fp32 reference's (relative error) does
# not compute the same encoder, and its time means nothing: the run stops. Measured at full size:
# ort-fp32 ~1e-6, torch-bf16 ~0.02, ort-int8 ~0.05.
MAX_ERROR = {"torch-bf16": 0.05, "ort-fp32": 1e-4, "ort-int8": 0.15}


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bench", help="parakeet-bench (needed for the ours-* runs)")
    ap.add_argument("--model", help="the full-size random model file parakeet-bench writes")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peers", default="all",
                    help="comma-separated names, runtimes or precisions of: " + ", ".join(PEERS))
    ap.add_argument("--work", help="folder for the ONNX exports and the input (default: beside --model)")
    ap.add_argument("--ort", help="onnxruntime-node install folder (default: bench/install-onnxruntime's)")
    args = ap.parse_args()
    if args.seconds <= 0 or args.threads < 1 or args.rounds < 1:
        ap.error("--seconds, --threads and --rounds must be positive")
    args.peers = select_peers(ap, args.peers)
    if any(p.startswith("ours") for p in args.peers) and not (args.bench and args.model):
        ap.error("the ours-* runs need --bench and --model")
    if any(p.startswith("ort") for p in args.peers) and not (args.work or args.model):
        ap.error("the ort-* runs need --work or --model (the exports go beside it)")
    return args


def select_peers(ap, spec):
    if spec == "all":
        return list(PEERS)
    chosen = []
    for item in (s.strip() for s in spec.split(",")):
        matches = [p for p in PEERS if item and (p.startswith(item) or p.endswith("-" + item))]
        if not matches:
            ap.error(f"--peers: '{item}' names none of {', '.join(PEERS)}")
        chosen += [m for m in matches if m not in chosen]
    return [p for p in PEERS if p in chosen]


ARGS = parse_args() if __name__ == "__main__" else None
if ARGS is not None:
    # Read by libgomp and OpenBLAS when torch loads them: set before the import.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    os.environ.setdefault("OPENBLAS_THREAD_TIMEOUT", "4")
    os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)
    os.environ["OPENBLAS_NUM_THREADS"] = str(ARGS.threads)

import hashlib  # noqa: E402
import importlib.util  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "asr", "tests", "reference", "make_reference.py")
sys.path.insert(0, HERE)
import parakeet_onnx  # noqa: E402

V3 = dict(name="v3", seed=5, C=256, d=1024, layers=24, heads=8, ff=4096, kernel=9, H=640, J=640,
          vocab=8192, durations=[0, 1, 2, 3, 4], max_symbols=10, use_bias=False, xscaling=False,
          joint_dropout=True)


def load_reference(threads):
    spec = importlib.util.spec_from_file_location("make_reference", REFERENCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # sets one thread on import
    torch.set_num_threads(threads)
    return module


def check_output(accuracy, name, got, want):
    """Records `name`'s relative error against the fp32 reference; stops when it is too large."""
    got, want = got.to(torch.float32), want.to(torch.float32)
    if got.shape != want.shape:
        sys.exit(f"{name}: encoder output of shape {tuple(got.shape)}, expected {tuple(want.shape)}")
    error = float((got - want).norm() / want.norm())
    if not error <= MAX_ERROR[name]:  # also NaN
        sys.exit(f"{name}: encoder output differs from the fp32 reference's by {error:.3g} (relative), "
                 f"more than {MAX_ERROR[name]:g}: it does not compute the same encoder")
    accuracy[name] = error


def torch_encoder(ref, sd, feats, frames, dtype):
    """Seconds for one encoder pass over `feats` ([mels, frames]) in `dtype`, and its output."""
    with torch.inference_mode():
        start = time.perf_counter()
        x, length = ref.subsample(sd, feats.to(dtype), frames, V3["C"])
        pos = ref.rel_pos_emb(x.shape[0], V3["d"]).to(dtype)
        for l in range(V3["layers"]):
            x, _ = ref.layer(sd, l, x, pos, length, V3)
        return time.perf_counter() - start, x


class OrtRunner:
    """A Node process holding one ONNX Runtime session; each run() times one more pass."""

    def __init__(self, ort_dir, model, features_path, frames, threads, output_path):
        self.proc = subprocess.Popen(
            ["node", os.path.join(HERE, "parakeet-ort-runner.mjs"), "--ort", ort_dir, "--model", model,
             "--input", features_path, "--frames", str(frames), "--threads", str(threads),
             "--output", output_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "ready":
            self.proc.kill()
            sys.exit(f"ONNX Runtime runner failed to load {model}")
        self.load_seconds = float(line[1])

    def run(self):
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "seconds":
            sys.exit(f"ONNX Runtime runner: unexpected answer {line}")
        return float(line[1])

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)


def install_ort(given):
    if given:
        return given
    done = subprocess.run([os.path.join(HERE, "install-onnxruntime")], stdout=subprocess.PIPE, text=True)
    if done.returncode != 0 or not done.stdout.strip():
        sys.exit("installing onnxruntime-node failed (see above); --peers torch,ours runs without it")
    return done.stdout.strip().splitlines()[-1]


def export_models(sd, work, variants):
    """The ONNX exports in work/<variant>/encoder.onnx, made again when the exporter, the shapes
    or torch changed (a stamp file records what they were made from)."""
    with open(parakeet_onnx.__file__, "rb") as f:
        code = hashlib.sha256(f.read()).hexdigest()
    paths = {}
    for variant in variants:
        folder = os.path.join(work, variant)
        path = os.path.join(folder, "encoder.onnx")
        stamp = json.dumps(dict(code=code, cfg=V3, torch=torch.__version__), sort_keys=True)
        stamp_path = os.path.join(folder, "stamp.json")
        current = os.path.exists(path) and os.path.exists(stamp_path) and open(stamp_path).read() == stamp
        if not current:
            print(f"exporting the {variant} encoder to ONNX in {folder} ...", flush=True)
            if os.path.isdir(folder):
                for name in os.listdir(folder):  # external weight files of an earlier export
                    os.remove(os.path.join(folder, name))
            start = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                parakeet_onnx.export(sd, V3, path, int8=(variant == "int8"))
            with open(stamp_path, "w") as f:
                f.write(stamp)
            print(f"  {time.perf_counter() - start:.0f} s", flush=True)
        paths[variant] = path
    return paths


class Unavailable(Exception):
    """A run this machine cannot do (e.g. a precision its CPU lacks)."""


def ours(bench, model, seconds, threads, precision):
    """Seconds of our whole offline pass (the bench's median of one run after a warm-up)."""
    done = subprocess.run([bench, "--model", model, "--offline-only", "--threads", str(threads),
                           "--seconds", str(seconds), "--repeat", "1", "--precision", precision],
                          capture_output=True, text=True)
    if done.returncode != 0:
        said = (done.stderr.strip() or done.stdout.strip()).splitlines()
        raise Unavailable(f"parakeet-bench --precision {precision} exited with {done.returncode}"
                          + (f": {said[-1]}" if said else ""))
    m = re.search(r"total ([0-9.]+) s", done.stdout)
    if not m:
        sys.exit("unexpected parakeet-bench output:\n" + done.stdout)
    return float(m.group(1))


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def main(args):
    frames = int(args.seconds * 100)
    runs = {}
    accuracy = {}
    runners = []
    wants = set(args.peers)
    print(f"peers: {', '.join(args.peers)}; {args.seconds:g} s of audio, {args.threads} threads; "
          f"torch {torch.__version__}, OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}, "
          f"OPENBLAS_THREAD_TIMEOUT={os.environ['OPENBLAS_THREAD_TIMEOUT']}; load average {load_average()}",
          flush=True)

    if any(p.startswith(("torch", "ort")) for p in wants):
        ref = load_reference(args.threads)
        print("building the full-size reference (random weights) ...", flush=True)
        sd, _ = ref.make_state_dict(V3, torch.Generator().manual_seed(V3["seed"]))
        feats = torch.randn(ref.MELS, frames, generator=torch.Generator().manual_seed(1))
        # The fp32 reference output the other peers are checked against (also the warm-up).
        _, want = torch_encoder(ref, sd, feats, frames, torch.float32)
        if "torch-fp32" in wants:
            runs["torch-fp32"] = lambda: torch_encoder(ref, sd, feats, frames, torch.float32)[0]
        if "torch-bf16" in wants:
            sd_bf16 = {k: (v.to(torch.bfloat16) if v.is_floating_point() else v) for k, v in sd.items()}
            _, got = torch_encoder(ref, sd_bf16, feats, frames, torch.bfloat16)  # warm-up
            check_output(accuracy, "torch-bf16", got, want)
            runs["torch-bf16"] = lambda: torch_encoder(ref, sd_bf16, feats, frames, torch.bfloat16)[0]

        variants = [p.split("-")[1] for p in args.peers if p.startswith("ort")]
        if variants:
            work = args.work or os.path.join(os.path.dirname(os.path.abspath(args.model)), "parakeet-peers")
            ort_dir = install_ort(args.ort)
            paths = export_models(sd, work, variants)
            features_path = os.path.join(work, f"features-{frames}.f32")
            feats.t().contiguous().numpy().astype("<f4").tofile(features_path)
            for variant in variants:
                output_path = os.path.join(work, f"encoded-{variant}-{frames}.f32")
                runner = OrtRunner(ort_dir, paths[variant], features_path, frames, args.threads, output_path)
                runners.append(runner)
                got = torch.from_numpy(np.fromfile(output_path, dtype="<f4").copy())
                if got.numel() == want.numel():
                    got = got.view_as(want)
                check_output(accuracy, f"ort-{variant}", got, want)
                print(f"  ort-{variant}: loaded and run once in {runner.load_seconds:.1f} s", flush=True)
                runs[f"ort-{variant}"] = runner.run

    for precision in ("fp32", "bf16", "int8"):
        if f"ours-{precision}" in wants:
            runs[f"ours-{precision}"] = (lambda p: lambda: ours(args.bench, args.model, args.seconds,
                                                                 args.threads, p))(precision)

    times = {name: [] for name in PEERS if name in runs}
    try:
        for r in range(args.rounds):
            for name in list(times):
                try:
                    t = runs[name]()
                except Unavailable as e:
                    print(f"round {r + 1}: {name}: left out: {e}", flush=True)
                    del times[name]
                    continue
                times[name].append(t)
                print(f"round {r + 1}: {name}: {t:.3f} s", flush=True)
    finally:
        for runner in runners:
            runner.close()

    med = {name: statistics.median(v) for name, v in times.items()}
    print(f"\nmedians of {args.rounds} alternating rounds, {args.seconds:g} s of audio, "
          f"{args.threads} threads (peers: encoder only; ours: whole offline pass); "
          f"load average {load_average()}:")
    for name, t in med.items():
        error = f"  encoder output vs torch fp32: relative error {accuracy[name]:.2e}" if name in accuracy else ""
        print(f"  {name:11s} {t:7.3f} s  RTF {t / args.seconds:.4f}{error}")
    print(f"per precision class, ours vs the fastest peer (ratio peer / ours; goal >= {GOAL}x):")
    for cls, mine, peers in CLASSES:
        present = [p for p in peers if p in med]
        if mine not in med or not present:
            print(f"  {cls}: not measured (needs {mine} and one of {', '.join(peers)})")
            continue
        fastest = min(present, key=lambda p: med[p])
        ratio = med[fastest] / med[mine]
        others = ", ".join(f"{p} {med[p] / med[mine]:.2f}x" for p in present if p != fastest)
        print(f"  {cls}: {mine} {med[mine]:.3f} s vs {fastest} {med[fastest]:.3f} s: {ratio:.2f}x "
              f"({'met' if ratio >= GOAL else 'missed'})" + (f"; {others}" if others else ""))
        # On a shared host the least disturbed round of each says more than a median.
        best = {name: min(times[name]) for name in [mine] + present}
        quickest = min(present, key=lambda p: best[p])
        print(f"  {cls}, fastest rounds: {mine} {best[mine]:.3f} s vs {quickest} "
              f"{best[quickest]:.3f} s: {best[quickest] / best[mine]:.2f}x")


if __name__ == "__main__":
    main(ARGS)
