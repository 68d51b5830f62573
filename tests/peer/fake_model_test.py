#!/usr/bin/env python3
"""The fake model server on its own: what it answers to the message shapes the gateway sends."""

import json
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

FAKE_MODEL = Path(__file__).resolve().parents[2] / "scripts/peer/fake-model"
INTERNAL = {"role": "user", "content": [{"type": "text", "text": "<<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>>\nx\n<<<END_OPENCLAW_INTERNAL_CONTEXT>>>"}]}
SYSTEM = {"role": "system", "content": "You are a personal assistant running inside OpenClaw."}
CALL = {"role": "assistant", "content": None, "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "read", "arguments": "{\"path\":\"/tmp/a.txt\"}"}}]}
READ_TOOL = {"type": "function", "function": {"name": "read", "parameters": {"type": "object", "required": ["path"], "properties": {"path": {"type": "string"}}}}}


def user(text, images=0):
    if not images:
        return {"role": "user", "content": f"[Sat 2026-12-12 14:32 UTC] {text}\n\nRuntime: agent=main | shell=bash"}
    # The gateway's shape: stamped text, the images, then the runtime line as a text part.
    parts = [{"type": "text", "text": f"[Sat 2026-12-12 14:32 UTC] {text}"}]
    parts += [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}] * images
    parts += [{"type": "text", "text": "Runtime: agent=main | shell=bash"}]
    return {"role": "user", "content": parts}


def tool(text):
    return {"role": "tool", "tool_call_id": "c1", "content": text}


class FakeModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        folder = Path(cls.folder.name)
        cls.log = folder / "requests.jsonl"
        port_file = folder / "port"
        cls.server = subprocess.Popen([sys.executable, str(FAKE_MODEL), "--log", str(cls.log),
                                       "--port-file", str(port_file)])
        deadline = time.monotonic() + 10
        while not port_file.exists():
            if cls.server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("fake-model did not start")
            time.sleep(0.05)
        cls.base = f"http://127.0.0.1:{int(port_file.read_text())}/v1"

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        cls.folder.cleanup()

    def post(self, body):
        request = urllib.request.Request(f"{self.base}/chat/completions", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.headers.get("Content-Type"), response.read().decode()

    def stream(self, messages, tools=None):
        """Streams a completion and folds its chunks into (text, tool calls, finish reason)."""
        content_type, raw = self.post({"model": "fake-model", "stream": True, "messages": messages,
                                       "tools": tools or [READ_TOOL]})
        self.assertEqual(content_type, "text/event-stream")
        events = [line[len("data: "):] for line in raw.split("\n\n") if line.startswith("data: ")]
        self.assertEqual(events[-1], "[DONE]")
        text, calls, finish = "", [], None
        for event in events[:-1]:
            choice = json.loads(event)["choices"][0]
            self.assertEqual(json.loads(event)["object"], "chat.completion.chunk")
            text += choice["delta"].get("content") or ""
            calls += choice["delta"].get("tool_calls") or []
            finish = choice["finish_reason"] or finish
        return text, calls, finish

    def test_answers_by_the_last_real_user_message(self):
        cases = [
            ("echo without the gateway's envelope", [SYSTEM, user("hello there"), INTERNAL],
             "Fake reply: hello there"),
            ("image parts are counted", [SYSTEM, user("look", images=2)], "Fake reply: look [images: 2]"),
            ("a tool result after the internal context ends the turn",
             [SYSTEM, user("please read /tmp/a.txt"), INTERNAL, CALL, tool("alpha beta"), INTERNAL],
             "Tool read returned: alpha beta"),
            ("an older tool result does not count for a new question",
             [SYSTEM, user("please read /tmp/a.txt"), CALL, tool("alpha"), {"role": "assistant", "content": "ok"},
              user("and now?"), INTERNAL], "Fake reply: and now?"),
        ]
        for name, messages, expected in cases:
            with self.subTest(name):
                text, calls, finish = self.stream(messages)
                self.assertEqual((text, calls, finish), (expected, [], "stop"))

    def test_please_read_asks_for_the_read_tool(self):
        cases = [
            ("path parameter", [READ_TOOL], "path"),
            ("other parameter name", [{"type": "function", "function": {"name": "read", "parameters": {
                "type": "object", "required": ["file_path"], "properties": {"file_path": {"type": "string"}}}}}],
             "file_path"),
        ]
        for name, tools, argument in cases:
            with self.subTest(name):
                _, calls, finish = self.stream([SYSTEM, user("Please read '/tmp/a b.txt'."), INTERNAL], tools)
                self.assertEqual(finish, "tool_calls")
                self.assertEqual(len(calls), 1)
                self.assertEqual(calls[0]["function"]["name"], "read")
                self.assertEqual(json.loads(calls[0]["function"]["arguments"]), {argument: "/tmp/a b.txt"})

    def test_plain_completion_models_and_request_log(self):
        _, raw = self.post({"model": "fake-model", "messages": [user("unstreamed")]})
        completion = json.loads(raw)
        self.assertEqual(completion["object"], "chat.completion")
        self.assertEqual(completion["choices"][0]["message"]["content"], "Fake reply: unstreamed")
        with urllib.request.urlopen(f"{self.base}/models", timeout=10) as response:
            self.assertEqual([m["id"] for m in json.load(response)["data"]], ["fake-model"])

        entries = [json.loads(line) for line in self.log.read_text().splitlines()]
        logged = [e for e in entries if e["body"] and "unstreamed" in json.dumps(e["body"])]
        self.assertEqual(len(logged), 1)
        self.assertEqual(logged[0]["body"]["messages"], [user("unstreamed")])
        self.assertEqual(logged[0]["answer"], {"kind": "text", "text": "Fake reply: unstreamed", "delay": 0.0})


if __name__ == "__main__":
    unittest.main(verbosity=2)
