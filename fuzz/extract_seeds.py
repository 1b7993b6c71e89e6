#!/usr/bin/env python3
"""Seeds the fuzz corpora from the JSON fixtures of the test suite.

Every raw string literal R"(...)" in tests/*_test.cpp that parses as JSON is
sorted by what it looks like (a scope blob, a manifest, a listings document or
a plan) into fuzz/corpus/<target>/, named by its content hash. Run it again
after the tests change; existing seeds stay.
"""
import hashlib
import json
import pathlib
import re

root = pathlib.Path(__file__).resolve().parent.parent
corpus = root / "fuzz" / "corpus"
raw = re.compile(r'R"(\w*)\((.*?)\)\1"', re.S)


def target_of(text, doc):
    if isinstance(doc, dict) and "format" in doc or "quintrel-item-store" in text:
        return "blob"
    if isinstance(doc, dict) and "settings" in doc:
        return "schema"
    if isinstance(doc, dict) and "version" in doc and ("items" in doc or "delay" in doc):
        return "migration_plan"
    if isinstance(doc, (dict, list)) and ("items" in text or "listings" in text or "legacy_id" in text):
        return "migration"
    return None


def write(target, data):
    d = corpus / target
    d.mkdir(parents=True, exist_ok=True)
    (d / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


for src in sorted((root / "tests").glob("*_test.cpp")):
    for m in raw.finditer(src.read_text(errors="replace")):
        text = m.group(2)
        try:
            doc = json.loads(text)
        except ValueError:
            continue
        t = target_of(text, doc)
        if t == "blob":
            write("blob", text.encode())
        elif t == "schema":
            # Manifest, then one value per row.
            write("schema", text.encode() + b"\0true\0" + b"1500\0\"x\"\0" * 4)
        elif t == "migration":
            write("migration", text.encode() + b"\0" + b"\x05\x01\x02\x03\x04\x00\x01\x02")
        elif t == "migration_plan":
            write("migration", b"[]\0" + text.encode() + b"\x05\x01\x02\x03\x04\x00\x01\x02")
