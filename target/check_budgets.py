"""Checks the PEIM image against its budgets and the stack figure of `peisim report` against the image's code.

budgets: the image file (the report's default, or --image) may not exceed 12 KiB and the worst-case stack of the post-memory pass, as the report
finds it, may not exceed 10 KiB and must be a bound.

walk: the pass's stack is found a second way, from the linked image alone: its code is disassembled and
every path from the pass is followed, adding what each instruction does to the stack pointer (pushes, pops,
the frame set up and released, the return address of each call, the arguments a callee removes itself) and
the deepest callee at each call. The report may not be below that figure (it would miss a routine or a
frame) and may exceed it by a few words per routine only: the compiler's figure of a frame is an upper bound
that can count a word or two the code never holds at a call.
"""
import argparse
import re
import subprocess
import sys

from check_image import map_address


def routine_address(map_path, name):
    """Relative address of a routine: its symbol in the linker map or, for a routine the link-time optimiser
    made local, the start of its own code section (.text$NAME)."""
    address = map_address(map_path, name)
    if address is not None:
        return address
    with open(map_path, encoding="utf-8", errors="replace") as map_file:
        lines = map_file.read().split("\n")
    for i, line in enumerate(lines):
        if line.strip() == ".text$" + name and i + 1 < len(lines):
            found = re.match(r"\s+0x([0-9a-f]+)\s+0x[0-9a-f]+", lines[i + 1])
            if found:
                return int(found.group(1), 16)
    return None

IMAGE_BUDGET_BYTES = 12 * 1024
STACK_BUDGET_BYTES = 10 * 1024
# The report counts frames as the compiler states them; the walk counts instructions. Both include the
# return addresses; along the deepest path (some eight routines) the compiler's figures may exceed the
# walk by a few words each.
WALK_TOLERANCE_BYTES = 64
PASS = "PostMemoryPolicyPass"


def run_report(peisim, image=None, callgraphs=None):
    command = [peisim, "report"] + (["--image", image] if image else [])
    command += ["--callgraphs", callgraphs] if callgraphs is not None else []
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"peisim report failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def report_figures(text):
    size = re.search(r"size: (\d+) bytes in the file", text)
    stack = re.search(r"from " + PASS + r": (\d+) bytes \(([^)]*)\)", text)
    if size is None or stack is None:
        sys.exit("peisim report printed no image size or no stack figure for " + PASS + ":\n" + text)
    return int(size.group(1)), int(stack.group(1)), "no bound known" not in stack.group(2)


def check_budgets(report):
    size, stack, bounded = report_figures(report)
    problems = []
    if size > IMAGE_BUDGET_BYTES:
        problems.append(f"the image is {size} bytes, over its budget of {IMAGE_BUDGET_BYTES} bytes by "
                        f"{size - IMAGE_BUDGET_BYTES}")
    if not bounded:
        reason = re.search(r"no bound because of (.*)", report)
        problems.append(f"the worst-case stack from {PASS} has no bound ({stack} bytes known; "
                        f"{reason.group(1) if reason else 'no reason given'}); its budget is "
                        f"{STACK_BUDGET_BYTES} bytes")
    elif stack > STACK_BUDGET_BYTES:
        problems.append(f"the worst-case stack from {PASS} is {stack} bytes, over its budget of "
                        f"{STACK_BUDGET_BYTES} bytes by {stack - STACK_BUDGET_BYTES}")
    print(f"image {size} bytes (budget {IMAGE_BUDGET_BYTES}); stack from {PASS} {stack} bytes "
          f"(budget {STACK_BUDGET_BYTES})")
    return problems


INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*$")


def disassemble(objdump, image):
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", image], capture_output=True, text=True,
                          check=True).stdout
    code = {}
    order = []
    for line in text.splitlines():
        found = INSTRUCTION.match(line)
        if found is None or found.group(2).startswith("("):
            continue
        address = int(found.group(1), 16)
        code[address] = (found.group(2), found.group(3))
        order.append(address)
    following = {address: order[i + 1] if i + 1 < len(order) else None for i, address in enumerate(order)}
    return code, following


def direct_target(operands):
    found = re.match(r"^(?:0x)?([0-9a-f]+)\b", operands)
    return int(found.group(1), 16) if found else None


def immediate(operands, register_operand):
    found = re.match(r"^\$0x([0-9a-f]+)," + re.escape(register_operand) + "$", operands)
    return int(found.group(1), 16) if found else None


class StackWalk:
    """Deepest stack of a routine, its own return address included, followed through every path."""

    def __init__(self, code, following):
        self.code = code
        self.following = following
        self.starts = {direct_target(operands) for mnemonic, operands in code.values()
                       if mnemonic.startswith("call") and direct_target(operands) is not None}
        self.depths = {}
        self.returns = {}  # whether a routine has a path that returns
        self.pops = {}  # argument bytes a routine removes itself on return (ret $N)
        self.active = set()
        self.problems = []

    def depth(self, start):
        if start in self.depths:
            return self.depths[start]
        if start in self.active:
            self.problems.append(f"recursion through {start:#x}")
            return 0
        self.active.add(start)
        deepest = 0
        returns = False
        seen = {}
        pending = [(start, 4, None)]  # the caller's call pushed the return address
        while pending:
            address, used, frame = pending.pop()
            while address is not None:
                if seen.get(address, -1) >= used:
                    break
                if address in seen:
                    self.problems.append(f"{address:#x} reached with {seen[address]} and {used} bytes in use")
                seen[address] = used
                if address not in self.code:
                    self.problems.append(f"a path from {start:#x} leaves the code at {address:#x}")
                    break
                mnemonic, operands = self.code[address]
                deepest = max(deepest, used)
                if mnemonic.startswith("push"):
                    used += 4
                elif mnemonic.startswith("pop"):
                    used -= 4
                elif mnemonic.startswith("sub") and immediate(operands, "%esp") is not None:
                    used += immediate(operands, "%esp")
                elif mnemonic.startswith("add") and immediate(operands, "%esp") is not None:
                    used -= immediate(operands, "%esp")
                elif mnemonic.startswith("lea") and operands.endswith("(%esp),%esp"):
                    offset = re.match(r"^(-?0x[0-9a-f]+)?\(%esp\),%esp$", operands)
                    used -= int(offset.group(1), 16) if offset and offset.group(1) else 0
                elif mnemonic.startswith("mov") and operands == "%esp,%ebp":
                    frame = used
                elif mnemonic.startswith("lea") and operands.endswith("(%ebp),%esp") and frame is not None:
                    # clang's epilogue after a realigned frame: back to the frame pointer's offset.
                    offset = re.match(r"^(-?0x[0-9a-f]+)?\(%ebp\),%esp$", operands)
                    used = frame - (int(offset.group(1), 16) if offset and offset.group(1) else 0)
                elif mnemonic.startswith("and") and re.match(r"^\$0xfffffff[0-9a-f],%esp$", operands):
                    # A frame realigned for 8- or 16-byte data: up to that alignment less 4 bytes more.
                    used += (0x100000000 - int(operands.split(",")[0][1:], 16)) - 4
                elif mnemonic.startswith("call"):
                    target = direct_target(operands)
                    # A call through a pointer leaves its return address here; the callee runs in another
                    # module, on top of what this module uses.
                    deepest = max(deepest, used + (self.depth(target) if target is not None else 4))
                    if target is not None and not self.returns.get(target, True):
                        break  # the callee never returns: what follows belongs to another path
                    used -= self.pops.get(target, 0)
                elif mnemonic.startswith("ret"):
                    returns = True
                    popped = re.match(r"^\$0x([0-9a-f]+)$", operands)
                    self.pops[start] = int(popped.group(1), 16) if popped else 0
                    break
                elif mnemonic.startswith("jmp"):
                    target = direct_target(operands)
                    if target is None:
                        break  # the image has no jump tables: an indirect jump leaves the module
                    if target in self.starts and target != start:
                        # A tail call: the callee takes over this routine's return address.
                        deepest = max(deepest, used - 4 + self.depth(target))
                        returns |= self.returns.get(target, True)
                        break
                    address = target
                    continue
                elif mnemonic.startswith("j") or mnemonic.startswith("loop"):
                    target = direct_target(operands)
                    if target is not None:
                        pending.append((target, used, frame))
                elif mnemonic in ("leave", "enter") or operands.endswith(",%esp"):
                    self.problems.append(f"{mnemonic} {operands} at {address:#x}: stack change not followed")
                deepest = max(deepest, used)
                address = self.following[address]
        self.active.discard(start)
        self.depths[start] = deepest
        self.returns[start] = returns
        return deepest


def check_walk(report, image, map_path, objdump):
    _, stack, bounded = report_figures(report)
    start = routine_address(map_path, PASS)
    if start is None:
        return [f"{PASS} not found in {map_path}"]
    code, following = disassemble(objdump, image)
    walk = StackWalk(code, following)
    walked = walk.depth(start)
    problems = [f"the walk of the image's code: {problem}" for problem in walk.problems]
    print(f"stack from {PASS}: report {stack} bytes, walk of the image's code {walked} bytes")
    if not bounded:
        problems.append(f"the report knows no bound for {PASS}, the walk finds {walked} bytes")
    elif stack < walked:
        problems.append(f"the report's {stack} bytes are below the {walked} bytes the image's code can use")
    elif stack - walked > WALK_TOLERANCE_BYTES:
        problems.append(f"the report's {stack} bytes exceed the walk's {walked} bytes by {stack - walked}, "
                        f"more than {WALK_TOLERANCE_BYTES}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("check", choices=["budgets", "walk"])
    parser.add_argument("--peisim", required=True)
    parser.add_argument("--image")
    parser.add_argument("--map")
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("--callgraphs", help="the report's --callgraphs (default: the report's own default)")
    args = parser.parse_args()
    report = run_report(args.peisim, args.image, args.callgraphs)
    if args.check == "budgets":
        problems = check_budgets(report)
    else:
        if not args.image or not args.map:
            parser.error("walk needs --image and --map")
        problems = check_walk(report, args.image, args.map, args.objdump)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
