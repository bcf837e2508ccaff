/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The probe's cases with exact slot states, shared by the unit tests and
 * the kernel self-test module (so this file is C as well as C++).
 *
 * Each row runs `setup`, then `op`, and expects `op`'s result and the
 * picture of the table afterwards.  Operations: "+k" inserts k without a
 * value, "-k" removes k, "?k" looks k up.  A picture lists the slots up to
 * the last non-empty one: "." empty, "x" tombstone, the key when live.
 *
 * The table has 16 slots and 4-byte keys, no values.  Keys 13, 34, 47, 68
 * and 81 have home slot 0, key 5 home slot 1, key 10 home slot 2 and key 2
 * home slot 3.  -22 is -EINVAL.
 */
#ifndef ZULCHASH_TESTS_PROBE_CASES_H
#define ZULCHASH_TESTS_PROBE_CASES_H

struct chash_probe_case {
	const char *name, *setup, *op;
	int result;
	const char *after;
};

static const struct chash_probe_case chash_probe_cases[] = {
	/* a found entry moves into the first tombstone on its path */
	{"found entry moved forward", "+13 +34 +47 -13", "?47", 0, "47 34 x"},
	{"lookup of an entry at its reserved place", "+13 +34 +47 -13 ?47", "?47", 0, "47 34 x"},
	/* relocation into first_tomb, then the clean-up clears the stretch */
	{"relocation and clean-up", "+13 +34 +47 -13 -34", "+34", 0, "34 47"},
	{"move towards home", "+13 +34 +10 +47 +2 -13 -34 -47", "+68", 0, "68 . 10 2"},
	{"a run shifts back by one", "+13 +34 +47 +5 +68 -13 -34", "+81", 0, "81 47 5 68"},
	/* removal reserves nothing but still relocates what it passes */
	{"removal moves nothing into first_avail", "+13 +34 +47 +68 -13 -34", "-68", 3, "47 x x x"},
	{"the same walk as a lookup", "+13 +34 +47 +68 -13 -34", "?68", 0, "68 47 x x"},
	{"removal leaves a tombstone", "+13 +34 +47", "-34", 1, "13 x 47"},
	{"removing an entry at its home", "+13 +34 +10 +47", "-47", 3, "13 34 10 x"},
	{"second removal is a miss and clears", "+13 -13", "-13", -22, ""},
	/* absent keys */
	{"home slot empty: nothing changes", "+13 -13 +10", "?2", -22, "x . 10"},
	{"absent key clears the tombstones after the reserved one", "+13 +34 +47 -34 -47", "?68", -22, "13 x"},
	{"absent key in removal mode", "+13 +34 +47 -13 -34", "-81", -22, "47"},
	/* inserting reuses the first tombstone */
	{"insert into the first tombstone", "+13 +34 +47 -34", "+68", 0, "13 68 47"},
	{"insert at the empty slot", "+13 +34", "+47", 0, "13 34 47"},
	{"insert of a present key", "+13 +34 +47 -13", "+47", 1, "47 34 x"},
};

#endif /* ZULCHASH_TESTS_PROBE_CASES_H */
