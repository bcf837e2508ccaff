/*
 * recent_events: report repeated event identifiers within a sliding window.
 *
 * Reads 64-bit event identifiers (decimal or 0x-hex, one per line) from
 * standard input, or makes a demonstration stream with --demo, and prints
 * every identifier seen again within the last WINDOW events, repeats
 * included: every event moves the window on by one.  The table maps each
 * identifier in the window to the sequence number of its latest sighting,
 * found or added with one probe per event; when an event leaves the window
 * its identifier is removed unless it was seen again since, so the table
 * never holds more than WINDOW entries and never fills.
 *
 *   recent_events [--demo] [WINDOW]      (WINDOW defaults to 1024)
 */
#include <linux/chash.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The smallest table keeping the load at or below one half. */
static uint8_t bits_for(uint32_t window)
{
	uint8_t bits = 1;

	while (bits < 31 && (UINT64_C(1) << bits) < 2 * (uint64_t)window)
		bits++;
	return bits;
}

/* A deterministic stream with some repeats: a small xorshift generator. */
static int next_demo_event(uint64_t *id)
{
	static uint64_t state = 0x9E3779B97F4A7C15ull;
	static uint32_t left = 5000;

	if (left-- == 0)
		return 0;
	state ^= state << 13;
	state ^= state >> 7;
	state ^= state << 17;
	/* One event in 64 repeats one of 16 "noisy" identifiers. */
	*id = (state & 63) == 0 ? 0xBAD0000 + (state >> 60) : state;
	return 1;
}

static int next_input_event(uint64_t *id)
{
	char line[128];

	while (fgets(line, sizeof(line), stdin)) {
		char *end;

		if (line[0] == '\n' || line[0] == '#')
			continue;
		*id = strtoull(line, &end, 0);
		if (end != line)
			return 1;
		fprintf(stderr, "recent_events: not a number: %s", line);
	}
	return 0;
}

int main(int argc, char **argv)
{
	int demo = 0;
	uint32_t window = 1024;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--demo") == 0)
			demo = 1;
		else if (atol(argv[i]) > 0 && atol(argv[i]) < (1L << 30))
			window = (uint32_t)atol(argv[i]);
		else {
			fprintf(stderr, "usage: %s [--demo] [WINDOW]\n", argv[0]);
			return 2;
		}
	}

	struct chash_table seen;
	/* key: the event identifier; value: the sequence number of its latest sighting */
	int32_t err = chash_table_alloc(&seen, bits_for(window), 8, sizeof(uint64_t), 0);
	uint64_t *ring = calloc(window, sizeof(*ring));
	if (err || !ring) {
		fprintf(stderr, "recent_events: out of memory\n");
		chash_table_free(&seen);
		free(ring);
		return 1;
	}

	uint64_t seq = 0, repeats = 0, id;
	while (demo ? next_demo_event(&id) : next_input_event(&id)) {
		struct chash_iter at;
		uint64_t *latest, last;
		bool added;
		int32_t slot;

		/* Forget the event leaving the window, unless its identifier
		 * was seen again since (a read-only lookup tells). */
		if (seq >= window) {
			uint64_t gone = ring[seq % window];

			if (chash_table_lookup(&seen, gone, &last) >= 0 && last == seq - window)
				__chash_table_copy_out(&seen, gone, NULL, true);
		}
		ring[seq % window] = id;

		/* One probe: the slot of id's entry, added if it was absent. */
		slot = chash_table_find_or_insert(&seen, id, &added);
		if (slot < 0) {
			fprintf(stderr, "recent_events: table full\n"); /* cannot happen */
			break;
		}
		at = chash_iter_init(&seen, slot);
		latest = (uint64_t *)chash_iter_value(&at);
		if (!added) {
			printf("repeat 0x%016" PRIx64 " at #%" PRIu64 " (last at #%" PRIu64 ")\n",
			       id, seq, *latest);
			repeats++;
		}
		*latest = seq;
		seq++;
	}
	printf("%" PRIu64 " events, %" PRIu64 " repeats within a window of %" PRIu32
	       " (table of %u slots)\n", seq, repeats, window, seen.size_mask + 1);
	chash_table_free(&seen);
	free(ring);
	return 0;
}
