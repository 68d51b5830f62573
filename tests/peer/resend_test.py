#!/usr/bin/env python3
"""A dictation whose gateway dies while the message is on its way reaches the agent once the
gateway is back, and only once.

The gateway is frozen (SIGSTOP) before the message goes, so the request is written into a socket
that nobody reads; then it is killed and started again (scripts/peer/gateway restart). The
client sees its connection drop with the request unanswered, reconnects and sends it again under
the same idempotency key.

Usage: resend_test.py WISPEN_BINARY PEER_ENV_FILE
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from pathlib import Path

import peer_env

WISPEN = sys.argv.pop(1)
ENV_FILE = sys.argv[1] if len(sys.argv) > 1 else os.environ["WISPEN_PEER_ENV"]
ENV = peer_env.load(sys.argv)
GATEWAY_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "peer" / "gateway"


class ResendAfterGatewayRestart(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="wispen-peer-resend.")
        config_dir = Path(self.home.name) / ".config" / "wispen"
        config_dir.mkdir(parents=True)
        config = {
            "gateway": {"url": ENV["WISPEN_PEER_URL"], "token": ENV["WISPEN_PEER_TOKEN"]},
            # A countdown leaves time to freeze the gateway before the message goes.
            "voice": {"locale": "en-US", "sendDelay": 3, "engine": "apple"},
            "agents": {"default": {"sessionKey": f"agent:main:peer-resend-{uuid.uuid4().hex[:8]}",
                                   "deliver": False}},
        }
        (config_dir / "config.json").write_text(json.dumps(config), encoding="utf-8")

    def tearDown(self):
        # Never leave the shared gateway frozen.
        pid = int(peer_env.read_env(ENV_FILE)["WISPEN_PEER_PID"])
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        self.home.cleanup()

    def test_the_message_reaches_the_agent_once_after_the_gateway_restarts(self):
        marker = f"heron {uuid.uuid4().hex[:10]}"
        env = dict(os.environ)
        env.update(HOME=self.home.name, XDG_CONFIG_HOME=str(Path(self.home.name) / ".config"),
                   XDG_DATA_HOME=str(Path(self.home.name) / ".local" / "share"),
                   DO_NOT_TRACK="1", QT_LOGGING_RULES="wispen.gateway.debug=true")
        wispen = subprocess.Popen([WISPEN, "send", marker], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        lines = []
        seen = {"countdown": threading.Event(), "sent": threading.Event()}

        def read_stderr():
            for line in wispen.stderr:
                lines.append(line)
                if line.startswith("countdown: "):
                    seen["countdown"].set()
                if "Sending agent " in line and seen["countdown"].is_set():
                    seen["sent"].set()

        reader = threading.Thread(target=read_stderr, daemon=True)
        reader.start()
        try:
            self.assertTrue(seen["countdown"].wait(60), "".join(lines))
            os.kill(int(ENV["WISPEN_PEER_PID"]), signal.SIGSTOP)
            self.assertTrue(seen["sent"].wait(30), "".join(lines))
            time.sleep(0.5)  # the request is in the frozen gateway's socket
            restart = subprocess.run([sys.executable, str(GATEWAY_SCRIPT), "restart", "--env",
                                      ENV_FILE, "--timeout", "150"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     timeout=200)
            self.assertEqual(restart.returncode, 0, restart.stdout)
            # Not communicate(): it would read stderr too, taking lines from the reader thread.
            wispen.wait(timeout=240)
            stdout = wispen.stdout.read()
        finally:
            if wispen.poll() is None:
                wispen.kill()
                wispen.wait()
        reader.join(5)
        stderr = "".join(lines)
        self.assertEqual(wispen.returncode, 0, stderr + stdout)
        self.assertIn("The connection was lost while sending; sending again", stderr)
        self.assertEqual(stdout.strip(), f"Fake reply: [[TRANSCRIPT]]\n{marker}")

        requests = peer_env.model_requests(ENV, marker)
        self.assertEqual(len(requests), 1, "the agent's model was asked once: "
                         + json.dumps([r.get("seq") for r in requests]))
        sent = [line for line in stderr.splitlines() if "Sending agent " in line]
        self.assertEqual(len(sent), 2, sent)


if __name__ == "__main__":
    unittest.main(verbosity=2)
