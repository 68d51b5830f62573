"""What the peer fixture tells its tests: the env file written by scripts/peer/gateway start
(gateway URL, token, the openclaw CLI, the fake model's request log)."""

import json
import os
from pathlib import Path


def read_env(path):
    values = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#") and "=" in line:
            key, value = line.split("=", 1)
            values[key] = value
    return values


def load(argv):
    """The peer's values from the env file named next in argv (taken off it), else $WISPEN_PEER_ENV."""
    return read_env(argv.pop(1) if len(argv) > 1 else os.environ["WISPEN_PEER_ENV"])


def model_requests(env, marker):
    """Chat completion requests in the fake model's log whose messages mention `marker`."""
    found = []
    with open(env["WISPEN_PEER_MODEL_LOG"], encoding="utf-8") as log:
        for line in log:
            entry = json.loads(line)
            body = entry.get("body")
            if isinstance(body, dict) and marker in json.dumps(body.get("messages", [])):
                found.append(entry)
    return found
