#!/usr/bin/env python3
"""Compiles and runs every C and C++ block of README.md against the library.

usage: readme_snippets.py README INCLUDE_DIR STATIC_LIB WORK_DIR [FLAG...]
The flags go to the compiler: the library's own sanitizer flags, if any.
"""
import pathlib
import re
import subprocess
import sys

readme, include, lib, work = sys.argv[1:5]
extra = [f for f in sys.argv[5:] if f]
work = pathlib.Path(work)
work.mkdir(parents=True, exist_ok=True)
blocks = re.findall(r"```(c|cpp)\n(.*?)```", pathlib.Path(readme).read_text(), re.S)
if not blocks:
    sys.exit("no C or C++ blocks in the README")
for i, (lang, code) in enumerate(blocks):
    src = work / f"snippet{i}.{lang}"
    exe = work / f"snippet{i}"
    src.write_text(code)
    if lang == "c":
        cmd = ["cc", "-std=c11"]
    else:
        cmd = ["c++", "-std=c++17"]
    cmd += ["-Wall", "-Wextra", "-Werror", *extra, "-I", include, str(src), lib, "-o", str(exe)]
    subprocess.run(cmd, check=True)
    subprocess.run([str(exe)], check=True)
    print(f"README block {i} ({lang}): compiled and ran")
