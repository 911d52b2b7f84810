#!/usr/bin/env python3
"""Checks every package's #include lines against its CMake link list.

A package (one directory of src/, its subdirectories being packages of their own) may include the headers of the
packages its sk_package(...) line names, and a third-party header only when the library that provides it is named
there too, even if another package already brings it in. A named package that none of its files includes is reported
as well, so that the link lists stay what the code needs.

Usage: check_includes.py [SOURCE_DIR]
"""
import os
import re
import sys

# Third-party headers and the link item that provides them, by the start of the include path.
THIRD_PARTY = [
    ("fmt/", "${SK_FMT}"),
    ("nlohmann/", "nlohmann_json::nlohmann_json"),
    ("openssl/", "OpenSSL::Crypto"),
    ("zlib.h", "ZLIB::ZLIB"),
    ("expat.h", "EXPAT::EXPAT"),
    ("utf8proc.h", "PkgConfig::UTF8PROC"),
    ("re2/", "PkgConfig::RE2"),
    ("libpsl.h", "PkgConfig::PSL"),
    ("toml.hpp", "toml11::toml11"),
    ("tsl/", "tsl::ordered_map"),
    ("md4c.h", "sk_md4c"),
    ("curl/", "CURL::libcurl"),
]
# Link items that no header stands for (the C library's parts, the shared precompiled header).
NO_HEADER = {"sk_pch", "Threads::Threads", "util", "${CMAKE_DL_LIBS}"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def cmake_calls(text, name):
    """Yields the argument lists of every call of `name` in a CMake text (comments removed)."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b%s\s*\(([^)]*)\)" % re.escape(name), text):
        yield m.group(1).split()


def link_lists(src):
    """Maps each package directory (relative to src/, '' for the program) to its link items."""
    lists = {}
    for root, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        for args in cmake_calls(text, "sk_package"):
            lists[args[0]] = set(args[1:])
        for args in cmake_calls(text, "target_link_libraries"):
            if args[0] == "skarnolith":
                lists[""] = set(a for a in args[1:] if a not in ("PRIVATE", "PUBLIC", "INTERFACE"))
        # libcurl's and libcrypto's headers only, added to one package by hand (both are loaded on first use).
        for args in cmake_calls(text, "target_include_directories"):
            for library in ("CURL::libcurl", "OpenSSL::Crypto"):
                if any(library in a for a in args):
                    lists.setdefault(args[0].removeprefix("sk_").replace("_", "/"), set()).add(library)
    return lists


def target_of(package):
    return "sk_" + package.replace("/", "_")


def problems_in(root):
    """Every include of the tree at root that its package's link list does not allow, and every unused package."""
    src = os.path.join(root, "src")
    lists = link_lists(src)
    packages = sorted((p for p in lists if p), key=len, reverse=True)

    def package_of(header):
        for p in packages:
            if header.startswith(p + "/") and "/" not in header[len(p) + 1:]:
                return p
        return None

    problems = []
    for package, links in sorted(lists.items()):
        directory = os.path.join(src, package)
        used = set()
        reported = set()
        for name in sorted(os.listdir(directory)):
            if not name.endswith((".h", ".cpp")):
                continue
            if package == "" and name == "pch.cpp":
                continue
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8") as f:
                includes = INCLUDE.findall(f.read())
            for kind, header in includes:
                where = "src/%s: #include %s%s%s" % (os.path.relpath(path, src), kind, header, ">" if kind == "<" else '"')
                if kind == '"':
                    owner = package_of(header)
                    if owner is None:
                        problems.append("%s: no package holds this header" % where)
                    elif owner != package:
                        used.add(target_of(owner))
                        if target_of(owner) not in links and (path, owner) not in reported:
                            reported.add((path, owner))
                            problems.append("%s: %s is not in the link list of %s" %
                                            (where, target_of(owner), package or "skarnolith"))
                    continue
                for prefix, item in THIRD_PARTY:
                    if header == prefix or (prefix.endswith("/") and header.startswith(prefix)):
                        if item not in links and (path, item) not in reported:
                            reported.add((path, item))
                            problems.append("%s: %s is not in the link list of %s" %
                                            (where, item, package or "skarnolith"))
        for item in sorted(links):
            if item.startswith("sk_") and item not in NO_HEADER and item != "sk_md4c" and item not in used:
                problems.append("%s links %s but includes none of its headers" % (package or "skarnolith", item))
    return problems, len(lists)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    problems, packages = problems_in(root)
    for p in problems:
        print(p)
    if problems:
        return 1
    print("%d packages: every include is in its link list" % packages)
    return 0


if __name__ == "__main__":
    sys.exit(main())
