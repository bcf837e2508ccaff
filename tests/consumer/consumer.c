/* A C program built against the installed package through pkg-config. */
#include <linux/chash.h>

#include <stdio.h>

int main(void)
{
	struct chash_table t;
	uint64_t v = 7;

	if (chash_table_alloc(&t, 4, 8, sizeof(v), 0) || __chash_table_copy_in(&t, 1, &v) != 0)
		return 1;
	v = 0;
	if (__chash_table_copy_out(&t, 1, &v, false) < 0 || v != 7)
		return 2;
	chash_table_free(&t);
	puts("C consumer: ok");
	return 0;
}
