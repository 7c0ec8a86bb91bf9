#!/usr/bin/env python3
"""The work of bench/dump_read_bench.cpp done with Python's xml.etree.ElementTree, for comparison.

Each call reads and parses the dump afresh, like the node does:
  nodes_with_value          every `node` with bounds, text and description cleaned, those with a value
  find_node_by_resource_id  the first `node` whose resource-id ends with the id, with its centre

Usage: python3 bench/dump_read_etree.py [dump.xml]
Prints microseconds per call, wall clock and CPU time (best of 7 repeats), comparable with the
"Time" and "CPU" columns of dump_read_bench's _min rows.
"""
import re
import sys
import time
import timeit
import xml.etree.ElementTree as ET
from pathlib import Path

DEFAULT_DUMP = Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "dumps" / "large_detail_page.xml"
_WS = re.compile(r"\s+")
_DIGITS = re.compile(r"\d+")


def clean_text(value):
    value = value.replace("\u200b", "").replace("\ufeff", "").replace("\u00a0", " ")
    return _WS.sub(" ", value).strip()


def parse_bounds(raw):
    return [int(n) for n in _DIGITS.findall(raw)]


def nodes(path):
    text = Path(path).read_bytes().decode("utf-8")
    return ET.fromstring(text).iter("node")


def nodes_with_value(path):
    out = []
    for node in nodes(path):
        bounds = node.get("bounds")
        if not bounds:
            continue
        record = {
            "text": clean_text(node.get("text", "")),
            "content_desc": clean_text(node.get("content-desc", "")),
            "resource_id": node.get("resource-id", ""),
            "class_name": node.get("class", ""),
            "clickable": node.get("clickable") == "true",
            "selected": node.get("selected") == "true",
            "bounds": parse_bounds(bounds),
        }
        if record["text"] or record["content_desc"]:
            record["value"] = record["text"] or record["content_desc"]
            out.append(record)
    return out


def find_node_by_resource_id(path, resource_id):
    for node in nodes(path):
        rid = node.get("resource-id", "")
        if rid == resource_id or rid.endswith(resource_id):
            bounds = node.get("bounds")
            center = None
            if bounds:
                x1, y1, x2, y2 = parse_bounds(bounds)
                center = ((x1 + x2) // 2, (y1 + y2) // 2)
            return {"text": clean_text(node.get("text", "")), "hint": clean_text(node.get("hint", "")),
                    "content_desc": clean_text(node.get("content-desc", "")), "bounds": bounds,
                    "center": center, "resource_id": rid}
    return None


def per_call_us(fn, repeat=7):
    """(wall, cpu) microseconds per call, each the best of `repeat` runs."""
    out = []
    for clock in (time.perf_counter, time.process_time):
        timer = timeit.Timer(fn, timer=clock)
        number, _ = timer.autorange()
        out.append(min(timer.repeat(repeat=repeat, number=number)) / number * 1e6)
    return out


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_DUMP
    found = find_node_by_resource_id(path, "com.shizhuang.duapp:id/buyButton")
    assert found is not None, "buyButton not found"
    rows = [("nodes_with_value", lambda: nodes_with_value(path)),
            ("find_node_by_resource_id", lambda: find_node_by_resource_id(path, "com.shizhuang.duapp:id/buyButton"))]
    print(f"nodes with a value: {len(nodes_with_value(path))}")
    for name, fn in rows:
        wall, cpu = per_call_us(fn)
        print(f"etree {name:26s} {wall:10.1f} us/call wall {cpu:10.1f} us/call cpu")


if __name__ == "__main__":
    main()
