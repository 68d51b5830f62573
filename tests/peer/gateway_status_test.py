#!/usr/bin/env python3
"""`wispen gateway status` against the real gateway: connected with protocol 4, a refused token,
and a device waiting for approval. Usage: gateway_status_test.py WISPEN_BINARY PEER_ENV_FILE
"""

import os
import subprocess
import sys
import tempfile
import unittest

import peer_env


WISPEN = sys.argv.pop(1)
ENV = peer_env.load(sys.argv)


def status(*arguments):
    # A scratch home: a new device identity, and no configuration of the user's own.
    with tempfile.TemporaryDirectory(prefix="wispen-status.") as home:
        environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        return subprocess.run([WISPEN, "gateway", "status", *arguments], env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


class GatewayStatus(unittest.TestCase):
    def test_connects_and_reports_version_and_protocol(self):
        result = status("--url", ENV["WISPEN_PEER_URL"], "--token", ENV["WISPEN_PEER_TOKEN"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("connecting\n", result.stdout)
        self.assertIn("connected\n", result.stdout)
        self.assertIn("Protocol: 4\n", result.stdout)
        self.assertIn(f"Server version: {ENV['WISPEN_PEER_OPENCLAW_VERSION']}\n", result.stdout)

    def test_wrong_token_is_refused(self):
        result = status("--url", ENV["WISPEN_PEER_URL"], "--token", "not-the-token")
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assertIn("authFailed(unauthorized: gateway token mismatch", result.stdout)

    def test_new_device_is_told_how_to_get_approved(self):
        if "WISPEN_PEER_PAIRING_URL" not in ENV:
            self.skipTest("the pairing gateway is not running")
        result = status("--url", ENV["WISPEN_PEER_PAIRING_URL"],
                        "--token", ENV["WISPEN_PEER_PAIRING_TOKEN"])
        self.assertEqual(result.returncode, 4, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"\n  openclaw devices approve [0-9a-f-]{36}\n")

    def test_no_gateway_times_out(self):
        result = status("--url", "ws://127.0.0.1:9", "--timeout", "1")
        self.assertEqual(result.returncode, 5, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
