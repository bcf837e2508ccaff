// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// The probe and the relocation as entry points of their own (probe_entry.h),
// built into the unit tests' library and into the kernel's death test beside
// its private copy of the table; the shipped library and zulchash.ko have
// neither.

#include "probe_entry.h"

int32_t chash_table_find(chash_iter *iter, uint64_t key, bool for_removal)
{
	chash_table *t = iter->table;
	// A key width other than 4 or 8 stops here, before any slot is read.
	chash_table_check(t);
	const uint32_t home = chash_iter_slot(iter);
	struct chash_cursor c = chash_cursor_at(t, home);
	const struct chash_stop s = chash_step(t, &c, key, t->key_size, false);
	const struct chash_walked w = chash_probe_walk(t, c, s, key, for_removal, t->key_size,
						t->value_size);
	chash_iter_set(iter, w.slot);
	return w.found ? 0 : -CHASH_EINVAL;
}

void chash_iter_relocate(chash_iter *dst, chash_iter *src)
{
	CHASH_BUG_ON(dst->table == src->table && dst->slot == src->slot);
	CHASH_BUG_ON(dst->table->key_size != src->table->key_size);
	CHASH_BUG_ON(dst->table->value_size != src->table->value_size);
	chash_iter_set_key(dst, chash_iter_key(src));
	if (src->table->value_size)
		__builtin_memcpy(chash_iter_value(dst), chash_iter_value(src),
				 src->table->value_size);
	chash_iter_set_valid(dst);
	chash_iter_set_invalid(src);
}
