"""Jinja2 filters equal to the template functions date and visible as the
shipped success template uses them (for the benchmarks' equivalent
template), with the '+' escaped as our HTML escaper writes it."""
import re
import time

from markupsafe import Markup, escape

_HIDDEN = re.compile(
    "[\u0000-\u001f\u007f-\u009f\u00ad\u034f\u0600-\u0605\u061c\u06dd\u070f\u0890\u0891\u08e2"
    "\u115f\u1160\u17b4\u17b5\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\u3164\ufeff\uffa0"
    "\ufff0-\ufffb\U000110bd\U000110cd\U00013430-\U0001343f\U0001bca0-\U0001bca3\U0001d173-\U0001d17a"
    "\U000e0000-\U000e00ff\U000e01f0-\U000e0fff]")


def _html(text):
    return Markup(str(escape(text)).replace("+", "&#43;"))


def visible(value):
    return _html(_HIDDEN.sub(lambda m: "[U+%04X]" % ord(m.group()), str(value)))


def date(seconds):
    """Layout "Monday, 2 January 2006, 15:04:05 MST (UTC-07:00)"."""
    t = time.localtime(seconds)
    off = t.tm_gmtoff // 60
    sign = "-" if off < 0 else "+"
    text = "%s, %d %s, %s %s (UTC%s%02d:%02d)" % (
        time.strftime("%A", t), t.tm_mday, time.strftime("%B %Y", t), time.strftime("%H:%M:%S", t),
        t.tm_zone, sign, abs(off) // 60, abs(off) % 60)
    return _html(text)


def install(env):
    env.filters["visible"] = visible
    env.filters["date"] = date
    return env
