#!/usr/bin/env python3
"""A small two-pass assembler for the Tarn instructions the comms-channel handler uses,
and the generator of the handler images the agent downloads.

    tarnasm.py dcc_handler.s dcc_handlers.inc

The output holds four word arrays (big- and little-endian, for cores whose comms registers sit
in the debug coprocessor's later layout and for the others) in the layout the agent expects:
word 0 a branch to itself, words 1 and 2 the SWI numbers, the code from word 3. Words are held in host order and written to the target as words, so the
byte order of an image only matters where the code itself depends on it.
"""
import re
import sys

CONDS = {"eq": 0, "ne": 1, "cs": 2, "hs": 2, "cc": 3, "lo": 3, "mi": 4, "pl": 5, "vs": 6, "vc": 7,
         "hi": 8, "ls": 9, "ge": 10, "lt": 11, "gt": 12, "le": 13, "al": 14}
DP = {"and": 0, "eor": 1, "sub": 2, "rsb": 3, "add": 4, "adc": 5, "sbc": 6, "rsc": 7,
      "tst": 8, "teq": 9, "cmp": 10, "cmn": 11, "orr": 12, "mov": 13, "bic": 14, "mvn": 15}
REGS = {**{f"r{i}": i for i in range(16)}, "sp": 13, "lr": 14, "pc": 15}


class AsmError(Exception):
    pass


def reg(text):
    t = text.strip().lower()
    if t not in REGS:
        raise AsmError(f"not a register: {text}")
    return REGS[t]


def number(text):
    t = text.strip().lstrip("#")
    return int(t, 0)


def rotated_immediate(value):
    value &= 0xFFFFFFFF
    for rot in range(16):
        v = ((value << (2 * rot)) | (value >> (32 - 2 * rot))) & 0xFFFFFFFF if rot else value
        if v < 256:
            return (rot << 8) | v
    raise AsmError(f"immediate not encodable: {value:#x}")


def split_mnemonic(word, bases):
    """Splits e.g. 'bne', 'movs', 'ldrneh' into (base, cond, suffix)."""
    for base in sorted(bases, key=len, reverse=True):
        if not word.startswith(base):
            continue
        rest = word[len(base):]
        cond = 14
        for c, n in CONDS.items():
            if rest.startswith(c):
                cond, rest = n, rest[len(c):]
                break
        if base in ("b", "bl") and rest:
            continue
        return base, cond, rest
    raise AsmError(f"unknown instruction: {word}")


def reglist(text):
    mask = 0
    for part in text.strip("{} ").split(","):
        part = part.strip()
        if "-" in part:
            a, b = (reg(x) for x in part.split("-"))
            for r in range(a, b + 1):
                mask |= 1 << r
        else:
            mask |= 1 << reg(part)
    return mask


def operands(text):
    out, depth, cur = [], 0, ""
    for ch in text:
        if ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def encode(mnemonic, ops, pc, labels):
    m = mnemonic.lower()
    if m == ".word":
        return number(ops[0]) & 0xFFFFFFFF
    base, cond, rest = split_mnemonic(m, ["b", "bl", "ldm", "stm", "ldr", "str", "mrs", "mrc", "mcr", *DP])
    c = cond << 28
    if base in ("b", "bl") and rest in ("",):
        target = labels[ops[0]]
        off = ((target - (pc + 8)) >> 2) & 0xFFFFFF
        return c | 0x0A000000 | (0x01000000 if base == "bl" else 0) | off
    if base in DP:
        op = DP[base]
        s = 1 if rest == "s" or op in (8, 9, 10, 11) else 0
        if rest not in ("", "s"):
            raise AsmError(f"bad suffix in {mnemonic}")
        if op in (8, 9, 10, 11):
            rd, rn, op2 = 0, reg(ops[0]), ops[1]
        elif op in (13, 15):
            rd, rn, op2 = reg(ops[0]), 0, ops[1]
        else:
            rd, rn, op2 = reg(ops[0]), reg(ops[1]), ops[2]
        if op2.startswith("#"):
            operand = 0x02000000 | rotated_immediate(number(op2))
        else:
            operand = reg(op2)
        return c | (op << 21) | (s << 20) | (rn << 16) | (rd << 12) | operand
    if base in ("ldr", "str"):
        load = 1 if base == "ldr" else 0
        rd = reg(ops[0])
        if rest == "h":
            m2 = re.fullmatch(r"\[\s*(\w+)\s*,\s*#(-?\w+)\s*\]", ops[1])
            if not m2:
                raise AsmError(f"unsupported halfword address: {ops[1]}")
            rn, off = reg(m2.group(1)), number(m2.group(2))
            u = 1 if off >= 0 else 0
            off = abs(off)
            return c | 0x004000B0 | (1 << 24) | (u << 23) | (load << 20) | (rn << 16) | (rd << 12) | \
                ((off >> 4) << 8) | (off & 0xF)
        byte = 1 if rest == "b" else 0
        if rest not in ("", "b"):
            raise AsmError(f"bad suffix in {mnemonic}")
        addr = ops[1]
        if addr in labels and len(ops) == 2:
            off, rn, p, w = labels[addr] - (pc + 8), 15, 1, 0
        elif len(ops) == 3:
            # Post-indexed, "[rn], #off": the access at rn, then rn += off (P clear; the base
            # is always written back, W stays clear).
            m3 = re.fullmatch(r"\[\s*(\w+)\s*\]", addr)
            if not m3 or not ops[2].startswith("#"):
                raise AsmError(f"unsupported address: {', '.join(ops[1:])}")
            rn, off, p, w = reg(m3.group(1)), number(ops[2]), 0, 0
        else:
            pre = re.fullmatch(r"\[\s*(\w+)\s*(?:,\s*#(-?\w+))?\s*\](!?)", addr)
            if not pre or len(ops) != 2:
                raise AsmError(f"unsupported address: {', '.join(ops[1:])}")
            rn, off, p, w = reg(pre.group(1)), number(pre.group(2) or "0"), 1, 1 if pre.group(3) else 0
        u = 1 if off >= 0 else 0
        off = abs(off)
        if off > 0xFFF:
            raise AsmError("offset out of range")
        return c | 0x04000000 | (p << 24) | (u << 23) | (byte << 22) | (w << 21) | (load << 20) | \
            (rn << 16) | (rd << 12) | off
    if base in ("ldm", "stm"):
        load = 1 if base == "ldm" else 0
        modes = {("stm", "fd"): (1, 0), ("stm", "db"): (1, 0), ("ldm", "fd"): (0, 1), ("ldm", "ia"): (0, 1)}
        if (base, rest) not in modes:
            raise AsmError(f"unsupported block transfer {mnemonic}")
        p, u = modes[(base, rest)]
        rn = ops[0]
        w = 1 if rn.endswith("!") else 0
        rn = reg(rn.rstrip("!"))
        return c | 0x08000000 | (p << 24) | (u << 23) | (w << 21) | (load << 20) | (rn << 16) | reglist(ops[1])
    if base == "mrs":
        rd = reg(ops[0])
        return c | (0x014F0000 if ops[1].lower() == "spsr" else 0x010F0000) | (rd << 12)
    if base in ("mrc", "mcr"):
        cp = int(ops[0].lower().lstrip("p"))
        op1, rd = number(ops[1]), reg(ops[2])
        crn, crm = int(ops[3].lower().lstrip("c")), int(ops[4].lower().lstrip("c"))
        op2 = number(ops[5]) if len(ops) > 5 else 0
        return c | 0x0E000010 | ((1 if base == "mrc" else 0) << 20) | (op1 << 21) | (crn << 16) | (rd << 12) | \
            (cp << 8) | (op2 << 5) | crm
    raise AsmError(f"unsupported instruction {mnemonic}")


def assemble(source):
    lines = []
    for number_, raw in enumerate(source.splitlines(), 1):
        text = raw.split(";", 1)[0].rstrip()
        if not text.strip():
            continue
        label = None
        m = re.match(r"^(\w+):\s*(.*)$", text.strip())
        if m:
            label, text = m.group(1), m.group(2)
        parts = text.strip().split(None, 1)
        lines.append((number_, label, parts[0] if parts else None, operands(parts[1]) if len(parts) > 1 else []))
    labels, pc = {}, 0
    for _, label, mnemonic, _ in lines:
        if label:
            labels[label] = pc
        if mnemonic:
            pc += 4
    words, pc = [], 0
    for line, _, mnemonic, ops in lines:
        if not mnemonic:
            continue
        try:
            words.append(encode(mnemonic, ops, pc, labels))
        except (AsmError, KeyError, ValueError) as e:
            raise SystemExit(f"line {line}: {e}")
        pc += 4
    return words


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: tarnasm.py SOURCE.s OUTPUT.inc")
    with open(sys.argv[1]) as f:
        words = assemble(f.read())
    if words[0] != 0xEAFFFFFE:
        raise SystemExit("word 0 must be a branch to itself")
    out = ["// Generated by tarnasm.py from dcc_handler.s; do not edit.",
           f"// {len(words)} words ({len(words) * 4} bytes) per image."]
    for name in ("kDccHandlerBigEndian", "kDccHandlerLittleEndian",
                 "kDccHandlerBigEndianDebugCp", "kDccHandlerLittleEndianDebugCp"):
        out.append(f"static const uint32_t {name}[] = {{")
        for i in range(0, len(words), 6):
            out.append("    " + ", ".join(f"0x{w:08X}u" for w in words[i:i + 6]) + ",")
        out.append("};")
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
