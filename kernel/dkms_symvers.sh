#!/bin/sh
# SPDX-License-Identifier: GPL-2.0 OR MIT
#
# DKMS runs this in its build directory once it has built zulchash.ko for a
# kernel (dkms.conf's POST_BUILD): it keeps the build's Module.symvers, the
# exported symbols with their version CRCs that a client module is built
# against, beside DKMS's own copy of that build's module:
#   /var/lib/dkms/zulchash/<version>/<kernel>/<arch>/Module.symvers
# (the directory given).  DKMS removes that directory, and the file with
# it, when it removes the module from that kernel, and so on purge.
#   dkms_symvers.sh DIR
set -e
[ -s kernel/Module.symvers ] || { echo "zulchash: no kernel/Module.symvers after the build" >&2; exit 1; }
cp kernel/Module.symvers "$1/Module.symvers"
echo "zulchash: Module.symvers for client modules in $1/Module.symvers"
