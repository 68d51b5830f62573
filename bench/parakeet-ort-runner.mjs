// Runs an ONNX encoder with ONNX Runtime for Node (onnxruntime-node, CPU) and times single runs on
// one input, for the side-by-side Parakeet benchmark (parakeet-peers.py starts it).
//
//   node parakeet-ort-runner.mjs --ort DIR --model FILE.onnx --input FEATURES.f32 --frames N
//        [--mels 128] [--threads 2] [--output ENCODED.f32]
//
// DIR is the folder bench/install-onnxruntime prints. FEATURES.f32 holds frames x mels raw
// little-endian float32 values. The session uses --threads intra-op threads and one inter-op
// thread, all graph optimisations. After loading it runs once (written to --output when given) and
// prints "ready LOAD_SECONDS SHAPE"; then each line "run" on stdin runs once more and prints
// "seconds S". It exits at end of input or on "quit".

import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { performance } from "node:perf_hooks";

function parseArgs(argv) {
    const args = { mels: 128, threads: 2 };
    for (let k = 0; k < argv.length; k += 2) {
        const key = argv[k];
        const value = argv[k + 1];
        if (!key.startsWith("--") || value === undefined) {
            throw new Error(`bad argument '${key}'`);
        }
        args[key.slice(2)] = value;
    }
    for (const need of ["ort", "model", "input", "frames"]) {
        if (args[need] === undefined) {
            throw new Error(`--${need} is required`);
        }
    }
    args.frames = Number.parseInt(args.frames, 10);
    args.mels = Number.parseInt(args.mels, 10);
    args.threads = Number.parseInt(args.threads, 10);
    if (!(args.frames > 0 && args.mels > 0 && args.threads > 0)) {
        throw new Error("--frames, --mels and --threads must be positive integers");
    }
    return args;
}

async function main() {
    const args = parseArgs(process.argv.slice(2));
    const require = createRequire(join(args.ort, "package.json"));
    const ort = require("onnxruntime-node");

    const bytes = readFileSync(args.input);
    const expected = args.frames * args.mels * 4;
    if (bytes.length !== expected) {
        throw new Error(`${args.input}: ${bytes.length} bytes, expected ${expected} (${args.frames} x ${args.mels} float32)`);
    }
    const data = new Float32Array(bytes.buffer, bytes.byteOffset, args.frames * args.mels);
    const features = new ort.Tensor("float32", data, [args.frames, args.mels]);

    const started = performance.now();
    const session = await ort.InferenceSession.create(args.model, {
        executionProviders: ["cpu"],
        intraOpNumThreads: args.threads,
        interOpNumThreads: 1,
        executionMode: "sequential",
        graphOptimizationLevel: "all",
    });
    const inputName = session.inputNames[0];
    const outputName = session.outputNames[0];
    const first = await session.run({ [inputName]: features });
    const loadSeconds = (performance.now() - started) / 1000;
    const encoded = first[outputName];
    if (args.output) {
        const out = encoded.data;
        writeFileSync(args.output, Buffer.from(out.buffer, out.byteOffset, out.byteLength));
    }
    process.stdout.write(`ready ${loadSeconds.toFixed(3)} ${encoded.dims.join("x")}\n`);

    const lines = createInterface({ input: process.stdin });
    for await (const line of lines) {
        const command = line.trim();
        if (command === "quit") {
            break;
        }
        if (command !== "run") {
            process.stdout.write(`error unknown command '${command}'\n`);
            continue;
        }
        const t0 = performance.now();
        await session.run({ [inputName]: features });
        process.stdout.write(`seconds ${((performance.now() - t0) / 1000).toFixed(6)}\n`);
    }
    await session.release();
}

main().catch((error) => {
    process.stderr.write(`parakeet-ort-runner: ${error.message}\n`);
    process.exit(1);
});
