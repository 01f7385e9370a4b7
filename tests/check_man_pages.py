#!/usr/bin/env python3
"""The built manual pages: each renders without a single groff warning, vetreld.conf(5) describes
every key that vetreld prints and no other, and the page generator refuses a printed configuration
that it does not understand instead of leaving a key out.

Usage: check_man_pages.py --pages DIR --vetreld PROGRAM --generator SCRIPT
DIR holds the pages as they are installed: man1/, man5/, man8/, gzip-compressed.
"""
import argparse
import gzip
import os
import pathlib
import re
import subprocess
import sys
import tempfile

EXPECTED_PAGES = ["man1/vt_tablegen.1", "man1/vt_report.1", "man5/vetreld.conf.5", "man8/vetreld.8"]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def leak_checks_off():
    # A sanitizer build reports leaks at exit; only the printed text matters here.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


def unpack_pages(pages_dir, tree):
    """Every compressed page under pages_dir, uncompressed into tree (so that .so finds its page)."""
    found = []
    for compressed in sorted(pathlib.Path(pages_dir).glob("man[1-9]/*.gz")):
        relative = compressed.relative_to(pages_dir).with_suffix("")
        (tree / relative).parent.mkdir(parents=True, exist_ok=True)
        (tree / relative).write_bytes(gzip.decompress(compressed.read_bytes()))
        found.append(str(relative))
    return found


def render(tree, page, *options):
    return subprocess.run(["groff", "-man", "-Tutf8", "-ww", *options, page], cwd=tree,
                          capture_output=True, text=True)


def check_rendering(tree, pages):
    for page in pages:
        for width in ("78n", "60n"):
            run = render(tree, page, "-z", f"-rLL={width}")
            check(run.returncode == 0 and run.stderr == "",
                  f"{page} at line length {width}: groff exit {run.returncode}, warnings:\n"
                  f"{run.stderr}")
    link = render(tree, "man1/vt_report.1", "-P-cbou")
    check("vt_tablegen, vt_report" in link.stdout, "vt_report(1) does not show vt_tablegen(1)")


def printed_keys(vetreld):
    run = subprocess.run([vetreld, "--print-config"], capture_output=True, text=True,
                         env=leak_checks_off())
    check(run.returncode == 0, f"vetreld --print-config exited {run.returncode}: {run.stderr}")
    return run.stdout, re.findall(r"^#(\w+) =", run.stdout, flags=re.MULTILINE)


def check_config_page(tree, keys):
    # Rendered wide and plain, each key opens a tagged paragraph: "       key (kind)".
    text = render(tree, "man5/vetreld.conf.5", "-rLL=250n", "-P-cbou").stdout
    described = re.findall(r"^ {7}(\w+) \(", text, flags=re.MULTILINE)
    check(len(keys) > 50, f"vetreld --print-config printed only {len(keys)} keys")
    missing = sorted(set(keys) - set(described))
    extra = sorted(set(described) - set(keys))
    check(not missing, f"vetreld.conf(5) lacks the keys {missing}")
    check(not extra, f"vetreld.conf(5) describes keys that vetreld does not know: {extra}")
    check(len(described) == len(set(described)), "vetreld.conf(5) describes a key twice")


def check_generator_refuses(generator, printed):
    """A printed configuration with a line the generator cannot place makes it fail, not skip."""
    spoiled = {
        "a setting not commented out": printed.replace("\n#listen_port = 3128\n",
                                                       "\nlisten_port = 3128\n", 1),
        "a stray line inside a key's block": printed.replace("\n#maxchild = 64\n",
                                                             "\nstray\n#maxchild = 64\n", 1),
        "a description without its kind": re.sub(r"^# maxchild \([^)]*\):", "# maxchild:", printed,
                                                  count=1, flags=re.MULTILINE),
        "a key without its setting line": printed.replace("\n#maxchild = 64\n", "\n", 1),
    }
    with tempfile.TemporaryDirectory() as work:
        head = pathlib.Path(work, "head")
        head.write_text(".TH T 5\n@KEY_REFERENCE@\n")
        for case, text in spoiled.items():
            if not check(text != printed, f"generator case {case!r} changed nothing"):
                continue
            source = pathlib.Path(work, "printed")
            source.write_text(text)
            output = pathlib.Path(work, "page")
            run = subprocess.run([sys.executable, generator, "--head", str(head), "--input",
                                  str(source), "--output", str(output)],
                                 capture_output=True, text=True)
            check(run.returncode != 0 and "line" in run.stderr and not output.exists(),
                  f"generator with {case}: exit {run.returncode}, {run.stderr.strip()!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pages", required=True)
    parser.add_argument("--vetreld", required=True)
    parser.add_argument("--generator", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        tree = pathlib.Path(work)
        pages = unpack_pages(args.pages, tree)
        for page in EXPECTED_PAGES:
            check(page in pages, f"{page}.gz was not built in {args.pages}")
        check_rendering(tree, pages)
        printed, keys = printed_keys(args.vetreld)
        check_config_page(tree, keys)
    check_generator_refuses(args.generator, printed)

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"{len(pages)} pages render cleanly; vetreld.conf(5) describes all {len(keys)} keys")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
