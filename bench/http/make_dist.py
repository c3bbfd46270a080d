#!/usr/bin/env python3
"""Writes the benchmark's front-end files into the directory given as argument:
small.js (1 KiB) and large.js (1 MiB), script of the kind a bundler emits,
generated from a fixed seed so every run serves the same bytes. The mix of
identifiers, numbers and literals gives gzip a ratio close to a real bundle's
(about 4), not the hundredfold of repeated or all-zero data."""
import random
import sys
from pathlib import Path

WORDS = ("user room meet join leave media track stream audio video share screen chat "
         "message peer signal state store view panel button list item layout grid "
         "device camera micro speaker token session render update mount effect hook "
         "config option value index count limit timer event handler error status").split()


def name(rng):
    first = rng.choice(WORDS)
    rest = "".join(w.capitalize() for w in rng.sample(WORDS, rng.randint(0, 2)))
    return first + rest


def js_statement(rng):
    kind = rng.randint(0, 5)
    a, b, c = name(rng), name(rng), name(rng)
    if kind == 0:
        return f"const {a}=({b},{c})=>{{if(!{b})return null;return {b}.{c}+{rng.randint(0, 9999)};}};"
    if kind == 1:
        return f"function {a}({b}){{var {c}=[];for(let i=0;i<{b}.length;i++){{{c}.push({b}[i]*{rng.randint(2, 97)});}}return {c};}}"
    if kind == 2:
        return f"export const {a}={{id:\"{rng.getrandbits(48):012x}\",{b}:{rng.randint(0, 65535)},{c}:\"{name(rng)}\"}};"
    if kind == 3:
        return f"{a}.prototype.{b}=function(){{this.{c}=this.{c}||new Map();return this.{c}.get(\"{name(rng)}\");}};"
    if kind == 4:
        return f"if({a}&&{a}.{b}!=={rng.randint(0, 255)}){{console.warn(\"{b} {c} failed\",{a});}}"
    return f"const {a}=await fetch(\"/api/{b}/{rng.randint(1, 99999)}\").then(r=>r.json()).catch(()=>({{}}));"


def fill(size, piece, rng):
    out = []
    total = 0
    while total < size:
        text = piece(rng)
        out.append(text)
        total += len(text)
    return "".join(out)[:size]


def main():
    target = Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20240601)
    (target / "small.js").write_text(fill(1024, js_statement, rng))
    (target / "large.js").write_text(fill(1 << 20, js_statement, rng))
    (target / "index.html").write_text(
        "<!doctype html>\n<title>bench</title>\n<script src=\"/small.js\"></script>\n")


if __name__ == "__main__":
    main()
