#!/usr/bin/python3
"""Checks the examples of docs/events.md: each ```json KEY block is valid
under docs/event.schema.json (draft 2020-12) and renders with the service's
decoder and the shipped templates (login-alert-tool render); each ```json
refused KEY block is refused by both. Run with /usr/bin/python3, which has
Debian's python3-jsonschema.

    events_test.py EVENTS_MD SCHEMA_JSON TOOL EXAMPLES_DIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import jsonschema


def blocks(text):
    for m in re.finditer(r"^```json( refused)? (\S+)\n(.*?)^```$", text, re.M | re.S):
        yield bool(m.group(1)), m.group(2), m.group(3)


def main():
    events_md, schema_json, tool, examples = sys.argv[1:5]
    with open(schema_json, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    with open(events_md, encoding="utf-8") as f:
        found = list(blocks(f.read()))
    accepted = [b for b in found if not b[0]]
    refused = [b for b in found if b[0]]
    failures = []
    if len(accepted) < 3 or not refused:
        failures.append(f"expected an example per kind and refused ones, found {len(accepted)} and {len(refused)}")
    with tempfile.TemporaryDirectory() as scratch:
        for n, (is_refused, key, body) in enumerate(found):
            name = f"example {n + 1} ({key}{', refused' if is_refused else ''})"
            errors = list(validator.iter_errors(json.loads(body)))
            if is_refused != bool(errors):
                failures.append(f"{name}: schema says {[e.message for e in errors] or 'valid'}")
            path = os.path.join(scratch, f"event{n}.json")
            with open(path, "w", encoding="utf-8") as f:
                f.write(body)
            run = subprocess.run([tool, "render", "--event", path, "--key", key, "--out",
                                  os.path.join(scratch, "out"), examples], capture_output=True, text=True)
            if (run.returncode != 0) != is_refused:
                failures.append(f"{name}: render ended with {run.returncode}: {run.stdout}{run.stderr}")
    for failure in failures:
        print(failure)
    print(f"{len(accepted)} accepted and {len(refused)} refused examples checked")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
