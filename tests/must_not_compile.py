#!/usr/bin/env python3
"""Misuses of the C++ interface that must not compile, each stopped by the
interface's own static_assert with its message; and one correct use
through the same harness, which must compile.

usage: must_not_compile.py CXX INCLUDE_DIR WORK_DIR
"""
import pathlib
import subprocess
import sys

cxx, include, work = sys.argv[1:4]
work = pathlib.Path(work)
work.mkdir(parents=True, exist_ok=True)

PRELUDE = """#include <zulchash/table.hpp>
#include <string>
struct Point { int x, y; };
struct alignas(16) Wide { char bytes[16]; };
enum class Colour : std::uint32_t { red };
int main()
{
"""

# (expected message, body of main)
CASES = [
    ("a set has no values: use insert(key)",
     "auto s = zulchash::set<std::uint32_t>::create(4); s->insert_or_assign(1, 2);"),
    ("the value does not convert to the table's value type",
     "auto t = zulchash::table<std::uint64_t, std::uint64_t>::create(4); t->insert_or_assign(1, Point{1, 2});"),
    ("the value does not convert to the table's value type",
     "auto t = zulchash::table<std::uint64_t, int>::create(4); t->insert_or_assign(1, \"text\");"),
    ("keys are integers",
     "auto t = zulchash::table<std::uint64_t, int>::create(4); return t->contains(1.5);"),
    ("keys are integers",
     "auto t = zulchash::set<std::uint64_t>::create(4); t->insert(true);"),
    ("keys are integers",
     "auto t = zulchash::set<std::uint32_t>::create(4); t->erase(Colour::red);"),
    ("this table's keys are of its enum type",
     "auto t = zulchash::set<Colour>::create(4); t->insert(0);"),
    ("bits is an integer, 0 to 31",
     "auto t = zulchash::set<std::uint32_t>::create(10.0); return !t;"),
    ("n_entries is an integer",
     "auto t = zulchash::set<std::uint32_t>::create_for(1e3); return !t;"),
    ("keys are 4- or 8-byte integer or enum types",
     "zulchash::set<std::uint16_t> t; return int(t.capacity());"),
    ("keys are 4- or 8-byte integer or enum types",
     "zulchash::table<float, int> t; return int(t.capacity());"),
    ("make them trivially copyable",
     "zulchash::table<std::uint32_t, std::string> t; return int(t.capacity());"),
    ("drop const and volatile",
     "zulchash::table<std::uint32_t, const int> t; return int(t.capacity());"),
    ("values in place are 8-byte aligned at most",
     "auto t = zulchash::table<std::uint32_t, Wide>::create(4); t->try_emplace(1, Wide{});"),
]

CONTROL = """auto t = zulchash::table<std::uint64_t, Point>::create(4);
t->insert_or_assign(1, Point{1, 2});
t->insert_or_assign(2u, {3, 4});
auto s = zulchash::set<Colour>::create(4);
s->insert(Colour::red);
return int(zulchash::table<std::uint64_t, Wide>::create(4)->capacity() == 0);
"""


def compile(name, body):
    src = work / f"{name}.cpp"
    src.write_text(PRELUDE + body + "\n}\n")
    return subprocess.run([cxx, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                           "-I", include, str(src)], capture_output=True, text=True)


failed = 0
r = compile("control", CONTROL)
if r.returncode != 0:
    print("FAIL: the correct use did not compile:\n" + r.stderr)
    failed += 1
for i, (message, body) in enumerate(CASES):
    r = compile(f"case{i}", body)
    if r.returncode == 0:
        print(f"FAIL: compiled: {body}")
        failed += 1
    elif not any("static" in line and "zulchash: " in line and message in line
                 for line in r.stderr.splitlines()):
        print(f"FAIL: no static_assert \"{message}\" for: {body}\n{r.stderr}")
        failed += 1
    else:
        print(f"refused with its message: {body}")
if failed:
    sys.exit(f"{failed} of {len(CASES) + 1} cases failed")
print(f"{len(CASES)} misuses refused at compile time, the correct use compiled")
