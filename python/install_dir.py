"""Prints where the module goes under an install prefix, relative to it:
the folder this machine's python3 reads for that prefix."""

import os
import site
import sys


def install_dir(prefix: str) -> str:
    real = os.path.realpath(prefix)
    if real == "/usr":
        return "lib/python3/dist-packages"  # Debian's own, for every python3
    if real == os.path.realpath(site.getuserbase()):
        return os.path.relpath(site.getusersitepackages(), site.getuserbase())
    for folder in sys.path:
        if folder.startswith(real + os.sep) and folder.endswith(("site-packages", "dist-packages")):
            return os.path.relpath(folder, real)
    return "lib/python3/dist-packages"


if __name__ == "__main__":
    print(install_dir(sys.argv[1]))
