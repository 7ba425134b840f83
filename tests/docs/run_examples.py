"""Runs every example of a Markdown page and checks what it shows.

Each fenced block of the page is an example, by its info string:

- no info string, or `console`: a session. A line starting with `$ ` is a command (bash, in the page's
  working folder); the lines after it, up to the next command, are what it prints (stdout and stderr
  together). A line that is just `...` stands for any number of lines; `[...]` inside a line for any text.
  A command that shows no output may print anything; a command must exit with status 0 unless the block
  says otherwise with `$ ` lines ending in `# exit N`.
- `sh`: commands, one per line (`\\` continues a line); each must exit with status 0.
- `toml`: a fragment of a platform description: peisim boots it (alone, with the default platform's
  files beside it), so every key shown must be known and every value valid.
- `synopsis`: the form of a command with placeholders: shown, never run.

A kind may be followed by `needs-image`: the block runs only where the module's PE32 image was built
(`fwfile`, `--foundation qemu`), and is skipped with a note elsewhere. Any other info string is an
error, so that an example cannot slip out of the test. The commands of one
page run in order in one fresh folder, with peisim and fwfile first on PATH, the default platform's
microcode files in `microcode/`, a zero Setup image `setup.bin`, and the module's image
`ProcessorPolicyPeim.efi` (and its link map) when it was built.

Exit status 0 when every example holds, 1 otherwise (each failure is printed).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ANY_LINES = "..."
ANY_TEXT = "[...]"


def blocks(text):
    """(info string, line number, lines) of every fenced block."""
    found = []
    lines = text.split("\n")
    index = 0
    while index < len(lines):
        match = re.match(r"^(`{3,})(.*)$", lines[index])
        if not match:
            index += 1
            continue
        fence, info = match.group(1), match.group(2).strip()
        start = index + 1
        end = start
        while end < len(lines) and not lines[end].startswith(fence):
            end += 1
        found.append((info, start, lines[start:end]))
        index = end + 1
    return found


def line_pattern(expected):
    parts = expected.rstrip().split(ANY_TEXT)
    return re.compile("^" + ".*?".join(re.escape(part) for part in parts) + "$")


def matches(expected, actual):
    """Whether the actual lines fit the expected ones, with `...` lines and `[...]` texts."""
    actual = [line.rstrip() for line in actual]
    patterns = [None if line.strip() == ANY_LINES else line_pattern(line) for line in expected]
    memo = {}

    def fit(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(patterns):
            result = j == len(actual)
        elif patterns[i] is None:
            result = any(fit(i + 1, k) for k in range(j, len(actual) + 1))
        else:
            result = j < len(actual) and patterns[i].match(actual[j]) is not None and fit(i + 1, j + 1)
        memo[(i, j)] = result
        return result

    return fit(0, 0)


class Page:
    def __init__(self, path, folder, environment):
        self.path = path
        self.folder = folder
        self.environment = environment
        self.failures = []

    def fail(self, line, message):
        self.failures.append(f"{self.path}:{line}: {message}")

    def run(self, command, timeout=600):
        return subprocess.run(["bash", "-c", command], cwd=self.folder, env=self.environment,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)

    def session(self, start, lines):
        commands = []
        for offset, line in enumerate(lines):
            if line.startswith("$ "):
                commands.append((start + offset + 1, line[2:], []))
            elif commands:
                commands[-1][2].append(line)
            elif line.strip():
                self.fail(start + offset + 1, "output before the first command ('$ ...')")
        if not commands:
            self.fail(start, "a session block without a command ('$ ...'): give it an info string")
        for number, command, expected in commands:
            status = 0
            exit_match = re.search(r"\s+# exit (\d+)$", command)
            if exit_match:
                status = int(exit_match.group(1))
                command = command[: exit_match.start()]
            completed = self.run(command)
            output = completed.stdout.split("\n")
            if output and output[-1] == "":
                output.pop()
            if completed.returncode != status:
                self.fail(number, f"'{command}' exited with {completed.returncode}, not {status}:\n"
                                  + "\n".join(output[-20:]))
                continue
            while expected and not expected[-1].strip():
                expected.pop()
            if expected and not matches(expected, output):
                self.fail(number, f"'{command}' printed something else.\n--- shown\n" + "\n".join(expected)
                          + "\n--- printed\n" + "\n".join(output[:200]))

    def commands(self, start, lines):
        joined, pending, first = [], "", None
        for offset, line in enumerate(lines):
            if first is None:
                first = start + offset + 1
            if line.endswith("\\"):
                pending += line[:-1] + " "
                continue
            command = (pending + line).strip()
            pending = ""
            if command and not command.startswith("#"):
                joined.append((first, command))
            first = None
        for number, command in joined:
            completed = self.run(command)
            if completed.returncode != 0:
                self.fail(number, f"'{command}' exited with {completed.returncode}:\n" + completed.stdout[-2000:])

    def description(self, start, lines):
        fragment = os.path.join(self.folder, f"example-{start}.toml")
        with open(fragment, "w", encoding="utf-8") as stream:
            stream.write("\n".join(lines) + "\n")
        completed = self.run(f"peisim boot --platform {fragment}")
        if completed.returncode != 0:
            self.fail(start, "the description fragment does not boot:\n" + completed.stdout[-2000:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, action="append", help="folder with peisim or fwfile (repeatable)")
    parser.add_argument("--platforms", required=True, help="the platforms folder of the sources")
    parser.add_argument("--image", default="", help="the module's PE32 image, when built")
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()

    failures = []
    for path in args.pages:
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
        with tempfile.TemporaryDirectory(prefix="peisim-docs-") as folder:
            shutil.copytree(os.path.join(args.platforms, "microcode"), os.path.join(folder, "microcode"))
            with open(os.path.join(folder, "setup.bin"), "wb") as stream:
                stream.write(bytes(4000))
            if args.image and os.path.exists(args.image):
                shutil.copy(args.image, os.path.join(folder, "ProcessorPolicyPeim.efi"))
                # The link map beside it names the image's routines in peisim report.
                link_map = os.path.splitext(args.image)[0] + ".map"
                if os.path.exists(link_map):
                    shutil.copy(link_map, os.path.join(folder, "ProcessorPolicyPeim.map"))
            environment = dict(os.environ)
            environment["PATH"] = os.pathsep.join([os.path.abspath(path) for path in args.bin]
                                                  + [environment.get("PATH", "")])
            environment["LC_ALL"] = "C"
            page = Page(path, folder, environment)
            for info, start, lines in blocks(text):
                words = info.split()
                info = words[0] if words else ""
                if words[1:] == ["needs-image"]:
                    if not args.image or not os.path.exists(args.image):
                        print(f"{path}:{start}: skipped, this build has no PE32 image")
                        continue
                elif len(words) > 1:
                    page.fail(start, f"unknown condition '{' '.join(words[1:])}': only needs-image")
                    continue
                if info in ("", "console"):
                    page.session(start, lines)
                elif info == "sh":
                    page.commands(start, lines)
                elif info == "toml":
                    page.description(start, lines)
                elif info != "synopsis":
                    page.fail(start, f"a block of kind '{info}': use console, sh, toml or synopsis")
            failures += page.failures
            examples = len(blocks(text))
        print(f"{path}: {examples} examples, {len(page.failures)} failing")
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
