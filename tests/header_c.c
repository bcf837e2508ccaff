/* The public header compiles and links as plain C11. */
#include <linux/chash.h>

#include <stdio.h>

int main(void)
{
	struct chash_table table;
	uint32_t value = 42;

	if (chash_table_alloc(&table, 4, 4, sizeof(value), 0) != 0)
		return 1;
	if (__chash_table_copy_in(&table, 7, &value) != 0)
		return 2;
	value = 0;
	if (__chash_table_copy_out(&table, 7, &value, true) < 0 || value != 42)
		return 3;
	chash_table_free(&table);
	puts("C11 header: ok");
	return 0;
}
