#!/usr/bin/env python3
"""Assembles the Vireo debug handler and writes the word array the driver downloads.

    vireo_handler.py vireo_handler.s vireo_handler.inc

A two-pass assembler for the Tarn instructions the handler uses, with two pseudo-instructions
for the comms registers: `tx Rd` writes Rd to the transmit register, `rx Rd` reads the receive
register into Rd (the core waits at either until the register is ready). An immediate of a data
instruction may be a sum of numbers and labels (`#here - there + 4`). The image is 512
words (two
halves of 32 eight-word lines); `.org ADDRESS` moves on to an offset inside the image (the
words skipped are NOPs) and fails when the code before it has run past it. The generator
checks what the driver relies on: line 0 of each half holds eight NOPs.
"""
import re
import sys

NOP = 0xE1A00000
IMAGE_WORDS = 512
CONDS = {"eq": 0, "ne": 1, "cs": 2, "hs": 2, "cc": 3, "lo": 3, "mi": 4, "pl": 5, "vs": 6, "vc": 7,
         "hi": 8, "ls": 9, "ge": 10, "lt": 11, "gt": 12, "le": 13, "al": 14}
DP = {"and": 0, "eor": 1, "sub": 2, "rsb": 3, "add": 4, "adc": 5, "sbc": 6, "rsc": 7,
      "tst": 8, "teq": 9, "cmp": 10, "cmn": 11, "orr": 12, "mov": 13, "bic": 14, "mvn": 15}
SHIFTS = {"lsl": 0, "lsr": 1, "asr": 2, "ror": 3}
REGS = {**{f"r{i}": i for i in range(16)}, "sp": 13, "lr": 14, "pc": 15}
BASES = ["b", "bl", "bkpt", "ldm", "stm", "ldr", "str", "mrs", "msr", "mrc", "mcr", "adr", *DP]


class AsmError(Exception):
    pass


def reg(text):
    t = text.strip().lower().rstrip("!")
    if t not in REGS:
        raise AsmError(f"not a register: {text}")
    return REGS[t]


def number(text, labels=None):
    """A number, or with labels a sum of numbers and labels ("a - b + 4")."""
    text = text.strip().lstrip("#").strip()
    if labels is None:
        return int(text, 0)
    total, sign = 0, 1
    for token in re.findall(r"[+-]|[^\s+-]+", text):
        if token in "+-":
            sign = 1 if token == "+" else -1
            continue
        total += sign * (labels[token] if token in labels else int(token, 0))
        sign = 1
    return total


def rotated_immediate(value):
    value &= 0xFFFFFFFF
    for rot in range(16):
        v = ((value << (2 * rot)) | (value >> (32 - 2 * rot))) & 0xFFFFFFFF if rot else value
        if v < 256:
            return (rot << 8) | v
    raise AsmError(f"immediate not encodable: {value:#x}")


def split_mnemonic(word):
    """'ldrneb' -> ('ldr', 1, 'b'); 'blne' -> ('bl', 1, '')."""
    for base in sorted(BASES, key=len, reverse=True):
        if not word.startswith(base):
            continue
        rest, cond = word[len(base):], 14
        for c, n in CONDS.items():
            if rest.startswith(c):
                cond, rest = n, rest[len(c):]
                break
        if base in ("b", "bl") and rest:
            continue
        return base, cond, rest
    raise AsmError(f"unknown instruction: {word}")


def operands(text):
    out, depth, cur = [], 0, ""
    for ch in text:
        depth += ch in "[{"
        depth -= ch in "]}"
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def operand2(ops, labels):
    """The second operand from the remaining operands: #imm, rm, or rm with a shift."""
    if ops[0].startswith("#"):
        return 0x02000000 | rotated_immediate(number(ops[0], labels))
    rm = reg(ops[0])
    if len(ops) == 1:
        return rm
    kind, amount = ops[1].split(None, 1)
    shift = SHIFTS[kind.lower()]
    if amount.strip().startswith("#"):
        return ((number(amount) & 31) << 7) | (shift << 5) | rm
    return (reg(amount) << 8) | (shift << 5) | 0x10 | rm


def reglist(text):
    mask = 0
    for part in text.strip("{} ").split(","):
        a, _, b = part.strip().partition("-")
        for r in range(reg(a), reg(b or a) + 1):
            mask |= 1 << r
    return mask


def transfer(base, rest, c, ops):
    load = 1 if base == "ldr" else 0
    rd = reg(ops[0])
    pre = re.fullmatch(r"\[\s*(\w+)\s*(?:,\s*#(-?\w+))?\s*\]", ops[1])
    post = re.fullmatch(r"\[\s*(\w+)\s*\]", ops[1]) if len(ops) == 3 else None
    if post:
        rn, off, p = reg(post.group(1)), number(ops[2]), 0
    elif pre and len(ops) == 2:
        rn, off, p = reg(pre.group(1)), number(pre.group(2) or "0"), 1
    else:
        raise AsmError(f"unsupported address: {', '.join(ops[1:])}")
    u, off = (1 if off >= 0 else 0), abs(off)
    if rest == "h":
        if off > 0xFF:
            raise AsmError("halfword offset out of range")
        return c | 0x004000B0 | (p << 24) | (u << 23) | (load << 20) | (rn << 16) | (rd << 12) | \
            ((off >> 4) << 8) | (off & 0xF)
    if rest not in ("", "b") or off > 0xFFF:
        raise AsmError("bad transfer")
    byte = 1 if rest == "b" else 0
    return c | 0x04000000 | (p << 24) | (u << 23) | (byte << 22) | (load << 20) | (rn << 16) | (rd << 12) | off


def encode(mnemonic, ops, pc, labels):
    base, cond, rest = split_mnemonic(mnemonic.lower())
    c = cond << 28
    if base in ("b", "bl"):
        off = ((labels[ops[0]] - (pc + 8)) >> 2) & 0xFFFFFF
        return c | 0x0A000000 | (0x01000000 if base == "bl" else 0) | off
    if base == "adr":
        off = labels[ops[1]] - (pc + 8)
        op = 4 if off >= 0 else 2
        return c | 0x02000000 | (op << 21) | (15 << 16) | (reg(ops[0]) << 12) | rotated_immediate(abs(off))
    if base in DP:
        op = DP[base]
        if rest not in ("", "s"):
            raise AsmError(f"bad suffix in {mnemonic}")
        s = 1 if rest == "s" or 8 <= op <= 11 else 0
        if 8 <= op <= 11:
            rd, rn, more = 0, reg(ops[0]), ops[1:]
        elif op in (13, 15):
            rd, rn, more = reg(ops[0]), 0, ops[1:]
        else:
            rd, rn, more = reg(ops[0]), reg(ops[1]), ops[2:]
        return c | (op << 21) | (s << 20) | (rn << 16) | (rd << 12) | operand2(more, labels)
    if base in ("ldr", "str"):
        return transfer(base, rest, c, ops)
    if base in ("ldm", "stm"):
        modes = {("stm", "fd"): (1, 0), ("ldm", "fd"): (0, 1)}
        if (base, rest) not in modes:
            raise AsmError(f"unsupported block transfer {mnemonic}")
        p, u = modes[(base, rest)]
        w = 1 if ops[0].endswith("!") else 0
        load = 1 if base == "ldm" else 0
        return c | 0x08000000 | (p << 24) | (u << 23) | (w << 21) | (load << 20) | (reg(ops[0]) << 16) | \
            reglist(ops[1])
    if base == "bkpt":
        comment = number(ops[0]) if ops else 0
        return 0xE1200070 | ((comment >> 4) & 0xFFF) << 8 | (comment & 0xF)
    if base == "mrs":
        return c | (0x014F0000 if ops[1].lower() == "spsr" else 0x010F0000) | (reg(ops[0]) << 12)
    if base == "msr":
        target, _, fields = ops[0].lower().partition("_")
        mask = sum(1 << "cxsf".index(f) for f in fields)
        r = 1 if target == "spsr" else 0
        if ops[1].startswith("#"):
            return c | 0x0320F000 | (r << 22) | (mask << 16) | rotated_immediate(number(ops[1]))
        return c | 0x0120F000 | (r << 22) | (mask << 16) | reg(ops[1])
    if base in ("mrc", "mcr"):
        cp = int(ops[0].lower().lstrip("p"))
        op1, rd = number(ops[1]), reg(ops[2])
        crn, crm = int(ops[3].lower().lstrip("c")), int(ops[4].lower().lstrip("c"))
        op2 = number(ops[5]) if len(ops) > 5 else 0
        return c | 0x0E000010 | ((1 if base == "mrc" else 0) << 20) | (op1 << 21) | (crn << 16) | (rd << 12) | \
            (cp << 8) | (op2 << 5) | crm
    raise AsmError(f"unsupported instruction {mnemonic}")


# The comms pseudo-instructions: the core waits at them until the register is ready.
COMMS = {"tx": "mcr p14, 0, {}, c8, c0, 0", "rx": "mrc p14, 0, {}, c9, c0, 0"}


def expand(number_, label, mnemonic, ops):
    if mnemonic not in COMMS:
        return [(number_, label, mnemonic, ops)]
    move = COMMS[mnemonic].format(ops[0])
    return [(number_, label, move.split()[0], operands(move.split(None, 1)[1]))]


def parse(source):
    """Lines of (line number, label, mnemonic or directive, operands)."""
    out = []
    for number_, raw in enumerate(source.splitlines(), 1):
        text = raw.split(";", 1)[0].rstrip()
        if not text.strip():
            continue
        label = None
        m = re.match(r"^(\w+):\s*(.*)$", text.strip())
        if m:
            label, text = m.group(1), m.group(2)
        parts = text.strip().split(None, 1)
        out += expand(number_, label, parts[0].lower() if parts else None,
                      operands(parts[1]) if len(parts) > 1 else [])
    return out


def layout(lines):
    """The address of every line (first pass); .org moves the address on."""
    labels, addresses, pc = {}, [], 0
    for line, label, mnemonic, ops in lines:
        if mnemonic == ".org":
            target = number(ops[0])
            if target < pc:
                raise SystemExit(f"line {line}: .org {target:#x} is behind the code ({pc:#x})")
            pc = target
        if label:
            labels[label] = pc
        addresses.append(pc)
        if mnemonic and mnemonic != ".org":
            pc += 4
    if pc > IMAGE_WORDS * 4:
        raise SystemExit(f"the handler is {pc} bytes, more than {IMAGE_WORDS * 4}")
    return labels, addresses


def assemble(source):
    lines = parse(source)
    labels, addresses = layout(lines)
    image = [NOP] * IMAGE_WORDS
    for (line, _, mnemonic, ops), pc in zip(lines, addresses):
        if not mnemonic or mnemonic == ".org":
            continue
        try:
            image[pc // 4] = number(ops[0]) & 0xFFFFFFFF if mnemonic == ".word" else encode(mnemonic, ops, pc, labels)
        except (AsmError, KeyError, ValueError, IndexError) as e:
            raise SystemExit(f"line {line}: {e}")
    for half in (0, 256):
        if image[half:half + 8] != [NOP] * 8:
            raise SystemExit(f"line 0 of the half at {half * 4:#x} must be eight NOPs")
    return image, labels


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: vireo_handler.py SOURCE.s OUTPUT.inc")
    with open(sys.argv[1]) as f:
        image, labels = assemble(f.read())
    for name, address in (("entry", 0x20), ("bounce_abort", 0x700), ("bounce", 0x710)):
        if labels.get(name) != address:
            raise SystemExit(f"'{name}' must be at {address:#x}")
    out = ["// Generated by vireo_handler.py from vireo_handler.s; do not edit.",
           f"// {IMAGE_WORDS} words ({IMAGE_WORDS * 4} bytes): two halves of 32 eight-word lines.",
           "static const uint32_t kVireoHandlerWords[] = {"]
    for i in range(0, IMAGE_WORDS, 8):
        out.append("    " + ", ".join(f"0x{w:08X}u" for w in image[i:i + 8]) + ",")
    out.append("};")
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
