"""The Setup map page of `peisim explain --all --html`, loaded in headless Chromium.

Builds the map of the default platform as a page and as JSON, opens the page from its file (it must need
nothing else), and checks that the grid has one cell per Setup offset, coloured by the block each drives,
that clicking an offset shows exactly the fields and values the JSON gives for it, that the filters keep
the offsets that drive the chosen block or field, and that the waits bar is drawn. A screenshot of the
page after a click stays in the output folder.

Exit status: 0 pass, 1 fail, 77 skip (Chromium, its driver or Selenium missing: scripts/install-deps.sh).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def start_browser(user_data_dir):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        print("SKIP: Selenium is not installed (Debian package python3-selenium)")
        sys.exit(SKIP)
    chromium = os.environ.get("PEISIM_CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("PEISIM_CHROMEDRIVER") or shutil.which("chromedriver")
    if chromium is None or driver is None:
        print("SKIP: chromium or chromedriver is not on PATH (Debian packages chromium, chromium-driver)")
        sys.exit(SKIP)
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1600,1200",
                 f"--user-data-dir={user_data_dir}"):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root with its sandbox
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


def run_peisim(peisim, *arguments):
    completed = subprocess.run([peisim, *arguments], capture_output=True, text=True, timeout=300)
    check(completed.returncode == 0, f"peisim {' '.join(arguments)} failed: {completed.stderr.strip()}")
    return completed.stdout


def block_of(name):
    dot = name.find(".")
    space = name.find(" ")
    if dot < 0 or (0 <= space < dot):
        return "boot"
    return name[:dot]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peisim", required=True)
    parser.add_argument("--out", required=True, help="folder for the page, the CSV and the screenshot")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    page_file = os.path.join(args.out, "map.html")
    csv_file = os.path.join(args.out, "map.csv")
    run_peisim(args.peisim, "explain", "--all", "--jobs", "4", "--html", page_file, "--csv", csv_file)
    expected = json.loads(run_peisim(args.peisim, "explain", "--all", "--jobs", "4", "--json"))
    drives = {int(entry["offset"], 16): entry for entry in expected["offsets"]}
    check(len(drives) > 10, "the default platform's map drives fields")

    with open(page_file, encoding="utf-8") as stream:
        html = stream.read()
    # Self-contained: nothing to fetch, no external script, style or image.
    for pattern in (r"<script[^>]*\ssrc=", r"<link\b", r"<img\b", r"url\(", r"https?://", r"@import"):
        check(re.search(pattern, html) is None, f"the page refers to something outside it ({pattern})")

    with open(csv_file, encoding="utf-8", newline="") as stream:
        rows = stream.read().split("\r\n")
    check(rows[0] == "offset,baseline_byte,block,field,baseline,0x00,0x01,0x02,0x03,0x80,0xff", rows[0])
    field_rows = [row for row in rows[1:] if row and row.split(",")[3]]
    check(len(field_rows) == sum(len(entry["drives"]) for entry in drives.values()),
          "the CSV has one row per offset and field it drives")

    with tempfile.TemporaryDirectory(prefix="peisim-browser-") as profile:
        browser = start_browser(profile)
        try:
            browser.get("file://" + os.path.abspath(page_file))
            cells = browser.execute_script(
                "return [...document.querySelectorAll('#grid .cell')].map(c => "
                "[Number(c.dataset.offset), c.classList.contains('drives'),"
                " getComputedStyle(c).backgroundColor + ' ' + getComputedStyle(c).backgroundImage]);")
            check(len(cells) == 4000, f"the grid has {len(cells)} cells, not one per Setup offset (4000)")
            check([cell[0] for cell in cells] == list(range(4000)), "cells in offset order")
            legend = dict(browser.execute_script(
                "return JSON.parse(document.getElementById('map-data').textContent).blocks;"))
            colour_of = {block: browser.execute_script(
                "const e = document.createElement('div'); e.style.background = arguments[0];"
                "document.body.appendChild(e); const s = getComputedStyle(e);"
                "const c = s.backgroundColor + ' ' + s.backgroundImage; e.remove(); return c;",
                colour) for block, colour in legend.items()}
            grey = cells[next(offset for offset in range(4000) if offset not in drives)][2]
            for offset, driving, colour in cells:
                check(driving == (offset in drives), f"cell {offset:#x}: drives {driving}, JSON says {offset in drives}")
                if offset not in drives:
                    check(colour == grey, f"cell {offset:#x} drives nothing but is coloured {colour}")
                    continue
                blocks = {block_of(d["name"]) for d in drives[offset]["drives"]}
                if len(blocks) == 1:
                    (block,) = blocks
                    check(colour == colour_of[block], f"cell {offset:#x} drives {block} but is {colour}")
                else:
                    # Told apart by its pattern, not by a colour alone.
                    check("gradient" in colour, f"cell {offset:#x} drives several blocks but is {colour}")
            check(len(set(colour_of.values())) == len(colour_of), f"two blocks look the same: {colour_of}")

            # Clicking an offset shows its fields with the values of every probe.
            offset = 0x1E6 if 0x1E6 in drives else min(drives)
            browser.execute_script("document.querySelector(`#grid .cell[data-offset='${arguments[0]}']`).click();",
                                   offset)
            heading = browser.execute_script("return document.getElementById('details-offset').textContent;")
            check(heading == f"Setup {offset:#05x}", f"the details show {heading!r} after clicking {offset:#x}")
            shown = browser.execute_script(
                "return [...document.querySelectorAll('#details-fields tr.driven')].map(r => "
                "[...r.children].map(c => c.textContent));")
            want = [[d["name"], d["baseline"], *d["probes"].values()] for d in drives[offset]["drives"]]
            check(shown == want, f"the details of {offset:#x} show {shown}, the JSON says {want}")
            browser.save_screenshot(os.path.join(args.out, "map.png"))

            # The filters keep exactly the offsets that drive the chosen block, or a field by its name.
            block = next(b for b in legend if b != "boot")
            browser.execute_script(
                "const s = document.getElementById('block-filter'); s.value = arguments[0];"
                "s.dispatchEvent(new Event('change'));", block)
            kept = browser.execute_script(
                "return [...document.querySelectorAll('#grid .cell:not(.dim)')].map(c => Number(c.dataset.offset));")
            want_kept = sorted(o for o, e in drives.items() if any(block_of(d["name"]) == block for d in e["drives"]))
            check(sorted(kept) == want_kept, f"the block filter {block} keeps {len(kept)} offsets, not {len(want_kept)}")
            field = drives[offset]["drives"][0]["name"]
            browser.execute_script(
                "const s = document.getElementById('block-filter'); s.value = ''; s.dispatchEvent(new Event('change'));"
                "const f = document.getElementById('field-filter'); f.value = arguments[0];"
                "f.dispatchEvent(new Event('input'));", field)
            kept = browser.execute_script(
                "return [...document.querySelectorAll('#grid .cell:not(.dim)')].map(c => Number(c.dataset.offset));")
            want_kept = sorted(o for o, e in drives.items()
                               if any(field.lower() in d["name"].lower() for d in e["drives"]))
            check(offset in kept and sorted(kept) == want_kept, f"the field filter {field} keeps {kept}")

            waits = browser.execute_script("return document.querySelectorAll('#waits-bar rect.wait').length;")
            check(waits > 0, "the waits bar shows the baseline's waits")
            # On a 1280x800 screen: every column of a row is labelled, and the details stay beside the grid and
            # in view when the page is scrolled to the grid's last row.
            browser.set_window_size(1280, 800)
            labels = browser.execute_script("return [...document.querySelectorAll('#grid .column')].map(e => e.textContent);")
            check(labels == [f"{column % 16:x}" for column in range(64)], f"column labels {labels}")
            groups = browser.execute_script("return [...document.querySelectorAll('#grid .columns')].map(e => e.textContent);")
            check(groups == ["+0x00", "+0x10", "+0x20", "+0x30"], f"column group labels {groups}")
            browser.execute_script("document.querySelector(`#grid .cell[data-offset='3999']`).scrollIntoView();")
            left, top, bottom, right, grid_right, width, height = browser.execute_script(
                "const d = document.getElementById('details-offset').getBoundingClientRect();"
                "const g = document.getElementById('grid').getBoundingClientRect();"
                "return [d.left, d.top, d.bottom, d.right, g.right, innerWidth, innerHeight];")
            check(left >= grid_right and right <= width, f"the details ({left}..{right}) are not beside the grid "
                  f"(ending at {grid_right}) within {width}")
            check(0 <= top and bottom <= height, f"the details ({top}..{bottom}) are out of view (0..{height})")
            browser.save_screenshot(os.path.join(args.out, "map-1280x800.png"))

            errors = [entry for entry in browser.get_log("browser") if entry.get("level") == "SEVERE"]
            check(not errors, f"the page logged errors: {errors}")
        finally:
            browser.quit()
    print(f"PASS: 4000 cells, {len(drives)} driving; screenshot {os.path.join(args.out, 'map.png')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
