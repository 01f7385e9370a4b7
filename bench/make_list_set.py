#!/usr/bin/env python3
"""Writes a list set of black-list size for bench/url_lists_bench under a root directory:
20 black-list categories holding together 2 000 000 domain entries, 2 000 000 exact URLs and
20 000 wildcard patterns (half of them made by the regeneration from 250 phrases per category,
half written in the master files), an ad-server list, a white list and a pop-up list, and a file
of requests that mixes listed exact URLs (of every list), hosts under listed domains, URLs that
patterns match and unlisted near misses.

Run: bench/make_list_set.py ROOT [--scale 1.0]; then VETREL_LIST_SET=ROOT url_lists_bench.
"""
import argparse
import os
import random

CATEGORIES = 20
SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "po", "da", "fe", "gu", "hi",
             "jo", "ba", "ce", "xu", "wy", "qi", "tr", "st", "an", "el", "or", "un"]
TLDS = ["com", "net", "org", "info", "biz", "de", "fr", "co.uk", "ru", "io"]
PATH_WORDS = ["index", "ads", "img", "video", "news", "home", "cat", "item", "view", "page",
              "media", "static", "banner", "gallery", "user", "post", "tag", "search"]


def word(rng, least=2, most=4):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(least, most)))


def domain(rng):
    # Four to six syllables: room for millions of names, so that few repeat.
    name = word(rng, 4, 6) + "." + rng.choice(TLDS)
    if rng.random() < 0.3:
        name = word(rng, 1, 2) + "." + name
    return name


def path(rng):
    parts = [rng.choice(PATH_WORDS) for _ in range(rng.randint(1, 4))]
    if rng.random() < 0.5:
        parts.append(word(rng) + rng.choice([".html", ".gif", ".php", ""]))
    return "/".join(parts)


def wildcard(rng):
    d = domain(rng)
    shape = rng.randrange(6)
    if shape == 0:
        return "*." + d + "/" + rng.choice(PATH_WORDS) + "/*"
    if shape == 1:
        return d + "/" + rng.choice(PATH_WORDS) + "*"
    if shape == 2:
        return "*/" + word(rng, 3, 4) + "/*"
    if shape == 3:
        return "*" + word(rng, 3, 4) + ".gif"
    if shape == 4:
        return "*." + d
    return d + "/*/" + word(rng, 2, 3) + "*"


def write_lines(path_name, lines):
    with open(path_name, "w", encoding="ascii") as out:
        out.write("\n".join(lines))
        out.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="fraction of the full size (1.0: 2 000 000 domains and URLs)")
    args = parser.parse_args()
    rng = random.Random(20240607)
    config = os.path.join(args.root, "opt/Korvane/etc/vetrel")
    os.makedirs(config, exist_ok=True)

    per_category = int(100_000 * args.scale)
    patterns_per_category = max(1, int(500 * args.scale))
    phrases_per_category = max(1, int(250 * args.scale))
    listed_urls, listed_domains, listed_patterns = [], [], []
    names = []
    for c in range(CATEGORIES):
        name = "cat%02d" % c
        names.append(name)
        domains = [domain(rng) for _ in range(per_category)]
        urls = [domain(rng) + "/" + path(rng) for _ in range(per_category)]
        patterns = [wildcard(rng) for _ in range(patterns_per_category)]
        phrases = set()
        while len(phrases) < phrases_per_category:
            phrases.add(word(rng, 3, 5))
        phrases = sorted(phrases)
        write_lines(os.path.join(config, name + ".dom"), domains)
        write_lines(os.path.join(config, name + ".url.orig"), urls + patterns)
        with open(os.path.join(config, name + ".phrase"), "w", encoding="ascii") as out:
            out.writelines("<%s>%d\n" % (p, rng.randint(1, 9)) for p in phrases)
        listed_urls += rng.sample(urls, min(len(urls), 2000))
        listed_domains += rng.sample(domains, min(len(domains), 2000))
        listed_patterns += patterns + [p + "*" for p in phrases]

    fixed = {"adserver": (int(100_000 * args.scale), int(1000 * args.scale)),
             "whitelist": (int(10_000 * args.scale), int(100 * args.scale)),
             "popup": (int(10_000 * args.scale), int(100 * args.scale))}
    listed_fixed = []
    for name, (size, pattern_count) in fixed.items():
        domains = [domain(rng) for _ in range(size)]
        urls = [domain(rng) + "/" + path(rng) for _ in range(size)]
        write_lines(os.path.join(config, name + ".dom"), domains)
        write_lines(os.path.join(config, name + ".url"), urls + [wildcard(rng) for _ in range(pattern_count)])
        listed_fixed += rng.sample(urls, min(len(urls), 500))
        listed_fixed += [word(rng, 1, 2) + "." + d + "/" + path(rng) for d in rng.sample(domains, min(len(domains), 500))]

    requests = []
    for _ in range(200_000):
        kind = rng.random()
        if kind < 0.05:
            url = rng.choice(listed_fixed)
            host = url.split("/")[0]
        elif kind < 0.2:
            url = rng.choice(listed_urls)
            host = url.split("/")[0]
        elif kind < 0.4:
            host = word(rng, 1, 2) + "." + rng.choice(listed_domains)
            url = host + "/" + path(rng)
        elif kind < 0.5:
            url = rng.choice(listed_patterns).replace("*", word(rng, 1, 2))
            host = url.split("/")[0]
        elif kind < 0.7:
            # Near misses: a listed domain with one more letter in front, or one letter changed.
            near = rng.choice(listed_domains)
            host = word(rng, 1, 1) + near if rng.random() < 0.5 else near[:-1] + "x"
            url = host + "/" + path(rng)
        else:
            host = domain(rng)
            url = host + "/" + path(rng)
        requests.append("%s\t%s\t0" % (url, host))
    write_lines(os.path.join(args.root, "requests.txt"), requests)
    write_lines(os.path.join(args.root, "categories.txt"), names)
    print("list set written under %s: %d categories of %d domains, %d URLs, %d + %d patterns"
          % (args.root, CATEGORIES, per_category, per_category, patterns_per_category, 2 * phrases_per_category))


if __name__ == "__main__":
    main()
