#!/usr/bin/env python3
"""An agent run end to end through the real gateway and the fake model, driven by the openclaw CLI.

Proves the path the gateway client tests rely on: the gateway sends the user text to the fake
model, runs the `read` tool the model asks for on a real file, hands the tool result back, and
returns the model's final text as the run's reply. Usage: agent_cli_test.py PEER_ENV_FILE
"""

import json
import subprocess
import sys
import tempfile
import unittest
import uuid
from pathlib import Path

import peer_env


ENV = peer_env.load(sys.argv)


def run_agent(message, session_key):
    result = subprocess.run(
        [ENV["WISPEN_PEER_CLI"], "agent", "--agent", "main", "--session-key", session_key,
         "--message", message, "--json", "--timeout", "120"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=180,
    )
    if result.returncode != 0:
        raise AssertionError(f"openclaw agent failed ({result.returncode}):\n{result.stderr}\n{result.stdout}")
    return json.loads(result.stdout[result.stdout.index("{"):])


class AgentThroughCli(unittest.TestCase):
    def test_tool_call_reads_the_file_and_the_reply_quotes_it(self):
        secret = f"pelican-{uuid.uuid4().hex[:12]}"
        with tempfile.TemporaryDirectory(prefix="wispen-peer-read.") as folder:
            note = Path(folder) / "note.txt"
            note.write_text(f"The secret word is {secret}.\n", encoding="utf-8")
            output = run_agent(f"please read {note}", f"agent:main:peer-cli-{uuid.uuid4().hex[:8]}")

        self.assertEqual(output["status"], "ok", output)
        texts = [payload.get("text", "") for payload in output["result"]["payloads"]]
        self.assertIn(f"Tool read returned: The secret word is {secret}.", texts)

        requests = peer_env.model_requests(ENV, str(note))
        answers = [entry["answer"] for entry in requests]
        self.assertIn({"kind": "tool_call", "name": "read", "arguments": {"path": str(note)}}, answers)
        # The tool result came back to the model, after the internal context message too.
        final = requests[-1]["body"]["messages"]
        tool_messages = [m for m in final if m.get("role") == "tool"]
        self.assertTrue(tool_messages, "the last model request carries the tool result")
        self.assertIn(secret, json.dumps(tool_messages[-1]["content"]))
        self.assertEqual(requests[-1]["answer"]["kind"], "text")
        self.assertEqual(len(requests), 2, "one tool call, one final answer, no loop")

    def test_plain_message_is_echoed_with_the_system_prompt_sent(self):
        marker = f"otter-{uuid.uuid4().hex[:12]}"
        output = run_agent(f"hello {marker}", f"agent:main:peer-cli-{uuid.uuid4().hex[:8]}")

        self.assertEqual(output["status"], "ok", output)
        texts = [payload.get("text", "") for payload in output["result"]["payloads"]]
        self.assertEqual(texts, [f"Fake reply: hello {marker}"])
        requests = peer_env.model_requests(ENV, marker)
        self.assertEqual(len(requests), 1)
        messages = requests[0]["body"]["messages"]
        self.assertEqual(messages[0]["role"], "system")
        self.assertIn("OpenClaw", messages[0]["content"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
