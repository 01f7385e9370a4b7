#!/usr/bin/env python3
"""Holds the visible-text converter against a real HTML5 parser (html5lib). For each page of a
corpus, html5lib builds the document tree; a walk over the tree collects the words a browser
shows: the text of every element laid out as a block, and of inline elements joined with their
neighbours, without comments, the content of noframes, and elements whose own tiny font size
hides them; script and style text is included (the converter scores it). Then:

- every such word must appear in the converter's text as a whole word (between spaces);
- every word of the converter's text must be a word of the page's text (shown or not): no markup
  leaks into it;
- the text must be the same when the page is fed in pieces of 1 and of 7 bytes.

Usage: visible_text_differential.py --corpus DIR -- PRINTER [ARGS...]
PRINTER FILE [PIECE_SIZE] prints the converter's text of FILE (tests/visible_text_print.cpp)."""
import argparse
import pathlib
import re
import subprocess
import sys

import html5lib

BLOCK = set("""address article aside audio blockquote body br button canvas caption center dd
details dialog dir div dl dt embed fieldset figcaption figure footer form frame frameset h1 h2 h3
h4 h5 h6 head header hgroup hr html iframe input legend li listing main menu nav noembed noframes
ol optgroup option p plaintext pre rt search section select summary svg table tbody td textarea
tfoot th thead title tr ul video xmp""".split())
APART = {"script", "style", "iframe", "noembed"}
OWN_FONT = {"button", "input", "select", "textarea", "table", "title", "keygen"}
SCALED_FONT = set("h1 h2 h3 h4 h5 h6 big small sub sup code kbd pre samp tt listing plaintext xmp".split())

SPACES = re.compile("[ \t\n\r\f\u00a0\u2000-\u200a\u2028\u2029\u202f\u205f]+")
INVISIBLE = re.compile("[\u00ad\u200b-\u200d\u2060\ufeff]")
FONT_SIZE = re.compile(r"font-size\s*:\s*([0-9.]+)([a-z%]*)\s*$", re.I)

ZERO, TINY, READABLE = "zero", "tiny", "readable"


def words(text):
    """The words of a text as the converter writes them: bytes, ASCII letters lowered."""
    text = INVISIBLE.sub("", text)
    return [w.encode("utf-8").lower() for w in SPACES.split(text) if w]


def own_size(element, name, parent):
    """The font size an element shows its text in: its style's last font-size, else its
    parent's (form controls and tables have their own)."""
    declared = None
    for declaration in element.get("style", "").split(";"):
        match = FONT_SIZE.match(declaration.strip())
        if match:
            declared = match
    if declared is None:
        if name in OWN_FONT or (name == "font" and element.get("size", "").strip()[:1].isdigit()):
            return READABLE
        if name in SCALED_FONT and parent == TINY:
            return READABLE
        return parent
    number, unit = float(declared.group(1)), declared.group(2).lower()
    if number == 0:
        return ZERO
    if unit in ("px", "pt") and number < 3:
        return TINY
    if unit in ("em", "%", "ex", "ch"):
        return ZERO if parent == ZERO else READABLE
    return READABLE


class Walk:
    def __init__(self):
        self.shown = []       # words a browser shows (or the converter scores apart)
        self.all_words = set()  # every word of the page's text, shown or not
        self.line = []        # the text of the current run of inline content

    def end_line(self):
        text = "".join(self.line)
        self.line = []
        self.shown.extend(words(text))
        self.all_words.update(words(text))

    def add_text(self, text, visible):
        if not text:
            return
        self.all_words.update(words(text))
        if visible:
            self.line.append(text)

    def element(self, element, size):
        if not isinstance(element.tag, str):  # a comment
            return
        name = element.tag.rsplit("}", 1)[-1].lower()
        html = not element.tag.startswith("{")
        block = name in BLOCK
        if html and name in APART:
            text = "".join(element.itertext())
            self.shown.extend(words(text))
            self.all_words.update(words(text))
            return
        if html and name == "noframes":
            self.all_words.update(words("".join(element.itertext())))
            return
        if block:
            self.end_line()
        size = own_size(element, name, size)
        self.add_text(element.text, size == READABLE)
        for child in element:
            self.element(child, size)
            self.add_text(child.tail, size == READABLE)
        if block:
            self.end_line()


def expected_words(page):
    document = html5lib.parse(page, treebuilder="etree", namespaceHTMLElements=False)
    walk = Walk()
    walk.element(document, READABLE)
    walk.end_line()
    return walk.shown, walk.all_words


def converter_text(printer, path, piece=None):
    command = printer + [str(path)] + ([str(piece)] if piece else [])
    return subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout


def check_page(printer, path):
    page = path.read_bytes().decode("utf-8")
    shown, all_words = expected_words(page)
    text = converter_text(printer, path)
    problems = []
    if not (text.startswith(b" ") and text.endswith(b" ")):
        problems.append("the text does not start and end with a space")
    found = set(text.split())
    missing = sorted({w for w in shown if w not in found})
    if missing:
        problems.append("shown but missing: " + ", ".join(map(repr, missing)))
    foreign = sorted(w for w in found if w not in all_words)
    if foreign:
        problems.append("not in the page's text: " + ", ".join(map(repr, foreign)))
    for piece in (1, 7):
        if converter_text(printer, path, piece) != text:
            problems.append(f"fed in pieces of {piece} bytes the text differs")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", required=True, type=pathlib.Path)
    parser.add_argument("printer", nargs=argparse.REMAINDER)
    arguments = parser.parse_args()
    printer = arguments.printer[1:] if arguments.printer[:1] == ["--"] else arguments.printer
    pages = sorted(arguments.corpus.glob("*.html"))
    if not pages or not printer:
        parser.error("no pages, or no printer")
    failed = 0
    for path in pages:
        problems = check_page(printer, path)
        for problem in problems:
            print(f"{path.name}: {problem}")
        failed += bool(problems)
    print(f"{len(pages) - failed} of {len(pages)} pages agree with html5lib")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
