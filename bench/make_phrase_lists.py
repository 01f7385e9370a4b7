#!/usr/bin/env python3
"""Writes a phrase set for bench/phrase_bench under a root directory: 10 content categories
holding together 7 000 weighted phrases (100 to 3 000 per category, about a fifth of them two or
three words) drawn from a word list, each phrase file sorted as the loader requires (bytes
compared as signed 8-bit values, a phrase before every longer phrase that begins with it); and a
page text of ordinary English (the license texts shipped with the system, lower case, white space
collapsed, as the scoring receives page text).

Run: bench/make_phrase_lists.py ROOT [--words /usr/share/dict/american-english] [--seed 1];
then VETREL_PHRASE_SET=ROOT phrase_bench.
"""
import argparse
import glob
import os
import random
import re

SIZES = [100, 200, 250, 300, 400, 450, 550, 750, 1000, 3000]


def signed_key(text):
    return tuple(b - 256 if b > 127 else b for b in text.encode("utf-8"))


def load_words(path):
    words = set()
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            word = line.strip().lower()
            if len(word) >= 3 and re.fullmatch(r"[a-z']+", word):
                words.add(word)
    return sorted(words)


def make_phrases(rng, words, count, taken):
    phrases = set()
    while len(phrases) < count:
        if rng.random() < 0.2:
            phrase = " ".join(rng.choice(words) for _ in range(rng.choice((2, 3))))
        else:
            phrase = rng.choice(words)
        if len(phrase) <= 126 and phrase not in taken:
            phrases.add(phrase)
    taken.update(phrases)
    return sorted(phrases, key=signed_key)


def page_text():
    pieces = []
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as source:
                pieces.append(source.read())
    return re.sub(r"\s+", " ", " ".join(pieces).lower())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--words", default="/usr/share/dict/american-english")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    words = load_words(args.words)
    config = os.path.join(args.root, "opt/Korvane/etc/vetrel")
    os.makedirs(config, exist_ok=True)
    taken = set()
    names = []
    for index, size in enumerate(SIZES):
        name = "content%02d" % index
        names.append(name)
        with open(os.path.join(config, name + ".phrase"), "w", encoding="utf-8") as out:
            for phrase in make_phrases(rng, words, size, taken):
                out.write("<%s>%d\n" % (phrase, rng.randint(-5, 40)))
    with open(os.path.join(args.root, "categories.txt"), "w") as out:
        out.write("\n".join(names) + "\n")
    with open(os.path.join(args.root, "text.txt"), "w", encoding="utf-8") as out:
        out.write(page_text())
    print("%d phrases in %d categories under %s" % (sum(SIZES), len(SIZES), args.root))


if __name__ == "__main__":
    main()
