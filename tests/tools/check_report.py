#!/usr/bin/env python3
"""Checks a stream report as Chromium rendered it against the run that wrote it.

   check_report.py RUN.json DOM.html SCREENSHOT.png

RUN.json is the probe's --json answer for the run, DOM.html what `chromium --dump-dom` gave
for the report, SCREENSHOT.png the rendered page. Prints one line per failed check and exits
non-zero when any failed.
"""
import json
import re
import struct
import sys
import zlib
from html.parser import HTMLParser


class Elements(HTMLParser):
    """Every element of the rendered page: its tag, attributes and the ids of its ancestors."""

    def __init__(self):
        super().__init__()
        self.elements = []
        self.stack = []
        self.texts = []  # every piece of text, in order

    def handle_data(self, data):
        if data.strip():
            self.texts.append(data.strip())

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.elements.append((tag, attributes, [a.get("id") for a in self.stack]))
        if tag not in ("line", "circle", "rect", "path", "meta", "br"):
            self.stack.append(attributes)

    def handle_startendtag(self, tag, attrs):
        self.elements.append((tag, dict(attrs), [a.get("id") for a in self.stack]))

    def handle_endtag(self, tag):
        if self.stack and tag not in ("line", "circle", "rect", "path", "meta", "br"):
            self.stack.pop()


def pixels(png_path):
    """The PNG's width, height and RGB rows (8-bit RGB or RGBA, as Chromium writes)."""
    data = open(png_path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height, kind = 8, b"", 0, 0, 0
    while pos < len(data):
        length, name = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if name == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            if depth != 8 or kind not in (2, 6):
                raise ValueError("PNG colour type %d depth %d not read here" % (kind, depth))
        elif name == b"IDAT":
            idat += body
        pos += 12 + length
    step = 3 if kind == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind_of_filter, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind_of_filter == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind_of_filter == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind_of_filter == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind_of_filter == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                row[i] = (row[i] + pred) & 0xFF
        rows.append([tuple(row[i:i + 3]) for i in range(0, stride, step)])
        previous = row
    return width, height, rows


def near(colour, target, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


def on_line(colour, line, least=0.4, tolerance=12):
    """Whether a pixel is the line's colour drawn over white, anti-aliased down to `least`."""
    weights = [(255 - c) / (255 - t) for c, t in zip(colour, line)]
    w = sum(weights) / 3
    blend = tuple(255 - w * (255 - t) for t in line)
    return w >= least and near(colour, blend, tolerance)


def main():
    run = json.load(open(sys.argv[1]))
    page = Elements()
    page.feed(open(sys.argv[2], encoding="utf-8").read())
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    intervals = run["callbacks"] - 1
    series = [a for t, a, up in page.elements if t == "path" and a.get("class") == "series"]
    check(len(series) == 1, "one callback-period path in the rendered page, not %d" % len(series))
    if series:
        # One horizontal step per interval, over the time it covers.
        points = re.findall(r"H(-?[0-9.]+)", series[0].get("d", ""))
        check(series[0].get("data-points") == str(intervals),
              "period path says %s points; the run had %d intervals"
              % (series[0].get("data-points"), intervals))
        check(len(points) == intervals,
              "period path draws %d points; the run had %d intervals" % (len(points), intervals))

    bars = [a for t, a, up in page.elements if t == "rect" and "histogram" in up]
    counted = sum(int(a.get("data-count", "0")) for a in bars)
    check(bars and counted == intervals,
          "histogram bars count %d intervals; the run had %d" % (counted, intervals))

    latency = [a for t, a, up in page.elements if t == "rect" and a.get("class") == "latency"]
    check(len(latency) == 4, "four latency bars, not %d" % len(latency))
    if latency:
        check(latency[0].get("data-samples") == str(run["roundTripSamples"]),
              "round-trip bar %s samples; the run found %s"
              % (latency[0].get("data-samples"), run["roundTripSamples"]))

    scripted = sum(1 for e in run["timeline"] if e["event"] == "script")
    marks = sum(1 for t, a, up in page.elements if t == "g" and a.get("class") == "script")
    check(scripted == 3 and marks == scripted,
          "%d script marks for %d script entries that ran (3 expected)" % (marks, scripted))
    heard = sum(1 for e in run["timeline"] if e["event"] in ("reset request", "resync request"))
    messages = sum(1 for t, a, up in page.elements if t == "g" and a.get("class") == "message")
    check(heard >= 2 and messages == heard,
          "%d host-message marks for %d reset or resync requests" % (messages, heard))

    # The host's stall: the settings name the time of the blocked callback on the plot's axis,
    # its mark stands there, and the plot's longest step (the interval the stall made) starts
    # at the mark. A device stall before it holds the stream position back from that axis.
    stall = [e["seconds"] for e in run["timeline"] if e["event"] == "host stall"]
    check(len(stall) == 1 and run["stall"]["happened"],
          "one host-stall event in the run, not %d" % len(stall))
    label = page.texts[page.texts.index("host stall") + 1] if "host stall" in page.texts else ""
    named = re.match(r"500 ms at ([0-9.]+) s ", label)
    check(named and stall and named.group(1) == "%.2f" % stall[0],
          "the settings say \"%s\"; the host stall's event is at %s s" % (label, stall))
    # Each mark is a group whose first child is its line.
    mark_x = [float(page.elements[i + 1][1]["x1"]) for i, (t, a, up) in enumerate(page.elements)
              if t == "g" and a.get("class") == "stall" and i + 1 < len(page.elements)]
    seconds = [a.get("data-seconds") for t, a, up in page.elements
               if t == "g" and a.get("class") == "stall"]
    check(len(mark_x) == 1 and stall and seconds == ["%.3f" % stall[0]],
          "one stall mark at the host stall's time %s, not %s" % (stall, seconds))
    if series and len(mark_x) == 1:
        steps, x = [], 0.0
        for command, value in re.findall(r"([MVH])(-?[0-9.]+)", series[0].get("d", "")):
            if command in "MH":
                if command == "H":
                    steps.append((float(value) - x, x))
                x = float(value)
        longest = max(steps)[1] if steps else -1
        check(abs(longest - mark_x[0]) < 0.6,
              "the plot's longest step starts at x=%.1f, the stall mark stands at x=%.1f"
              % (longest, mark_x[0]))

    # Self-contained: nothing to run, nothing to fetch.
    check(not any(t == "script" for t, a, up in page.elements), "a script element in the page")
    outside = [a for t, a, up in page.elements
               for k, v in a.items() if k in ("src", "href") and v]
    check(not outside, "the page refers to other files: %s" % outside)

    width, height, rows = pixels(sys.argv[3])
    check(width >= 900 and height >= 1000, "screenshot only %dx%d" % (width, height))
    # The period line, #2166ac 1.2 px wide: a steady stream draws it flat, anti-aliased over
    # two rows, none of which need be the pure colour.
    blue_line = sum(1 for row in rows for c in row if on_line(c, (0x21, 0x66, 0xAC)))
    histogram = sum(1 for row in rows for c in row if near(c, (0x43, 0x93, 0xC3), 8))
    check(blue_line >= intervals, "the period line covers %d pixels of the screenshot, "
          "fewer than its %d points" % (blue_line, intervals))
    check(histogram >= 200, "the histogram bars cover only %d pixels" % histogram)

    for f in failures:
        print("FAIL: " + f)
    print("report: %d intervals, %d script marks, %d host messages; %s"
          % (intervals, marks, messages, "passed" if not failures else "FAILED"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
