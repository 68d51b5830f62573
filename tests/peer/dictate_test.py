#!/usr/bin/env python3
"""Headless dictations through the real gateway: `wispen dictate` of a real recording with the
built-in engine, `wispen send` of a message that makes the agent call a tool.

Usage: dictate_test.py WISPEN_BINARY PEER_ENV_FILE
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import uuid
from pathlib import Path

import peer_env

WISPEN = sys.argv.pop(1)
RECORDING = "/usr/share/pocketsphinx/test/data/goforward.raw"
VOICE_PROMPT = ("<voice-input>Dictated via speech-to-text. Fix transcription errors silently."
                "</voice-input>")
# The gateway wraps a user's text: "[Sat 2026-12-12 14:32 UTC] text\n\nRuntime: agent=main | …".
ENVELOPE_STAMP = re.compile(r"^\[[^\]\n]*\d{1,2}:\d{2}[^\]\n]*\]\s*")


ENV = peer_env.load(sys.argv)


def text_of(content):
    if isinstance(content, str):
        return content
    return "\n".join(part.get("text", "") for part in content if isinstance(part, dict))


class HeadlessDictation(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="wispen-peer-dictate.")
        self.session_key = f"agent:main:peer-dictate-{uuid.uuid4().hex[:8]}"
        config_dir = Path(self.home.name) / ".config" / "wispen"
        config_dir.mkdir(parents=True)
        config = {
            "gateway": {"url": ENV["WISPEN_PEER_URL"], "token": ENV["WISPEN_PEER_TOKEN"]},
            "voice": {"locale": "en-US", "sendDelay": 0, "engine": "apple"},
            # The gateway refuses delivery to an unconfigured channel on any session but "main".
            "agents": {"default": {"sessionKey": self.session_key, "deliver": False}},
        }
        (config_dir / "config.json").write_text(json.dumps(config), encoding="utf-8")

    def tearDown(self):
        self.home.cleanup()

    def wispen(self, *arguments):
        env = dict(os.environ)
        env.update(HOME=self.home.name, XDG_CONFIG_HOME=str(Path(self.home.name) / ".config"),
                   XDG_DATA_HOME=str(Path(self.home.name) / ".local" / "share"), DO_NOT_TRACK="1")
        result = subprocess.run([WISPEN, *arguments], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=240)
        self.assertEqual(result.returncode, 0,
                         f"wispen {' '.join(arguments)} failed:\n{result.stderr}\n{result.stdout}")
        return result.stdout, result.stderr

    def test_a_recording_reaches_the_agent_and_the_next_dictation_shows_it_in_history(self):
        stdout, stderr = self.wispen("dictate", RECORDING)
        self.assertIn("transcript (final): go forward ten meters", stderr)
        self.assertIn("phase: waitingResponse", stderr)
        self.assertEqual(stdout.strip(), "Fake reply: [[TRANSCRIPT]]\ngo forward ten meters")

        requests = (peer_env.model_requests(ENV, self.session_key)
                    or peer_env.model_requests(ENV, "go forward ten meters"))
        self.assertTrue(requests, "the fake model was asked")
        messages = requests[-1]["body"]["messages"]
        users = [ENVELOPE_STAMP.sub("", text_of(m["content"]).strip())
                 for m in messages if m.get("role") == "user"]
        self.assertTrue(any(u.startswith("[[TRANSCRIPT]]\ngo forward ten meters") for u in users),
                        users)
        system = "\n".join(text_of(m["content"]) for m in messages if m.get("role") == "system")
        self.assertIn(VOICE_PROMPT, system)

        _, stderr = self.wispen("dictate", RECORDING)
        self.assertIn("history: go forward ten meters -> Fake reply:", stderr)

    def test_a_tool_call_shows_as_a_progress_step_before_the_reply(self):
        secret = f"heron-{uuid.uuid4().hex[:12]}"
        with tempfile.TemporaryDirectory(prefix="wispen-peer-note.") as folder:
            note = Path(folder) / "notes" / "note.txt"
            note.parent.mkdir()
            note.write_text(f"The secret word is {secret}.\n", encoding="utf-8")
            stdout, stderr = self.wispen("send", f"please read {note}")
        self.assertIn("step: Read notes/note.txt", stderr)
        self.assertLess(stderr.index("step: Read"), stderr.index("phase: done"))
        self.assertIn(f"Tool read returned: The secret word is {secret}.", stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
