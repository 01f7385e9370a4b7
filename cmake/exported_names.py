#!/usr/bin/env python3
"""The names that libvetrel's public headers declare: every function prototype and every
extern variable, except the symbols that the host daemon defines. Prints them one per line, or
writes a linker version script that exports exactly them, or writes the variables alone as
VETREL_EXPORTED_VARIABLE(name) lines for the tests' snapshot of the globals."""
import argparse
import re
import subprocess
import sys

HOST_DEFINED = {"popupblocker", "popuplen"}


def declarations(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    text = re.sub(r"__attribute__\s*\(\(.*?\)\)", " ", text)
    text = re.sub(r'extern\s+"C"\s*\{', " ", text)
    # Drop type definitions and enumerations, whose bodies hold ';' of their own.
    text = re.sub(r"(typedef\s+)?(struct|enum|union)\s*\w*\s*\{[^{}]*\}\s*\w*\s*;", " ", text)
    text = text.replace("}", " ")
    for statement in text.split(";"):
        statement = " ".join(statement.split())
        if not statement or statement.startswith("typedef"):
            continue
        yield statement


def names(paths, variables_only=False):
    found = set()
    for path in paths:
        with open(path, encoding="utf-8") as header:
            for statement in declarations(header.read()):
                if "(" in statement:
                    if variables_only:
                        continue
                    match = re.match(r"[^(]*?(\w+)\s*\(", statement)
                elif statement.startswith("extern "):
                    match = re.match(r".*?(\w+)\s*(\[[^\]]*\]\s*)*$", statement)
                else:
                    match = None
                if not match:
                    sys.exit(f"{path}: cannot read the declaration '{statement}'")
                found.add(match.group(1))
    return sorted(found - HOST_DEFINED)


def check(library, declared):
    """0 when the library defines exactly the declared names, 1 otherwise (with the difference)."""
    listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    defined = {fields[-1].split("@")[0] for fields in map(str.split, listing.splitlines())
               if len(fields) >= 2 and fields[-2] != "A"}
    missing = sorted(set(declared) - defined)
    extra = sorted(defined - set(declared))
    for name in missing:
        print(f"declared but not exported: {name}")
    for name in extra:
        print(f"exported but not declared: {name}")
    print(f"{library}: {len(defined)} exported, {len(declared)} declared")
    return 1 if missing or extra else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--version-script", help="write a linker version script here")
    parser.add_argument("--check", metavar="LIBRARY",
                        help="compare the library's dynamic symbols with the declared names")
    parser.add_argument("--variables-include", metavar="FILE",
                        help="write the exported variables here as VETREL_EXPORTED_VARIABLE lines")
    parser.add_argument("headers", nargs="+")
    args = parser.parse_args()
    if args.variables_include:
        with open(args.variables_include, "w", encoding="utf-8") as include:
            include.writelines(f"VETREL_EXPORTED_VARIABLE({name})\n"
                               for name in names(args.headers, variables_only=True))
        return
    exported = names(args.headers)
    if args.check:
        sys.exit(check(args.check, exported))
    if args.version_script:
        with open(args.version_script, "w", encoding="utf-8") as script:
            script.write("{\n  global:\n")
            script.writelines(f"    {name};\n" for name in exported)
            script.write("  local:\n    *;\n};\n")
    else:
        print("\n".join(exported))


if __name__ == "__main__":
    main()
