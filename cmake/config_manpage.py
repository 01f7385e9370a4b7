#!/usr/bin/env python3
"""Makes vetreld.conf(5) from a hand-written head and the key reference that vetreld prints.

Usage: config_manpage.py --head HEAD --output PAGE (--input PRINTED | -- PROGRAM [ARG]...)

PROGRAM is run with --print-config (or PRINTED read) and its sections and keys replace the line
"@KEY_REFERENCE@" of HEAD. The printed configuration has a strict shape; a line that fits nowhere
in it stops the run with its number and text, so that the page never silently loses a key.
"""
import argparse
import re
import subprocess
import sys

MARKER = "@KEY_REFERENCE@"

SECTION = re.compile(r"## (\S.*)")
COMMENT = re.compile(r"# (\S.*)")
KEY_LINE = re.compile(r"#([A-Za-z][A-Za-z0-9_]*) =(?: (\S.*))?")
# The first comment line of a key: "key (kind): description". A kind holds no parentheses.
KEY_HEAD = re.compile(r"([A-Za-z][A-Za-z0-9_]*) \(([^()]+)\): (\S.*)")


class PrintedConfigError(Exception):
    pass


def fail(number, line, why):
    raise PrintedConfigError(f"line {number}: {why}: {line!r}")


def parse_printed_config(text):
    """The sections of the printed configuration: [(title, [(key, kind, default, description)])].

    The shape: a preamble of comment lines, then blank-line separated blocks, each either a
    section heading "## Title" or a key (its comment lines, then "#key =" with the default).
    """
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    numbered = list(enumerate(lines, start=1))
    position = 0
    # The preamble restates the syntax that the page's hand-written head describes at length.
    while position < len(numbered) and COMMENT.fullmatch(numbered[position][1]):
        position += 1
    if position == 0:
        fail(1, lines[0] if lines else "", "expected the preamble's comment lines")

    sections = []
    seen_keys = set()
    while position < len(numbered):
        number, line = numbered[position]
        if line != "":
            fail(number, line, "expected a blank line between blocks")
        position += 1
        if position == len(numbered):
            fail(number, line, "blank line at the end")
        number, line = numbered[position]
        heading = SECTION.fullmatch(line)
        if heading:
            sections.append((heading.group(1), []))
            position += 1
            continue
        if not sections:
            fail(number, line, "expected a section heading before the first key")
        key, position = parse_key_block(numbered, position)
        if key[0] in seen_keys:
            fail(number, line, f"key {key[0]} printed twice")
        seen_keys.add(key[0])
        sections[-1][1].append(key)

    for title, keys in sections:
        if not keys:
            raise PrintedConfigError(f"section {title!r} has no keys")
    if not sections:
        raise PrintedConfigError("no sections")
    return sections


def parse_key_block(numbered, position):
    comments = []
    first_number, first_line = numbered[position]
    while position < len(numbered):
        number, line = numbered[position]
        comment = COMMENT.fullmatch(line)
        if not comment:
            break
        comments.append(comment.group(1))
        position += 1
    if not comments:
        fail(first_number, first_line, "expected a section heading or a key's description")
    if position == len(numbered):
        fail(first_number, first_line, "key description without its \"#key =\" line")
    number, line = numbered[position]
    setting = KEY_LINE.fullmatch(line)
    if not setting:
        fail(number, line, "expected \"#key =\" or \"#key = default\"")
    head = KEY_HEAD.fullmatch(" ".join(comments))
    if not head:
        fail(first_number, first_line, "expected \"# key (kind): description\"")
    name, kind, description = head.groups()
    if name != setting.group(1):
        fail(number, line, f"the description is of {name}, the setting of {setting.group(1)}")
    return (name, kind, setting.group(2) or "", description), position + 1


def roff_text(text):
    """Text for a roff text line: backslashes printed, minus signs where a word starts with one."""
    text = text.replace("\\", "\\e")
    # A hyphen inside a word (black-list) stays a hyphen; a leading one (-1, -t) is a minus.
    text = re.sub(r"(?<![A-Za-z0-9])-", r"\\-", text)
    # Paths, key names and times (hh:mm-hh:mm) are not hyphenated where a line breaks.
    text = re.sub(r"(?<!\S)(?=\S*(?:[/_]|:\S))", r"\\%", text)
    return text


def roff_line(text):
    """A whole text line: one that starts with a control character is protected."""
    return "\\&" + text if text[:1] in (".", "'") else text


def key_reference(sections):
    out = []
    for title, keys in sections:
        out.append(".SS " + roff_text(title).replace('"', "\\(dq"))
        for name, kind, default, description in keys:
            out.append(".TP")
            out.append(roff_line(f"\\fB{roff_text(name)}\\fR ({roff_text(kind)})"))
            # One sentence a line, so that roff knows where sentences end.
            for sentence in re.split(r"(?<=\.) (?=[A-Z0-9])", description):
                out.append(roff_line(roff_text(sentence)))
            out.append(".br")
            if default:
                out.append(roff_line(f"Default: \\fB{roff_text(default)}\\fR"))
            else:
                out.append("Default: empty")
    return "\n".join(out) + "\n"


def printed_config(args):
    if args.input:
        with open(args.input, encoding="utf-8") as source:
            return source.read()
    if not args.program:
        sys.exit("config_manpage.py: give --input or the program after --")
    run = subprocess.run(args.program + ["--print-config"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode != 0 or run.stderr:
        sys.exit(f"config_manpage.py: {' '.join(args.program)} --print-config exited "
                 f"{run.returncode}: {run.stderr.strip()}")
    return run.stdout


def main():
    parser = argparse.ArgumentParser(description="Make vetreld.conf(5).")
    parser.add_argument("--head", required=True, help="the page with the marker line")
    parser.add_argument("--output", required=True)
    parser.add_argument("--input", help="the printed configuration, instead of running PROGRAM")
    parser.add_argument("program", nargs="*", help="vetreld and any arguments before its option")
    args = parser.parse_args()

    try:
        sections = parse_printed_config(printed_config(args))
    except PrintedConfigError as error:
        sys.exit(f"config_manpage.py: the printed configuration, {error}")
    with open(args.head, encoding="utf-8") as source:
        head = source.read()
    lines = head.split("\n")
    if lines.count(MARKER) != 1:
        sys.exit(f"config_manpage.py: {args.head} must hold one line {MARKER}")
    marker = lines.index(MARKER)
    reference = key_reference(sections).rstrip("\n").split("\n")
    page = "\n".join(lines[:marker] + reference + lines[marker + 1:])
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(page)


if __name__ == "__main__":
    main()
