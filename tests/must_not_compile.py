#!/usr/bin/env python3
"""Misuses of the C++ interface that must not compile, each stopped by the
interface's own static_assert with its message; results dropped and value
buffers too small for the table's values, in C++ and in C, refused by the
compiler with its own message (a warning made an error, as in a -Werror
build, or an error); and one correct use through the same harness, which
must compile.

usage: must_not_compile.py CXX INCLUDE_DIR WORK_DIR [CC]
"""
import pathlib
import subprocess
import sys

cxx, include, work = sys.argv[1:4]
cc = sys.argv[4] if len(sys.argv) > 4 else "cc"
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
if (t->insert_or_assign(1, Point{1, 2}) != zulchash::insert_result::inserted)
    return 1;
(void)t->insert_or_assign(2u, {3, 4}); // dropped on purpose
auto s = zulchash::set<Colour>::create(4);
(void)s->insert(Colour::red);
(void)chash_table_copy_in(t->native(), 3, nullptr);
Point p;
std::uint64_t big[2];
if (chash_table_lookup_sized(t->native(), 1, &p, 8, sizeof(Point)) < 0 ||
    chash_table_lookup_sized(t->native(), 1, big, 8, sizeof(Point)) < 0)
    return 1;
return int(zulchash::table<std::uint64_t, Wide>::create(4)->capacity() == 0);
"""

# (expected message, body of main): what the compiler itself refuses, with
# optimisation (a constant-size buffer is seen once the call is inlined).
DROPPED = "ignoring return value"
SMALL = "zulchash: the value buffer is smaller than the table's value_size"
COMPILER_CASES = [
    (DROPPED, "auto t = zulchash::table<std::uint64_t, int>::create(4); t->insert_or_assign(1, 2);"),
    (DROPPED, "auto s = zulchash::set<std::uint32_t>::create(4); s->insert(1);"),
    (DROPPED, "auto t = zulchash::table<std::uint64_t, int>::create(4); t->try_emplace(1, 2);"),
    (DROPPED, "auto t = zulchash::table<std::uint64_t, int>::create(4); t->find(1);"),
    (DROPPED, "zulchash::set<std::uint32_t>::create(4);"),
    (DROPPED, "auto t = zulchash::table<std::uint64_t, int>::create(4); __chash_table_copy_in(t->native(), 1, nullptr);"),
    (SMALL, "chash_table t; std::uint32_t small = 0; if (chash_table_alloc(&t, 4, 8, 8, 0)) return 1;"
            " return chash_table_lookup_sized(&t, 1, &small, 8, 8) + int(small);"),
    (SMALL, "chash_table t; int small[1] = {0}; if (chash_table_alloc(&t, 4, 8, sizeof(Point), 0)) return 1;"
            " return chash_table_copy_in_sized(&t, 1, small, 8, sizeof(Point)) + small[0];"),
]

C_PRELUDE = """#include <linux/chash.h>
int main(void)
{
	struct chash_table t;
	uint32_t small = 0;
	uint64_t v = 0;

	(void)small;
"""
C_CONTROL = """	if (chash_table_alloc(&t, 4, 8, 8, 0) || __chash_table_copy_in(&t, 1, &v) < 0)
		return 1;
	return chash_table_read_sized(&t, 1, &v, 8, 8) < 0;
"""
C_CASES = [
    (DROPPED, "\tchash_table_alloc(&t, 4, 8, 8, 0);\n\treturn 0;\n"),
    (DROPPED, "\t__chash_table_copy_in(&t, 1, &v);\n\treturn 0;\n"),
    (DROPPED, "\tchash_table_find_or_insert(&t, 1, NULL);\n\treturn 0;\n"),
    (DROPPED, "\tchash_table_lookup(&t, 1, &v);\n\treturn 0;\n"),
    (SMALL, "\treturn chash_table_read_sized(&t, 1, &small, 8, 16) + (int)v;\n"),
    (SMALL, "\treturn chash_table_copy_out_sized(&t, 1, &small, false, 4, 8) + (int)v;\n"),
]


def compile(name, body, c=False, optimise=False):
    src = work / (f"{name}.c" if c else f"{name}.cpp")
    src.write_text((C_PRELUDE if c else PRELUDE) + body + "\n}\n")
    mode = ["-O2", "-c", "-o", "/dev/null"] if optimise else ["-fsyntax-only"]
    return subprocess.run([cc if c else cxx, "-std=c11" if c else "-std=c++17", *mode,
                           "-Wall", "-Wextra", "-Werror", "-I", include, str(src)],
                          capture_output=True, text=True)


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
for c, control, cases in ((False, CONTROL, COMPILER_CASES), (True, C_CONTROL, C_CASES)):
    lang = "C" if c else "C++"
    r = compile(f"control_{lang}", control, c=c, optimise=True)
    if r.returncode != 0:
        print(f"FAIL: the correct {lang} use did not compile at -O2:\n" + r.stderr)
        failed += 1
    for i, (message, body) in enumerate(cases):
        r = compile(f"{lang}_case{i}", body, c=c, optimise=True)
        if r.returncode == 0:
            print(f"FAIL: compiled as {lang}: {body}")
            failed += 1
        elif not any("error" in line and message in line for line in r.stderr.splitlines()):
            print(f"FAIL: no error \"{message}\" for {lang}: {body}\n{r.stderr}")
            failed += 1
        else:
            print(f"refused by the {lang} compiler: {body.strip()}")
total = len(CASES) + len(COMPILER_CASES) + len(C_CASES)
if failed:
    sys.exit(f"{failed} of {total + 3} cases failed")
print(f"{total} misuses refused at compile time, the correct uses compiled")
