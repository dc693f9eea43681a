"""The manual pages against the programs: every option a program's --help
names is in its page and every option its page's OPTIONS list is in --help,
the number ranges and defaults --help gives are in the page, a usage error's
exit status is in EXIT STATUS, and the pages name each other. The C
interface's page names every function and result of the header.

    man_pages_test.py MAN_DIR HEADER RELAY INJECT EXTCAP
"""

import os
import re
import subprocess
import sys
from typing import Dict, List

failures: List[str] = []


def fail(message: str) -> None:
    failures.append(message)


def rendered(page: str) -> str:
    """The page as man shows it, in plain ASCII, one long line per paragraph."""
    env = dict(os.environ, MANWIDTH="250", LC_ALL="C")
    text = subprocess.run(["man", "-E", "ascii", "-l", page], capture_output=True, text=True,
                          env=env, check=True).stdout
    return re.sub(r".\x08", "", text)


def sections(text: str) -> Dict[str, str]:
    found: Dict[str, str] = {}
    name = ""
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line.strip()
            found[name] = ""
        elif name:
            found[name] += line + "\n"
    return found


def help_text(program: str) -> str:
    run = subprocess.run([program, "--help"], capture_output=True, text=True)
    return run.stdout + run.stderr


def options_in(text: str) -> set:
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*[a-z])", text))


def check_program(name: str, program: str, page: str, others: List[str]) -> None:
    text = rendered(page)
    parts = sections(text)
    usage = help_text(program)
    for option in sorted(options_in(usage) - options_in(text)):
        fail(f"{name}: --help names {option}, its manual page does not")
    # The page's own options: the tags of its OPTIONS list.
    tags = "".join(line + "\n" for line in parts.get("OPTIONS", "").splitlines()
                   if re.match(r"^ {7}-", line))
    for option in sorted(options_in(tags) - options_in(usage)):
        fail(f"{name}: the manual page lists {option}, --help does not")
    flat = " ".join(text.split())
    for low, high in re.findall(r"\b(\d+)\.\.(\d+)\b", usage):
        if f"{low}..{high}" not in flat and f"{low} to {high}" not in flat:
            fail(f"{name}: --help gives the range {low}..{high}, the manual page does not")
    for default in re.findall(r"\(default ([^);]+)\)", " ".join(usage.split())):
        if default not in flat:
            fail(f"{name}: --help gives the default {default!r}, the manual page does not")
    bad = subprocess.run([program, "--no-such-option"], capture_output=True, text=True)
    exit_status = " ".join(parts.get("EXIT STATUS", "").split())
    if not re.search(rf"\b{bad.returncode}\b", exit_status):
        fail(f"{name}: a usage error exits {bad.returncode}, which EXIT STATUS does not give")
    see_also = parts.get("SEE ALSO", "")
    for other in others:
        if other not in see_also:
            fail(f"{name}: SEE ALSO does not name {other}")


def check_library(page: str, header: str) -> None:
    text = rendered(page)
    parts = sections(text)
    source = open(header, encoding="utf-8").read()
    for function in re.findall(r"BRELLOWIN_API [^(]*?\b(brellowin_\w+)\(", source):
        if function not in parts.get("SYNOPSIS", ""):
            fail(f"brellowin_producer(3): SYNOPSIS lacks {function}")
    for result in re.findall(r"^\s*(BRELLOWIN_[A-Z_]+) = \d+", source, re.M):
        if result not in parts.get("RETURN VALUE", ""):
            fail(f"brellowin_producer(3): RETURN VALUE lacks {result}")
    for limit in ("BRELLOWIN_MAX_UDP_PAYLOAD", "BRELLOWIN_MAX_TCP_PAYLOAD"):
        value = re.search(rf"#define {limit} (\d+)u", source).group(1)
        if f"{int(value):,}" not in text:
            fail(f"brellowin_producer(3): {limit} is {value} in the header, not in the page")


def main() -> int:
    man_dir, header, relay, inject, extcap = sys.argv[1:6]
    pages = {"brellowin-relay(1)": ("brellowin-relay", relay),
             "brellowin-inject(1)": ("brellowin-inject", inject),
             "brellowin-extcap(1)": ("brellowin-extcap", extcap)}
    every = list(pages) + ["brellowin_producer(3)"]
    for title, (name, program) in pages.items():
        check_program(name, program, os.path.join(man_dir, name + ".1"),
                      [other for other in every if other != title])
    check_library(os.path.join(man_dir, "brellowin_producer.3"), header)
    for message in failures:
        print("FAIL:", message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
