// Handshake smoke test against the real OpenClaw peer gateways, independent of our own client.
// Runs under the Node 24 that scripts/peer/install-openclaw installs (its global WebSocket).
// Usage: node handshake.mjs PEER_ENV_FILE
//
// Checks what the gateway client is built on: the connect.challenge frame, hello-ok with
// protocol 4 for the operator client "openclaw-linux", the token-mismatch error, a signed device
// being approved silently on the main gateway, and on the pairing gateway NOT_PAIRED with a
// requestId that the approve helper turns into a successful connect.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import { readFileSync } from "node:fs";

const SCOPES = ["operator.admin", "operator.read", "operator.write"];
const CLIENT = { id: "openclaw-linux", version: "0.1.0", platform: "linux", mode: "cli" };
const FRAME_TIMEOUT_MS = 15000;

function readEnv(path) {
    const values = {};
    for (const line of readFileSync(path, "utf8").split("\n")) {
        const at = line.indexOf("=");
        if (line && !line.startsWith("#") && at > 0) values[line.slice(0, at)] = line.slice(at + 1);
    }
    return values;
}

// One WebSocket with a queue of received frames and the close event.
class Peer {
    static open(url) {
        return new Promise((resolve, reject) => {
            const peer = new Peer(new WebSocket(url));
            peer.ws.addEventListener("open", () => resolve(peer), { once: true });
            peer.ws.addEventListener("error", () => reject(new Error(`cannot connect to ${url}`)), {
                once: true,
            });
        });
    }

    constructor(ws) {
        this.ws = ws;
        this.ws.binaryType = "arraybuffer";
        this.frames = [];
        this.waiters = [];
        this.closed = new Promise((resolve) =>
            ws.addEventListener("close", (event) => {
                resolve({ code: event.code, reason: event.reason });
                for (const waiter of this.waiters.splice(0)) waiter(null);
            }),
        );
        ws.addEventListener("message", (event) => {
            const text =
                typeof event.data === "string" ? event.data : new TextDecoder().decode(event.data);
            this.frames.push(JSON.parse(text));
            for (const waiter of this.waiters.splice(0)) waiter();
        });
    }

    // The next frame matching `match`, skipping others (health, tick, presence events).
    async next(match, what) {
        const deadline = Date.now() + FRAME_TIMEOUT_MS;
        for (;;) {
            const index = this.frames.findIndex(match);
            if (index >= 0) return this.frames.splice(index, 1)[0];
            if (this.ws.readyState === WebSocket.CLOSED) throw new Error(`closed while waiting for ${what}`);
            const left = deadline - Date.now();
            if (left <= 0) throw new Error(`no ${what} within ${FRAME_TIMEOUT_MS} ms`);
            await new Promise((resolve) => {
                const timer = setTimeout(resolve, left);
                this.waiters.push(() => {
                    clearTimeout(timer);
                    resolve();
                });
            });
        }
    }

    challenge() {
        return this.next((f) => f.type === "event" && f.event === "connect.challenge", "connect.challenge");
    }

    async request(method, params) {
        const id = crypto.randomUUID();
        // Our client sends compact JSON as binary messages; the gateway takes them like text.
        this.ws.send(new TextEncoder().encode(JSON.stringify({ type: "req", id, method, params })));
        return this.next((f) => f.type === "res" && f.id === id, `response to ${method}`);
    }

    close() {
        if (this.ws.readyState === WebSocket.OPEN) this.ws.close(1000);
        return this.closed;
    }
}

function newDevice() {
    const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
    const raw = publicKey.export({ type: "spki", format: "der" }).subarray(-32);
    return {
        id: crypto.createHash("sha256").update(raw).digest("hex"),
        publicKey: raw.toString("base64url"),
        privateKey,
    };
}

function connectParams(token, nonce, device) {
    const params = {
        minProtocol: 3,
        maxProtocol: 4,
        client: { ...CLIENT, displayName: "Wispen peer test" },
        caps: ["tool-events"],
        role: "operator",
        scopes: SCOPES,
        auth: { token },
    };
    if (device) {
        const signedAt = Date.now();
        const payload = ["v2", device.id, CLIENT.id, CLIENT.mode, "operator", SCOPES.join(","),
            String(signedAt), token, nonce].join("|");
        params.device = {
            id: device.id,
            publicKey: device.publicKey,
            signature: crypto.sign(null, Buffer.from(payload, "utf8"), device.privateKey).toString("base64url"),
            signedAt,
            nonce,
        };
    }
    return params;
}

async function handshake(url, token, device) {
    const peer = await Peer.open(url);
    const challenge = await peer.challenge();
    assert.equal(typeof challenge.payload?.nonce, "string", "challenge carries a nonce");
    assert.ok(challenge.payload.nonce.length > 0);
    const response = await peer.request("connect", connectParams(token, challenge.payload.nonce, device));
    return { peer, response };
}

const tests = [];
const test = (name, body) => tests.push({ name, body });
const env = readEnv(process.argv[2] ?? process.env.WISPEN_PEER_ENV ?? "");

test("token without device: hello-ok on protocol 4 with no scopes", async () => {
    const { peer, response } = await handshake(env.WISPEN_PEER_URL, env.WISPEN_PEER_TOKEN, null);
    assert.equal(response.ok, true, JSON.stringify(response.error));
    assert.equal(response.payload.type, "hello-ok");
    assert.equal(response.payload.protocol, 4);
    assert.equal(typeof response.payload.server?.version, "string");
    assert.deepEqual(response.payload.auth?.scopes ?? [], []);
    await peer.close();
});

test("wrong token: AUTH_TOKEN_MISMATCH, then the gateway closes with 1008", async () => {
    const { peer, response } = await handshake(env.WISPEN_PEER_URL, "not-the-token", null);
    assert.equal(response.ok, false);
    assert.equal(response.error.code, "INVALID_REQUEST");
    assert.equal(response.error.details?.code, "AUTH_TOKEN_MISMATCH");
    assert.match(response.error.message, /token mismatch/);
    assert.equal((await peer.closed).code, 1008);
});

test("signed device on the main gateway: approved silently, health answers", async () => {
    const device = newDevice();
    const { peer, response } = await handshake(env.WISPEN_PEER_URL, env.WISPEN_PEER_TOKEN, device);
    assert.equal(response.ok, true, JSON.stringify(response.error));
    assert.equal(response.payload.protocol, 4);
    assert.ok(response.payload.auth.scopes.includes("operator.write"), JSON.stringify(response.payload.auth));
    const health = await peer.request("health", {});
    assert.equal(health.ok, true, JSON.stringify(health.error));
    assert.equal(health.payload.ok, true);
    await peer.close();
});

test("pairing gateway: NOT_PAIRED with a requestId until approved, then hello-ok", async () => {
    const device = newDevice();
    const first = await handshake(env.WISPEN_PEER_PAIRING_URL, env.WISPEN_PEER_PAIRING_TOKEN, device);
    assert.equal(first.response.ok, false);
    assert.equal(first.response.error.code, "NOT_PAIRED");
    const details = first.response.error.details;
    assert.equal(details.code, "PAIRING_REQUIRED");
    assert.equal(details.deviceId, device.id);
    assert.equal(typeof details.requestId, "string");
    assert.equal((await first.peer.closed).code, 1008);

    const again = await handshake(env.WISPEN_PEER_PAIRING_URL, env.WISPEN_PEER_PAIRING_TOKEN, device);
    assert.equal(again.response.error?.code, "NOT_PAIRED", "still not paired before approval");
    await again.peer.closed;

    const approved = execFileSync(env.WISPEN_PEER_APPROVE, [details.requestId], { encoding: "utf8" });
    assert.match(approved, new RegExp(`Approved ${device.id}`));

    const after = await handshake(env.WISPEN_PEER_PAIRING_URL, env.WISPEN_PEER_PAIRING_TOKEN, device);
    assert.equal(after.response.ok, true, JSON.stringify(after.response.error));
    assert.equal(after.response.payload.protocol, 4);
    await after.peer.close();
});

let failed = 0;
for (const { name, body } of tests) {
    try {
        await body();
        console.log(`ok - ${name}`);
    } catch (error) {
        failed += 1;
        console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).replaceAll("\n", "\n  ")}`);
    }
}
console.log(`${tests.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
