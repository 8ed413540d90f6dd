#!/usr/bin/env python3
"""Branch gate on the shipped machine code of the constant-time functions.

Reads the disassembly of object files (objdump, AT&T syntax) and, function by function, follows
which values are public: immediates, stack addresses, the function's pointer and size arguments,
values loaded back from stack slots that held public values, the results of the calls and the
globals that the rules file names, and registers published on purpose (ct::declassify_value
leaves a `nopl 0x7ec1(%reg)` on the register it publishes). Everything else is secret: every load
from memory outside the stack frame, every integer argument, the result of every other call.

A conditional branch whose flags come from a secret value is reported, as is an indirect jump or
call through a secret register. So a loop counter passes (it starts from a constant or a size and
moves by constants) and a `if (secret_bit)` in a field or ladder function is caught, however the
compiler lays out its loops. A branch on a published value is allowed only in the functions that
the rules list under `published`, each with its reason.

Usage: branch_gate.py RULES OBJECT...   (exit status 1 when anything is reported)
"""

from __future__ import annotations

import bisect
import re
import subprocess
import sys
from dataclasses import dataclass, field

# ---------------------------------------------------------------------------------------------
# Rules file: one rule a line, `kind pattern -- reason`; patterns are Python regular expressions
# searched in demangled names.

RULE_KINDS = ("public", "published", "public-arguments", "public-result", "public-global",
              "noreturn")


@dataclass
class Rules:
    patterns: dict = field(default_factory=lambda: {kind: [] for kind in RULE_KINDS})

    def matches(self, kind: str, name: str) -> bool:
        return any(p.search(name) for p, _ in self.patterns[kind])


def read_rules(path: str) -> Rules:
    rules = Rules()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            head, sep, reason = line.partition(" -- ")
            kind, _, pattern = head.strip().partition(" ")
            if kind not in RULE_KINDS or not sep or not reason.strip() or not pattern.strip():
                sys.exit(f"{path}:{number}: expected `kind pattern -- reason`, kind one of "
                         f"{', '.join(RULE_KINDS)}")
            rules.patterns[kind].append((re.compile(pattern.strip()), reason.strip()))
    return rules


# ---------------------------------------------------------------------------------------------
# Disassembly.

@dataclass
class Insn:
    addr: int
    mnemonic: str
    operands: list
    text: str
    target: int | None = None      # branch target inside the same section
    reloc: str | None = None       # symbol of a relocation on this instruction
    reloc_at: int = 0              # where the relocated field is
    addend: int = 0
    section: str | None = None     # the section of a local object it names
    got: bool = False              # the relocation names the GOT entry of a symbol


@dataclass
class Function:
    name: str
    insns: list


FUNCTION_RE = re.compile(r"^([0-9a-f]+) <(.*)>:$")
INSN_RE = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
RELOC_RE = re.compile(r"\t([0-9a-f]+): (R_X86_64_\w+)\t(.*)$")
SYMBOL_RE = re.compile(r"^([0-9a-f]+) .{7} (\S+)\t([0-9a-f]+) (.*)$")
PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "notrack", "bnd", "data16", "cs",
            "ds", "es", "ss", "fs", "gs", "addr32", "{evex}", "{vex}", "{vex3}"}


def split_at_top_commas(text: str, opening: str, closing: str) -> list:
    """Splits text at the commas outside the brackets named by opening and closing."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in opening:
            depth += 1
        elif ch in closing:
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def parse_insn(addr: int, body: str) -> Insn:
    reloc, reloc_at, addend, got = None, 0, 0, False
    m = RELOC_RE.search(body)
    if m:
        got = "GOTPCREL" in m.group(2)
        target = m.group(3).strip()
        a = re.search(r"([-+])0x([0-9a-f]+)$", target)
        if a:
            addend = int(a.group(2), 16) * (-1 if a.group(1) == "-" else 1)
            target = target[:a.start()]
        reloc, reloc_at = target, int(m.group(1), 16)
        body = body[:m.start()]
    body = re.sub(r"\s+#\s.*$", "", body).strip()     # objdump's comment, not a lambda's #1
    words = body.split(None, 1)
    while words and words[0] in PREFIXES:
        words = words[1].split(None, 1) if len(words) > 1 else []
    if not words:
        return Insn(addr, "nop", [], body, None, reloc, reloc_at, addend, got=got)
    mnemonic = words[0]
    rest = words[1] if len(words) > 1 else ""
    target = None
    jump = re.match(r"^([0-9a-f]+) <.*>$", rest.strip())
    if jump and (mnemonic.startswith("j") or mnemonic.startswith("call") or mnemonic == "loop"):
        target = int(jump.group(1), 16)
        operands = []
        if reloc is None and mnemonic.startswith("call"):
            reloc = re.match(r"^[0-9a-f]+ <(.*?)(\+0x[0-9a-f]+)?>$", rest.strip()).group(1)
    else:
        operands = split_at_top_commas(rest, "({", ")}")  # AT&T operands
    return Insn(addr, mnemonic, operands, body, target, reloc, reloc_at, addend, got=got)


def symbols(path: str) -> dict:
    """Per section, the (start, size, name) of the symbols defined in it."""
    out = subprocess.run(["objdump", "-t", "-C", "-w", path],
                         check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        m = SYMBOL_RE.match(line)
        if m and not m.group(2).startswith("*"):
            table.setdefault(m.group(2), []).append(
                (int(m.group(1), 16), int(m.group(3), 16), m.group(4)))
    return table


def name_section_references(functions: list, table: dict):
    """A reference to a local object shows as its section plus an offset: name the object."""
    for fn in functions:
        for k, insn in enumerate(fn.insns):
            if insn.reloc is None or insn.reloc not in table:
                continue
            following = fn.insns[k + 1].addr if k + 1 < len(fn.insns) else insn.reloc_at + 4
            offset = insn.addend + (following - insn.reloc_at)
            for start, size, name in table[insn.reloc]:
                if start <= offset < start + max(size, 1) and name != insn.reloc:
                    insn.section = insn.reloc
                    insn.reloc = name
                    break


def disassemble(path: str) -> list:
    out = subprocess.run(["objdump", "-d", "-r", "-C", "-w", "--no-show-raw-insn", path],
                         check=True, capture_output=True, text=True).stdout
    functions, current = [], None
    for line in out.splitlines():
        m = FUNCTION_RE.match(line)
        if m:
            current = Function(m.group(2), [])
            functions.append(current)
            continue
        if line.startswith("Disassembly of section"):
            current = None
            continue
        m = INSN_RE.match(line)
        if m and current is not None:
            current.insns.append(parse_insn(int(m.group(1), 16), m.group(2)))
    name_section_references(functions, symbols(path))
    return functions


# ---------------------------------------------------------------------------------------------
# Registers and operands.

GPR64 = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp"] + [f"r{i}" for i in range(8, 16)]
ALIASES = {}
for full, names in {
        "rax": "eax ax al ah", "rbx": "ebx bx bl bh", "rcx": "ecx cx cl ch",
        "rdx": "edx dx dl dh", "rsi": "esi si sil", "rdi": "edi di dil",
        "rbp": "ebp bp bpl", "rsp": "esp sp spl"}.items():
    ALIASES[full] = full
    for n in names.split():
        ALIASES[n] = full
for i in range(8, 16):
    for suffix in ("", "d", "w", "b"):
        ALIASES[f"r{i}{suffix}"] = f"r{i}"
for i in range(32):
    for prefix in ("xmm", "ymm", "zmm"):
        ALIASES[f"{prefix}{i}"] = f"v{i}"
for i in range(8):
    ALIASES[f"k{i}"] = f"k{i}"

ALIGNED_FRAME = 1 << 32
ARG_REGS = ["rdi", "rsi", "rdx", "rcx", "r8", "r9"]
CALLEE_SAVED = {"rbx", "rbp", "r12", "r13", "r14", "r15", "rsp"}
PARTIAL = re.compile(r"^(al|ah|bl|bh|cl|ch|dl|dh|sil|dil|bpl|spl|ax|bx|cx|dx|si|di|bp|sp|"
                     r"r\d+[wb])$")
MEM_RE = re.compile(r"^(?:%?\w+:)?(-?0x[0-9a-f]+|-?\d+)?\((%\w+)?(?:,(%\w+)(?:,(\d))?)?\)$")


@dataclass(frozen=True)
class Val:
    secret: bool
    stack: int | None = None      # a stack address: its frame offset
    region: int | None = None     # a stack address somewhere in the buffer at this offset
    published: bool = False       # derived from a value published on purpose
    origin: int | None = None     # the address of the 64-bit load it is, plus public offsets

    def join(self, other: "Val") -> "Val":
        return Val(self.secret or other.secret,
                   self.stack if self.stack == other.stack else None,
                   self.region if self.region == other.region else None,
                   (self.published or other.published) and not (self.secret or other.secret),
                   self.origin if self.origin == other.origin else None)


PUBLIC = Val(False)
SECRET = Val(True)


def combine(vals) -> Val:
    """The value computed from several sources: secret when any is, never an address."""
    vals = list(vals)
    secret = any(v.secret for v in vals)
    published = not secret and any(v.published for v in vals)
    return Val(secret, published=published)


@dataclass
class Operand:
    kind: str                  # imm, reg, mem
    reg: str | None = None     # normalised register (reg)
    partial: bool = False      # an 8- or 16-bit register: a write keeps the other bits
    disp: int = 0
    base: str | None = None
    index: str | None = None
    rip: bool = False
    masked: bool = False       # merge-masked destination ({%kN} without {z})


def parse_operand(text: str) -> Operand:
    masked = False
    decorations = re.findall(r"\{[^}]*\}", text)
    if decorations:
        text = re.sub(r"\{[^}]*\}", "", text).strip()
        masked = any(d.startswith("{%k") for d in decorations) and "{z}" not in decorations
    if text.startswith("$"):
        return Operand("imm", disp=int(text[1:], 0))
    if text.startswith("%") and "(" not in text:
        name = text[1:]
        return Operand("reg", ALIASES.get(name, name), bool(PARTIAL.match(name)), masked=masked)
    if text.startswith("*"):
        return parse_operand(text[1:])
    m = MEM_RE.match(text)
    if m:
        disp = int(m.group(1), 0) if m.group(1) else 0
        base = m.group(2)[1:] if m.group(2) else None
        index = m.group(3)[1:] if m.group(3) else None
        rip = base == "rip"
        return Operand("mem", disp=disp, base=None if rip else ALIASES.get(base, base),
                       index=ALIASES.get(index, index) if index else None, rip=rip,
                       masked=masked)
    if re.match(r"^[0-9a-f]+$", text):
        return Operand("imm")
    return Operand("mem", rip=True)      # a bare symbol


# ---------------------------------------------------------------------------------------------
# Instruction classes.

FLAG_READERS = re.compile(r"^(j(?!mp)\w+|cmov\w+|set\w+|adc\w?|sbb\w?|rc[lr]\w?|adcx|adox)$")
FLAG_WRITERS = re.compile(
    r"^(add|sub|adc|sbb|and|or|xor|cmp|test|inc|dec|neg|sh[lr]|sa[lr]|ro[lr]|rc[lr]|shld|shrd|"
    r"bt[crs]?|i?mul|i?div|bs[fr]|tzcnt|lzcnt|popcnt|andn|bls\w+|bextr|bzhi|adcx|adox|cmpxchg|"
    r"xadd|kortest\w|ktest\w|v?ptest|v?u?comis[sd]|cmps\w?|scas\w?)[bwlq]?$")
# Instructions that do not change the flags (the rest are taken to set them from their sources).
FLAG_NEUTRAL = re.compile(
    r"^(mov\w*|vmov\w*|kmov\w|lea\w?|push\w?|pop\w?|nop\w?|endbr64|not[bwlq]?|bswap|cmov\w+|"
    r"set\w+|xchg\w?|cltq|cqto|cltd|cwtl|cdqe|cqo|cdq|cwd|call\w?|ret\w?|j\w+|leave\w?|"
    r"v\w+|p\w+|k(?!or|test)\w+|punpck\w+|shufp\w|unpck\w+|cvt\w+|sfence|lfence|mfence|"
    r"prefetch\w*|vzeroupper|stos\w?|movs\w?|ud2)$")
# Destinations that are written without being read.
PURE_DEF = re.compile(
    r"^(mov\w*|vmov\w*|kmov\w|lea\w?|set\w+|cvt\w+|v?pshuf[dlh]w?|v?pbroadcast\w+|vbroadcast\w+|"
    r"v?pmovmskb|v?movmskp\w|popcnt\w?|lzcnt\w?|tzcnt\w?|v?pextr\w|vextract\w+|vperm\w?q|"
    r"vpermpd|pmov[sz]x\w+|vpmov[sz]x\w+)$")
ZERO_IDIOM = re.compile(r"^(xor[bwlq]?|sub[bwlq]?|v?pxor[dq]?|v?xorp[sd]|v?psubq|kxor\w)$")
PUBLIC_GLOBAL_SECTIONS = re.compile(r"^\.(rodata|LC)")


@dataclass
class State:
    regs: dict
    flags: tuple                   # the values the flags were computed from
    slots: dict                    # frame offset -> Val
    buffers: dict                  # start of a stack buffer -> what an unknown part holds
    sp: int | None                 # rsp as a frame offset; None when unknown

    def copy(self) -> "State":
        return State(dict(self.regs), self.flags, dict(self.slots), dict(self.buffers), self.sp)

    def join(self, other: "State", lookup, buffer_of) -> "State":
        """lookup(state, offset) is what a state's slot holds when it has no entry of its own;
        buffer_of(offset) the stack buffer an offset lies in."""
        def join(a: Val, b: Val) -> Val:
            val = a.join(b)
            # Two addresses in one buffer (a pointer stepping through an array).
            places = {x.stack if x.stack is not None else x.region for x in (a, b)}
            if None not in places and not val.secret and val.stack is None:
                starts = {buffer_of(p) for p in places}
                if len(starts) == 1 and None not in starts:
                    val = Val(False, None, starts.pop(), val.published)
            return val
        regs = {r: join(self.regs.get(r, SECRET), other.regs.get(r, SECRET))
                for r in set(self.regs) | set(other.regs)}
        slots = {k: join(lookup(self, k), lookup(other, k))
                 for k in set(self.slots) | set(other.slots)}
        # A buffer without an entry has had nothing written into it but its slots.
        buffers = dict(self.buffers)
        for k, v in other.buffers.items():
            buffers[k] = buffers[k].join(v) if k in buffers else v
        if len(self.flags) == len(other.flags):
            flags = tuple(a.join(b) for a, b in zip(self.flags, other.flags))
        else:
            flags = (combine(self.flags + other.flags),)
        return State(regs, flags, slots, buffers, self.sp if self.sp == other.sp else None)

    def __eq__(self, other) -> bool:
        return (self.regs == other.regs and self.flags == other.flags and
                self.slots == other.slots and self.buffers == other.buffers and
                self.sp == other.sp)


# ---------------------------------------------------------------------------------------------
# Entry state from the demangled signature.


def parameter_list(name: str) -> list | None:
    """The parameters of a demangled name, or None when they cannot be read."""
    name = re.sub(r"( \[clone [^\]]*\])+$", "", name)
    name = re.sub(r"\s+const$", "", name)
    if not name.endswith(")"):
        return None
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[i], 0)
        if depth == 0:
            inner = name[i + 1:-1].strip()
            return [] if inner in ("", "void") else split_at_top_commas(inner, "<([", ">)]")
    return None


INTEGER_TYPES = re.compile(r"^(const )?(unsigned |signed )?(char|short|int|long|long long|bool|"
                           r"unsigned|std::(u?int\d+_t|size_t|ptrdiff_t))( const)?$")


def argument_classes(name: str) -> list | None:
    """Per argument register: False for a public argument (an address or a size), True for one
    that may be secret. None when the parameters cannot be mapped to registers."""
    params = parameter_list(name)
    if params is None or re.search(r"\[clone \.(isra|constprop|part)", name):
        return None
    classes = []
    for p in params:
        p = p.strip()
        if p.endswith("&") or p.endswith("*") or re.search(r"\(&\)|\(\*\)|&&$", p):
            classes.append(False)
        elif p.startswith("std::span<"):
            dynamic = p.rstrip(">").endswith("18446744073709551615ul")
            classes += [False, False] if dynamic else [False]
        elif INTEGER_TYPES.match(p):
            classes.append(True)
        else:
            # A class passed by value: its size, and so its registers, are unknown here.
            return classes + [True] * (len(ARG_REGS) - len(classes))
    return classes


def callee_arguments(name: str) -> list:
    """The registers a call may pass arguments in: those of its parameters and of a hidden
    result address and `this`; all six when the parameters cannot be read."""
    classes = argument_classes(name)
    if classes is None or len(classes) >= len(ARG_REGS):
        return ARG_REGS
    return ARG_REGS[:min(len(ARG_REGS), len(classes) + 2)]


def entry_state(name: str, rules: Rules) -> State:
    regs = {r: SECRET for r in GPR64}
    regs["rsp"] = Val(False, 0)
    classes = argument_classes(name)
    if rules.matches("public-arguments", name):
        classes = [False] * len(ARG_REGS)
    if classes is not None:
        # A hidden first argument (the result's address, or `this`) may shift the rest by one
        # or two registers; a register counts as public only when it is public in every case.
        for i, reg in enumerate(ARG_REGS):
            public = all(i - shift < 0 or (i - shift < len(classes) and not classes[i - shift])
                         for shift in (0, 1, 2))
            regs[reg] = PUBLIC if public else SECRET
    return State(regs, (SECRET,), {}, {}, 0)


# ---------------------------------------------------------------------------------------------
# The analysis of one function.

@dataclass
class Report:
    function: str
    insn: Insn
    setter: Insn | None
    why: str


class Analysis:
    """Abstract interpretation of one function over {public, secret} values.

    Stack memory is tracked per slot (a frame offset) and per buffer: a buffer starts at every
    frame offset whose address is handed to a callee or to an inline memset, or is indexed; an
    access through an index, or a write by a callee that was handed the buffer's address, covers
    the whole buffer up to the next one.
    """

    def __init__(self, fn: Function, rules: Rules):
        self.fn = fn
        self.rules = rules
        self.reports = []
        self.addr_index = {insn.addr: i for i, insn in enumerate(fn.insns)}
        self.bases = set()             # buffer starts, collected by the first pass
        self.frozen = []               # the sorted buffer starts the second pass uses
        self.pointer_origins = set()   # loads whose value is dereferenced: pointers, public

    # Stack buffers ----------------------------------------------------------------------------
    def buffer_of(self, offset: int) -> int | None:
        k = bisect.bisect_right(self.frozen, offset)
        return self.frozen[k - 1] if k > 0 else None

    def buffer_end(self, base: int) -> int | None:
        k = bisect.bisect_right(self.frozen, base)
        return self.frozen[k] if k < len(self.frozen) else None

    def in_buffer(self, offset: int, base: int) -> bool:
        end = self.buffer_end(base)
        return offset >= base and (end is None or offset < end)

    def stack_ref(self, op: Operand, st: State):
        """('slot', frame offset), ('buffer', start), or None for memory off the stack."""
        if op.kind != "mem" or op.rip or op.base is None:
            return None
        if op.base == "rsp":
            if st.sp is None:
                return None
            exact = st.sp + op.disp
        else:
            base = st.regs.get(op.base, SECRET)
            if base.region is not None:
                return ("buffer", base.region)
            if base.stack is None:
                return None
            exact = base.stack + op.disp
        if op.index is None:
            return ("slot", exact)
        self.bases.add(exact)
        if st.regs.get(op.index, SECRET).secret:
            return None
        start = self.buffer_of(exact)
        return ("buffer", start) if start is not None else None

    def write_buffer(self, start: int, val: Val, st: State, replace: bool):
        """A write somewhere in the buffer (replace: the whole buffer, by a callee or memset)."""
        for off in list(st.slots):
            if self.in_buffer(off, start):
                if replace:
                    del st.slots[off]
                else:
                    st.slots[off] = st.slots[off].join(val)
        if replace or start not in st.buffers:
            st.buffers[start] = val
        else:
            st.buffers[start] = st.buffers[start].join(val)

    def slot_value(self, st: State, offset: int) -> Val:
        if offset in st.slots:
            return st.slots[offset]
        start = self.buffer_of(offset)
        if start is not None and start in st.buffers and self.in_buffer(offset, start):
            return st.buffers[start]
        return SECRET

    def read_buffer(self, start: int, st: State) -> Val:
        vals = [v for off, v in st.slots.items() if self.in_buffer(off, start)]
        if start in st.buffers:
            vals.append(st.buffers[start])
        return combine(vals) if vals else SECRET

    def address_value(self, op: Operand, st: State) -> Val:
        """The value of a lea: an address on the stack, or a computation on registers."""
        if op.rip:
            return PUBLIC
        if op.base is None:
            return combine([st.regs.get(op.index, SECRET)]) if op.index else PUBLIC
        base = st.regs.get(op.base, SECRET) if op.base != "rsp" else \
            Val(False, st.sp) if st.sp is not None else SECRET
        index = st.regs.get(op.index, SECRET) if op.index else PUBLIC
        if base.stack is not None:
            exact = base.stack + op.disp
            if op.index is None:
                return Val(False, exact)
            self.bases.add(exact)
            if not index.secret:
                start = self.buffer_of(exact)
                return Val(False, None, start) if start is not None else PUBLIC
            return SECRET
        if base.region is not None:
            return Val(False, None, base.region) if not index.secret else SECRET
        if base.origin is not None and not index.secret:
            return Val(base.secret, None, None, False, base.origin)
        return combine([base, index])

    # Values -----------------------------------------------------------------------------------
    def note_dereference(self, op: Operand, st: State, insn: Insn):
        if op.kind == "mem" and op.base is not None and \
                not insn.mnemonic.startswith(("lea", "nop")):
            origin = st.regs.get(op.base, SECRET).origin
            if origin is not None:
                self.pointer_origins.add(origin)

    def load(self, op: Operand, st: State, insn: Insn) -> Val:
        self.note_dereference(op, st, insn)
        if op.rip:
            sym = insn.reloc or ""
            # Read-only data holds constants; a GOT entry, the address of a symbol.
            if insn.got or PUBLIC_GLOBAL_SECTIONS.match(insn.section or sym) or \
                    self.rules.matches("public-global", sym):
                return PUBLIC
            return SECRET
        ref = self.stack_ref(op, st)
        if ref is not None:
            kind, where = ref
            if kind == "buffer":
                return self.read_buffer(where, st)
            return self.slot_value(st, where)
        if insn.mnemonic in ("mov", "movq") and len(insn.operands) == 2 and \
                insn.operands[1].lstrip("%") in GPR64:
            return Val(True, None, None, False, insn.addr)
        return SECRET

    def read(self, text: str, st: State, insn: Insn) -> Val:
        op = parse_operand(text)
        if op.kind == "imm":
            return PUBLIC
        if op.kind == "reg":
            if op.reg == "rsp":
                return Val(False, st.sp) if st.sp is not None else SECRET
            return st.regs.get(op.reg, SECRET)
        return self.load(op, st, insn)

    def write(self, text: str, val: Val, st: State, insn: Insn):
        op = parse_operand(text)
        if op.kind == "reg":
            if op.reg == "rsp":
                st.sp = val.stack
                return
            if op.partial or op.masked:
                val = combine([st.regs.get(op.reg, SECRET), val])
            st.regs[op.reg] = val
        elif op.kind == "mem":
            self.note_dereference(op, st, insn)
            ref = self.stack_ref(op, st)
            if ref is None:
                return
            kind, where = ref
            if kind == "slot":
                st.slots[where] = val
            else:
                self.write_buffer(where, val, st, replace=False)

    # Transfer ---------------------------------------------------------------------------------
    def arithmetic(self, m: str, ops: list, sources: list, st: State, insn: Insn) -> Val:
        """add and sub: an address plus or minus a public amount stays an address."""
        src, dst = sources
        if src.secret and dst.secret:
            return combine(sources)
        imm = parse_operand(ops[0])
        step = imm.disp if imm.kind == "imm" else None
        if dst.stack is not None and not src.secret:
            if step is not None:
                return Val(False, dst.stack + (step if m.startswith("add") else -step))
            start = self.buffer_of(dst.stack)
            return Val(False, None, start) if start is not None else PUBLIC
        if dst.region is not None and not src.secret:
            return Val(False, None, dst.region)
        if dst.origin is not None and not src.secret:
            return Val(dst.secret, None, None, False, dst.origin)
        if src.origin is not None and not dst.secret and m.startswith("add"):
            return Val(src.secret, None, None, False, src.origin)
        return combine(sources)

    def step(self, insn: Insn, st: State, check: bool):
        m, ops = insn.mnemonic, insn.operands
        dest = ops[-1] if ops else None

        if check:
            for text in ops:
                op = parse_operand(text)
                if op.kind == "mem" and op.index and not m.startswith(("lea", "nop")) and \
                        st.regs.get(op.index, SECRET).secret:
                    self.report(insn, None, "memory index from a secret value")

        if m.startswith("nop"):
            if m == "nopl" and ops:
                op = parse_operand(ops[0])
                if op.kind == "mem" and op.disp == 0x7ec1 and op.base and op.index is None:
                    st.regs[op.base] = Val(False, None, None, True)
            return
        if m in ("endbr64", "vzeroupper", "lfence", "sfence", "mfence", "ud2", "hlt", "int3") \
                or m.startswith("prefetch") or m.startswith("ret"):
            return
        if m.startswith("j"):
            if check:
                self.branch(insn, st)
            return
        if m.startswith("call"):
            self.call(insn, st, check)
            return
        if m.startswith("push"):
            val = self.read(ops[0], st, insn)
            if st.sp is not None:
                st.sp -= 8
                st.slots[st.sp] = val
            return
        if m.startswith("pop"):
            val = st.slots.get(st.sp, SECRET) if st.sp is not None else SECRET
            if st.sp is not None:
                st.sp += 8
            self.write(ops[0], val, st, insn)
            return
        if m.startswith("leave"):
            st.sp = None
            st.regs["rbp"] = SECRET
            return
        if m.startswith("lea"):
            self.write(dest, self.address_value(parse_operand(ops[0]), st), st, insn)
            return
        if m in ("cltq", "cwtl", "cdqe"):
            return
        if m in ("cqto", "cltd", "cqo", "cdq", "cwd"):
            st.regs["rdx"] = combine([st.regs.get("rax", SECRET)])
            return
        if m.startswith("xchg"):
            a, b = self.read(ops[0], st, insn), self.read(ops[1], st, insn)
            self.write(ops[0], b, st, insn)
            self.write(ops[1], a, st, insn)
            return
        if re.match(r"^(stos|movs)[bwlq]?$", m):
            # rep stos / rep movs: a memset or memcpy inline.
            rdi = st.regs.get("rdi", SECRET)
            if rdi.stack is not None:
                self.bases.add(rdi.stack)
            start = rdi.region if rdi.region is not None else \
                self.buffer_of(rdi.stack) if rdi.stack is not None else None
            if start is not None:
                val = st.regs.get("rax", SECRET) if m.startswith("stos") else SECRET
                self.write_buffer(start, val, st, replace=True)
            st.regs["rcx"] = PUBLIC
            return
        if dest is not None and parse_operand(dest).reg == "rsp" and len(ops) == 2:
            imm = parse_operand(ops[0])
            if imm.kind == "imm" and st.sp is not None and m.startswith(("sub", "add")):
                st.sp += imm.disp if m.startswith("add") else -imm.disp
            elif imm.kind == "imm" and st.sp is not None and m.startswith("and"):
                st.sp -= ALIGNED_FRAME    # an aligned frame: its offsets apart from the others
            else:
                st.sp = None
            return
        if re.match(r"^(i?mul|i?div)[bwlq]?$", m) and len(ops) == 1:
            sources = [self.read(ops[0], st, insn), st.regs.get("rax", SECRET)]
            if "div" in m:
                sources.append(st.regs.get("rdx", SECRET))
            val = combine(sources)
            st.regs["rax"] = val
            st.regs["rdx"] = val
            st.flags = (val,)
            return

        srcs = [self.read(o, st, insn) for o in ops[:-1]]
        if m.startswith(("cmp", "test", "kortest", "ktest")) or re.match(
                r"^(bt[bwlq]?|v?u?comis[sd]|v?ptest)$", m):
            st.flags = tuple(srcs + [self.read(dest, st, insn)]) if dest else (SECRET,)
            return

        reads_flags = bool(FLAG_READERS.match(m))
        if ZERO_IDIOM.match(m) and len(ops) >= 2 and len(set(ops[-2:])) == 1 and \
                (len(ops) == 2 or ops[0] == ops[1]):
            val = PUBLIC
        else:
            sources = list(srcs)
            dest_op = parse_operand(dest) if dest is not None else None
            dest_read = not PURE_DEF.match(m) and not (m.startswith("v") and len(ops) >= 3)
            if dest is not None and (dest_read or dest_op.masked or len(ops) == 1):
                sources.append(self.read(dest, st, insn))
            if reads_flags:
                sources.append(combine(st.flags))
            if m.startswith(("mov", "vmov", "kmov")) and len(sources) == 1:
                val = sources[0]
            elif re.match(r"^(add|sub)[bwlq]?$", m) and len(sources) == 2:
                val = self.arithmetic(m, ops, sources, st, insn)
            else:
                val = combine(sources) if sources else PUBLIC
        if FLAG_WRITERS.match(m) or not FLAG_NEUTRAL.match(m):
            st.flags = (val,)
        if dest is not None:
            self.write(dest, val, st, insn)

    def setter_of(self, insn: Insn) -> Insn | None:
        i = self.addr_index[insn.addr]
        for j in range(i - 1, max(i - 40, -1), -1):
            prev = self.fn.insns[j]
            if prev.mnemonic.startswith(("j", "ret", "call")):
                return None
            if FLAG_WRITERS.match(prev.mnemonic) or not FLAG_NEUTRAL.match(prev.mnemonic):
                return prev
        return None

    def branch(self, insn: Insn, st: State):
        if insn.mnemonic.startswith("jmp"):
            if insn.operands and self.read(insn.operands[0], st, insn).secret:
                self.report(insn, None, "indirect jump through a secret value")
            return
        flags = st.flags
        if any(v.secret and v.origin not in self.pointer_origins for v in flags):
            self.report(insn, self.setter_of(insn), "conditional branch on a secret value")
        elif any(v.published for v in flags) and \
                not self.rules.matches("published", self.fn.name):
            self.report(insn, self.setter_of(insn),
                        "branch on a published value in a function not listed as `published`")

    def call(self, insn: Insn, st: State, check: bool):
        callee = insn.reloc or ""
        if insn.operands and check and self.read(insn.operands[0], st, insn).secret:
            self.report(insn, None, "indirect call through a secret value")
        public_result = self.rules.matches("public-result", callee)
        written = PUBLIC if public_result else SECRET
        # Buffers on the stack handed to the callee may be written by it. A callee that may
        # write secrets makes them secret. One whose writes are public, or the C library's
        # memory functions (which write their first argument only, maybe in part), leave a
        # buffer as secret as it was, or define it when it held nothing yet (a result's place).
        writes = callee_arguments(callee) if callee else ARG_REGS
        replace = not public_result
        if callee in ("memset", "memcpy", "memmove", "sodium_memzero"):
            writes = ["rdi"]
            replace = False
            if callee == "memset":
                written = combine([st.regs.get("rsi", SECRET)])
            elif callee == "sodium_memzero":
                written = PUBLIC
            else:
                src = st.regs.get("rsi", SECRET)
                start = src.region if src.region is not None else \
                    self.buffer_of(src.stack) if src.stack is not None else None
                written = self.read_buffer(start, st) if start is not None else SECRET
        for reg in writes:
            val = st.regs.get(reg, SECRET)
            if val.stack is not None:
                self.bases.add(val.stack)
            start = val.region if val.region is not None else \
                self.buffer_of(val.stack) if val.stack is not None else None
            if start is None:
                continue
            empty = start not in st.buffers and \
                not any(self.in_buffer(off, start) for off in st.slots)
            self.write_buffer(start, written, st, replace=replace or empty)
        for reg in list(st.regs):
            if reg not in CALLEE_SAVED:
                st.regs[reg] = SECRET
        st.regs["rax"] = PUBLIC if public_result else SECRET
        st.flags = (SECRET,)

    def report(self, insn: Insn, setter: Insn | None, why: str):
        self.reports.append(Report(self.fn.name, insn, setter, why))

    # Control flow -----------------------------------------------------------------------------
    def successors(self, i: int) -> list:
        insn = self.fn.insns[i]
        m = insn.mnemonic
        nxt = [i + 1] if i + 1 < len(self.fn.insns) else []
        internal = insn.target is not None and insn.reloc is None and \
            insn.target in self.addr_index
        target = [self.addr_index[insn.target]] if internal else []
        if m.startswith("ret") or m in ("ud2", "hlt"):
            return []
        if m.startswith("jmp"):
            return target
        if m.startswith("j") or m == "loop":
            return target + nxt
        if m.startswith("call") and self.rules.matches("noreturn", insn.reloc or ""):
            return []
        return nxt

    def blocks(self):
        n = len(self.fn.insns)
        leaders = {0}
        for i, insn in enumerate(self.fn.insns):
            succ = self.successors(i)
            if insn.mnemonic.startswith(("j", "ret")) or succ != [i + 1]:
                leaders.update(succ)
                if i + 1 < n:
                    leaders.add(i + 1)
        starts = sorted(leaders)
        return [(s, starts[k + 1] if k + 1 < len(starts) else n) for k, s in enumerate(starts)]

    def fixpoint(self, blocks) -> dict:
        block_of = {s: b for b, (s, _) in enumerate(blocks)}
        entry = {0: entry_state(self.fn.name, self.rules)}
        work = [0]
        rounds = 0
        while work:
            rounds += 1
            if rounds > 100000:
                raise RuntimeError(f"no fixed point in {self.fn.name}")
            b = work.pop()
            s, e = blocks[b]
            st = entry[b].copy()
            for i in range(s, e):
                self.step(self.fn.insns[i], st, False)
            for succ in self.successors(e - 1):
                sb = block_of.get(succ)
                if sb is None:
                    continue
                new = st if sb not in entry else \
                    entry[sb].join(st, self.slot_value, self.buffer_of)
                if sb not in entry or new != entry[sb]:
                    entry[sb] = new.copy()
                    if sb not in work:
                        work.append(sb)
        return entry

    def run(self):
        if not self.fn.insns:
            return
        blocks = self.blocks()
        # The first pass finds the stack buffers and the pointers; the second uses them.
        self.fixpoint(blocks)
        self.frozen = sorted(self.bases)
        entry = self.fixpoint(blocks)
        self.frozen = sorted(self.bases)
        for b, (s, e) in enumerate(blocks):
            if b in entry:
                st = entry[b].copy()
                for i in range(s, e):
                    self.step(self.fn.insns[i], st, True)


def analyse(fn: Function, rules: Rules) -> list:
    """The reports on one function, each place and reason once."""
    analysis = Analysis(fn, rules)
    analysis.run()
    reports, seen = [], set()
    for r in analysis.reports:
        if (r.insn.addr, r.why) not in seen:
            seen.add((r.insn.addr, r.why))
            reports.append(r)
    for insn in fn.insns:
        if re.match(r"^i?div[bwlq]?$", insn.mnemonic):
            reports.append(Report(fn.name, insn, None, "division instruction"))
    return reports


def main(argv: list) -> int:
    if len(argv) < 3:
        print(__doc__)
        return 2
    rules = read_rules(argv[1])
    reports, checked, skipped = [], 0, 0
    for path in argv[2:]:
        for fn in disassemble(path):
            if fn.name.endswith("[clone .cold]") or rules.matches("public", fn.name):
                skipped += 1
                continue
            checked += 1
            reports += analyse(fn, rules)
    for r in reports:
        print(f"{r.function}\n    {r.insn.addr:x}: {r.insn.text}: {r.why}")
        if r.setter is not None:
            print(f"    flags from {r.setter.addr:x}: {r.setter.text}")
    print(f"branch gate: {checked} functions checked, {skipped} public by rule or exception "
          f"paths, {len(reports)} reports")
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
