// The probe exactly as the table's contract words it, slot by slot through
// the header's slot operations, with none of the library's shortcuts.  The
// fuzz target drives a twin table through it and requires the library to
// leave every slot byte for byte the same.
#pragma once

#include <linux/chash.h>

#include <cstring>

namespace zulchash_reference {

inline void relocate(const chash_iter &dst, const chash_iter &src)
{
	chash_iter_set_key(&dst, chash_iter_key(&src));
	if (src.table->value_size)
		memcpy(chash_iter_value(&dst), chash_iter_value(&src), src.table->value_size);
	chash_iter_set_valid(&dst);
	chash_iter_set_invalid(&src);
}

// Returns 0 with it on the entry, or -22 with it where the key would go.
inline int find(chash_iter *it, uint64_t key, bool for_removal)
{
	chash_table *t = it->table;
	const uint32_t m = t->size_mask;
	int32_t first_avail = for_removal ? -2 : -1, first_tomb = -1;
	const int32_t start = it->slot;

	for (;;) {
		if (chash_iter_is_valid(it)) {
			if (chash_iter_key(it) == key) {
				if (first_avail >= 0) {
					chash_iter dst = chash_iter_init(t, first_avail);
					relocate(dst, *it);
					*it = dst;
				}
				return 0;
			}
			if (first_tomb >= 0) {
				const uint32_t cur = uint32_t(it->slot);
				const uint32_t home = chash_table_hash(t, chash_iter_key(it));
				const uint32_t d_home = (home - uint32_t(first_tomb) - 1) & m;
				const uint32_t d_cur = (cur - uint32_t(first_tomb) - 1) & m;
				if (d_home > d_cur) {
					chash_iter dst = chash_iter_init(t, first_tomb);
					relocate(dst, *it);
					do
						chash_iter_advance(&dst);
					while (chash_iter_is_valid(&dst));
					first_tomb = dst.slot;
				} else if (home != cur) {
					for (chash_iter s = chash_iter_init(t, int32_t(home)); s.slot != it->slot;
					     chash_iter_advance(&s)) {
						if (!chash_iter_is_valid(&s)) {
							relocate(s, *it);
							break;
						}
					}
				}
			}
		} else if (chash_iter_is_empty(it)) {
			if (first_tomb >= 0)
				for (chash_iter s = chash_iter_init(t, first_tomb); s.slot != it->slot;
				     chash_iter_advance(&s))
					if (!chash_iter_is_valid(&s))
						chash_iter_set_empty(&s);
			if (first_avail >= 0)
				chash_iter_set(it, first_avail);
			return -22;
		} else if (first_avail == -1) {
			first_avail = it->slot;
		} else if (first_tomb < 0) {
			first_tomb = it->slot;
		}
		chash_iter_advance(it);
		if (it->slot == start) {
			chash_iter_set(it, first_avail >= 0 ? first_avail : -1);
			return -22;
		}
	}
}

inline int32_t copy_in(chash_table *t, uint64_t key, const void *value)
{
	if (t->key_size == 4 && key >> 32)
		return -22;
	chash_iter it = chash_iter_init(t, int32_t(chash_table_hash(t, key)));
	const bool found = find(&it, key, false) == 0;
	if (!found && it.slot < 0)
		return -12;
	if (!found) {
		chash_iter_set_valid(&it);
		chash_iter_set_key(&it, key);
	}
	if (value && t->value_size)
		memcpy(chash_iter_value(&it), value, t->value_size);
	return found ? 1 : 0;
}

inline int32_t copy_out(chash_table *t, uint64_t key, void *value, bool remove)
{
	if (t->key_size == 4 && key >> 32)
		return -22;
	chash_iter it = chash_iter_init(t, int32_t(chash_table_hash(t, key)));
	if (find(&it, key, remove) != 0)
		return -22;
	if (value && t->value_size)
		memcpy(value, chash_iter_value(&it), t->value_size);
	if (remove)
		chash_iter_set_invalid(&it);
	return it.slot;
}

} // namespace zulchash_reference
