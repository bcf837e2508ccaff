# SPDX-License-Identifier: GPL-2.0 OR MIT
#
# The kernel tree a module is built against, for the Makefiles of
# zulchash.ko and of the modules built against it:
#   KDIR=/path              that kernel tree
#   KVER=6.12.x-amd64       /lib/modules/<KVER>/build
#   neither                 the running kernel's (uname -r), and no other:
#                           a module built for another kernel would not load
KVER ?= $(shell uname -r)
KDIR ?= /lib/modules/$(KVER)/build
ifeq ($(wildcard $(KDIR)/Makefile),)
$(error no kernel build tree in $(KDIR): install the headers of that kernel \
	(Debian: linux-headers-<release>), or name the kernel with KVER=<release> or KDIR=<tree>)
endif
