#!/usr/bin/python3
"""Reference figure for the template benchmark: read, parse (compile) and
render an equivalent of examples/templates/success.html with Jinja2 and
autoescape, once per iteration, as our handler does per message.

Run with Debian's interpreter: /usr/bin/python3 bench/htmltemplate/jinja2_render.py [seconds]
"""
import json
import os
import sys
import time

import jinja2

import jinja2_filters

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "success.jinja2.html")


def load_event():
    with open(os.path.join(HERE, "typical_event.json"), encoding="utf-8") as f:
        event = json.load(f)
    login = event["login"]
    # The same printed form of the id as ours: 32 hexadecimal digits.
    login["id"] = login["id"].replace("-", "").lower()
    return event


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    env = jinja2_filters.install(jinja2.Environment(autoescape=True, cache_size=0, keep_trailing_newline=True))
    event = load_event()

    def render():
        with open(TEMPLATE, encoding="utf-8") as f:
            template = env.from_string(f.read())
        return template.render(m=event)

    render()  # warm-up
    count = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        render()
        count += 1
    elapsed = time.perf_counter() - start
    print(f"jinja2 {jinja2.__version__}: read+parse+render: {count / elapsed:.0f} renders/s ({count} in {elapsed:.2f} s)")

    with open(TEMPLATE, encoding="utf-8") as f:
        template = env.from_string(f.read())
    count = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        template.render(m=event)
        count += 1
    elapsed = time.perf_counter() - start
    print(f"jinja2 {jinja2.__version__}: render only: {count / elapsed:.0f} renders/s")


if __name__ == "__main__":
    main()
