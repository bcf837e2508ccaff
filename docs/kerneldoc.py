#!/usr/bin/env python3
"""Doxygen's input filter for the C header: turns its kernel-doc comments
into Doxygen's commands, line for line, so that the API reference and the
kernel's own documentation tools read the same comments.

  name() - summary      ->  \\brief summary
  struct name - summary ->  \\brief summary
  @arg: text            ->  \\param arg text      (functions and macros)
                            - arg: text          (records' fields)
  Return: text          ->  \\return text
  @name in the text     ->  \\p name
"""
import re
import sys

title = re.compile(r'^(\s*\*\s*)(?:struct\s+)?[A-Za-z_][\w]*(?:\(\))?\s+-\s+(.*)$')
arg = re.compile(r'^(\s*\*\s*)@(\w+):\s*(.*)$')
ret = re.compile(r'^(\s*\*\s*)Return:\s*(.*)$')
ref = re.compile(r'@(\w+)')

out = []
in_doc = first = is_struct = False
for line in open(sys.argv[1], encoding='utf-8'):
    if line.strip() == '/**':
        in_doc, first = True, True
        out.append(line)
        continue
    if in_doc and line.strip().startswith('*/'):
        in_doc = False
    elif in_doc:
        m = title.match(line) if first else None
        first = False
        if m:
            is_struct = line.lstrip(' *').startswith('struct ')
            line = f'{m.group(1)}\\brief {m.group(2)}\n'
        elif arg.match(line):
            m = arg.match(line)
            body = ref.sub(r'\\p \1', m.group(3))
            line = (f'{m.group(1)}- {m.group(2)}: {body}\n' if is_struct
                    else f'{m.group(1)}\\param {m.group(2)} {body}\n')
        elif ret.match(line):
            m = ret.match(line)
            body = ref.sub(r'\\p \1', m.group(2))
            line = f'{m.group(1)}\\return {body}\n'
        else:
            line = ref.sub(r'\\p \1', line)
    out.append(line)
sys.stdout.write(''.join(out))
