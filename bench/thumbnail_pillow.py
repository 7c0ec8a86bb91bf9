#!/usr/bin/python3
"""Pillow doing what crop_thumbnail does, for comparison with bench/thumbnail_bench.

Usage:
    THUMBNAIL_BENCH_PNG=/tmp/qox_shot.png build/bench/thumbnail_bench
    /usr/bin/python3 bench/thumbnail_pillow.py /tmp/qox_shot.png [our_thumbnail.jpg]

Opens the PNG, converts it to RGB, crops the 1080 x 1080 main-image box, scales it to 400 x 400
with Image.BICUBIC and saves a JPEG with quality 82 and optimised Huffman tables; prints the
median time per thumbnail and the JPEG size.
"""
import io
import statistics
import sys
import time

import PIL
from PIL import Image

BOX = (0, 300, 1080, 1380)
MAX_SIDE = 400


def thumbnail(path):
    with Image.open(path) as img:
        img = img.convert("RGB")
        crop = img.crop(BOX)
        width, height = crop.size
        if width > MAX_SIDE or height > MAX_SIDE:
            if width >= height:
                size = (MAX_SIDE, max(1, round(height * MAX_SIDE / width)))
            else:
                size = (max(1, round(width * MAX_SIDE / height)), MAX_SIDE)
            crop = crop.resize(size, Image.BICUBIC)
        out = io.BytesIO()
        crop.save(out, format="JPEG", quality=82, optimize=True)
        return out.getvalue()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    path = sys.argv[1]
    thumbnail(path)  # warm-up
    times = []
    cpu_times = []
    deadline = time.perf_counter() + 2.0
    size = 0
    while time.perf_counter() < deadline or len(times) < 10:
        start, cpu_start = time.perf_counter(), time.process_time()
        size = len(thumbnail(path))
        times.append((time.perf_counter() - start) * 1000.0)
        cpu_times.append((time.process_time() - cpu_start) * 1000.0)
    print(f"pillow {PIL.__version__}")
    print(f"iterations {len(times)}")
    print(f"median_ms {statistics.median(times):.2f}")
    print(f"min_ms {min(times):.2f}")
    print(f"median_cpu_ms {statistics.median(cpu_times):.2f}")
    print(f"jpeg_bytes {size}")
    if len(sys.argv) == 3:
        # Mean absolute difference per channel against another thumbnail (ours), 0..255.
        ours = Image.open(sys.argv[2]).convert("RGB")
        theirs = Image.open(io.BytesIO(thumbnail(path))).convert("RGB")
        if ours.size != theirs.size:
            print(f"size_mismatch {ours.size} {theirs.size}")
        else:
            a, b = ours.tobytes(), theirs.tobytes()
            print(f"mean_abs_diff {sum(abs(x - y) for x, y in zip(a, b)) / len(a):.3f}")


if __name__ == "__main__":
    main()
