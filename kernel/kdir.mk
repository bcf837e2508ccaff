# SPDX-License-Identifier: GPL-2.0 OR MIT
#
# The kernel tree a module is built against, for the Makefiles of
# zulchash.ko and of the modules built against it:
#   KDIR=/path              that kernel tree
#   KVER=6.12.x-amd64       /lib/modules/<KVER>/build
#   neither                 the running kernel's headers where they are
#                           installed, else the newest installed
KVER ?= $(shell if [ -d /lib/modules/$$(uname -r)/build ]; then uname -r; \
	else ls -d /lib/modules/*/build 2>/dev/null | sed 's|^/lib/modules/||; s|/build$$||' | \
	sort -V | tail -n 1; fi)
KDIR ?= /lib/modules/$(KVER)/build
