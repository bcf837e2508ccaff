// What a user's program sees of the header's own invariant checks: built
// without the library's trap (lib/services.h), as a user's code is.
#include <linux/chash.h>

bool user_reads_slot(chash_table *t, int32_t slot)
{
	const chash_iter it = chash_iter_init(t, slot);
	return chash_iter_is_valid(&it);
}
