#!/usr/bin/env python3
"""Writes the Setup images of the golden cases (run it in this folder; the images are committed)."""
IMAGES = {
    "zeros.bin": bytes(4000),
    "ones.bin": b"\xff" * 4000,
    # Every byte nonzero and unlike its neighbours, in two patterns: a copy that reads another offset or
    # width then changes a field, and every bit of a driven byte is 1 in one image and 0 in the other for
    # most bytes.
    "varied-a.bin": bytes(1 + (i * 131 + 7) % 255 for i in range(4000)),
    "varied-b.bin": bytes(1 + (i * 59 + 200) % 255 for i in range(4000)),
}
for name, data in IMAGES.items():
    with open(name, "wb") as f:
        f.write(data)
