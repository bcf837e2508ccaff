// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// Table files (<zulchash/file.h>): the format, saving, mapping, the shared
// writer and its readers.  Userspace only: compiled into the libraries, never
// into the kernel module, and free to use libc and POSIX.

// GCC 12 reports that its own AVX-512 intrinsics, as xxHash's inlined
// checksum uses them when built for a CPU that has them (-march=native),
// may read an uninitialised vector: a false report from inside the
// compiler's header, which no code here can change.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <zulchash/file.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define CHASH_FILE_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kMagic[8] = {'z', 'u', 'l', 'c', 'h', 'a', 's', 'h'};
constexpr uint32_t kByteOrder = 0x01020304u;
constexpr uint32_t kSwappedByteOrder = 0x04030201u;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kLine = 64;
constexpr uint64_t kHeaderBytes = 192;
constexpr uint64_t kWriterOffset = kHeaderBytes;
constexpr uint64_t kCountsOffset = kWriterOffset + kLine;
constexpr uint32_t kKnownFlags = CHASH_FILE_KEYED | CHASH_FILE_HAS_SUM | CHASH_FILE_IS_SHARED;

// Bytes 0-191 of a file, written once.  Every field is in the writer's byte
// order, which byte_order shows.
struct header {
	char magic[8];
	uint32_t version;
	uint32_t byte_order;
	uint8_t bits;
	uint8_t key_size;
	uint16_t flags;
	uint32_t value_size;
	uint64_t entries;
	uint64_t writer_offset;
	uint64_t counts_offset;
	uint32_t stripes;
	uint32_t reserved0;
	uint64_t block_offset;
	uint64_t block_bytes;
	uint64_t block_checksum;
	chash_key_secret secret;
	uint64_t undo_offset;
	uint64_t undo_bytes;
	uint8_t reserved[40];
	uint64_t header_checksum; // XXH3-64 of bytes 0-183
};
static_assert(sizeof(header) == kHeaderBytes, "header layout");
static_assert(offsetof(header, secret) == 80, "header layout");
static_assert(offsetof(header, header_checksum) == 184, "header layout");

// The 8 bytes just before the block: what chash_kfree() recognises as
// storage it did not hand out (lib/services_user.cpp), "CHMAPPED" on a
// little-endian machine.
constexpr uint64_t kMappedMark = 0x44455050414d4843ull;

} // namespace

// The writer's line, at byte 192.  owner is the writer's pid from the moment
// it holds the lock until it closes: a writer that finds it set took the
// lock from a dead one.  While a writer call runs, inside is 1 and home the
// home slot of its key.
struct chash_file_writer {
	uint32_t owner;
	uint32_t inside;
	uint64_t home;
	uint64_t takeovers;
	uint64_t calls;
	uint8_t reserved[32];
};
static_assert(sizeof(chash_file_writer) == kLine, "writer line");

namespace {

uint64_t round_up(uint64_t n, uint64_t to)
{
	return (n + to - 1) / to * to;
}

// The striped counts (struct chash_stripes) start at kCountsOffset, the
// writer's undo record follows them, and the last line before the block
// holds the mark.
constexpr uint64_t kUndoBytes = 65536;

uint64_t undo_offset_for(uint8_t bits)
{
	return kCountsOffset + chash_stripes_size(bits);
}

uint64_t block_offset_for(uint8_t bits)
{
	return round_up(undo_offset_for(bits) + kUndoBytes + kLine, kPage);
}

uint64_t checksum_of(const void *p, uint64_t n)
{
	return XXH3_64bits(p, size_t(n));
}

uint64_t header_sum(const header &h)
{
	return checksum_of(&h, offsetof(header, header_checksum));
}

bool secret_ok(const chash_key_secret &s)
{
	return (s.mul0 & 1) && (s.mul1 & 1) && s.mul0 * s.inv0 == 1 && s.mul1 * s.inv1 == 1;
}

header make_header(uint8_t bits, uint8_t key_size, uint32_t value_size,
		   const chash_key_secret *secret, uint32_t flags)
{
	header h;
	memset(&h, 0, sizeof h);
	memcpy(h.magic, kMagic, sizeof h.magic);
	h.version = CHASH_FILE_VERSION;
	h.byte_order = kByteOrder;
	h.bits = bits;
	h.key_size = key_size;
	h.flags = uint16_t(flags | (secret ? CHASH_FILE_KEYED : 0));
	h.value_size = value_size;
	h.writer_offset = kWriterOffset;
	h.counts_offset = kCountsOffset;
	h.stripes = chash_stripes_count(bits);
	h.undo_offset = undo_offset_for(bits);
	h.undo_bytes = kUndoBytes;
	h.block_offset = block_offset_for(bits);
	h.block_bytes = chash_table_layout(bits, key_size, value_size).words * 8;
	if (secret)
		h.secret = *secret;
	return h;
}

// A run of bytes for pwrite() at a file offset.
struct piece {
	const void *bytes;
	uint64_t n;
	uint64_t at;
};

int32_t write_all(int fd, piece p)
{
	const char *c = static_cast<const char *>(p.bytes);
	while (p.n) {
		const size_t chunk = p.n < (uint64_t(1) << 30) ? size_t(p.n) : size_t(1) << 30;
		const ssize_t w = pwrite(fd, c, chunk, off_t(p.at));
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		c += w;
		p.at += uint64_t(w);
		p.n -= uint64_t(w);
	}
	return 0;
}

// The directory part of @path, for its fsync.
int open_directory_of(const char *path)
{
	const char *slash = strrchr(path, '/');
	if (!slash)
		return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	char dir[PATH_MAX];
	const size_t n = slash == path ? 1 : size_t(slash - path);
	if (n >= sizeof dir) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(dir, path, n);
	dir[n] = '\0';
	return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Writes a whole file through a temporary beside @path, then renames it into
// place: the header, the zeroed lines, the mark, and @block (NULL: a hole).
int32_t write_file(const char *path, const header &h, const void *block)
{
	char tmp[PATH_MAX];
	if (snprintf(tmp, sizeof tmp, "%s.tmp.XXXXXX", path) >= int(sizeof tmp))
		return -ENAMETOOLONG;
	const int fd = mkostemp(tmp, O_CLOEXEC);
	if (fd < 0)
		return -errno;
	int32_t err = 0;
	const uint64_t size = h.block_offset + h.block_bytes;
	const uint64_t mark = kMappedMark;
	chash_stripes counts;
	memset(&counts, 0, sizeof counts);
	counts.stripes = h.stripes;
	counts.bits = h.bits;
	// The block last: NULL leaves it the hole ftruncate() made.
	const piece pieces[] = {
		{&h, sizeof h, 0},
		{&counts, sizeof counts, h.counts_offset},
		{&mark, sizeof mark, h.block_offset - sizeof mark},
		{block, block ? h.block_bytes : 0, h.block_offset},
	};
	if (fchmod(fd, 0644) < 0 || ftruncate(fd, off_t(size)) < 0)
		err = -errno;
	for (const piece &p : pieces)
		if (!err)
			err = write_all(fd, p);
	if (!err && fsync(fd) < 0)
		err = -errno;
	if (close(fd) < 0 && !err)
		err = -errno;
	if (!err && rename(tmp, path) < 0)
		err = -errno;
	if (err) {
		unlink(tmp);
		return err;
	}
	const int dir = open_directory_of(path);
	if (dir < 0)
		return -errno;
	err = fsync(dir) < 0 ? -errno : 0;
	close(dir);
	return err;
}

// Every header check that needs no block, in the order that names the
// first fault best.  @file_size is the file's size.
int32_t check_header(const header &h, uint64_t file_size)
{
	if (memcmp(h.magic, kMagic, sizeof kMagic) != 0)
		return CHASH_FILE_EMAGIC;
	if (h.byte_order == kSwappedByteOrder)
		return CHASH_FILE_EBYTEORDER;
	if (h.byte_order != kByteOrder)
		return CHASH_FILE_EMAGIC;
	if (h.version != CHASH_FILE_VERSION)
		return CHASH_FILE_EVERSION;
	if (h.header_checksum != header_sum(h))
		return CHASH_FILE_EHEADERSUM;
	if (h.flags & ~kKnownFlags)
		return CHASH_FILE_EFLAGS;
	if (h.bits > 31)
		return CHASH_FILE_EBITS;
	if (h.key_size != 4 && h.key_size != 8)
		return CHASH_FILE_EKEYSIZE;
	const uint64_t words = chash_table_layout(h.bits, h.key_size, h.value_size).words;
	if (h.writer_offset != kWriterOffset || h.counts_offset != kCountsOffset ||
	    h.stripes != chash_stripes_count(h.bits) || h.undo_offset != undo_offset_for(h.bits) ||
	    h.undo_bytes != kUndoBytes || h.block_offset != block_offset_for(h.bits) ||
	    words >= uint64_t(1) << 60 || h.block_bytes != words * 8)
		return CHASH_FILE_EGEOMETRY;
	if (file_size != h.block_offset + h.block_bytes)
		return CHASH_FILE_ESIZE;
	if ((h.flags & CHASH_FILE_KEYED) && !secret_ok(h.secret))
		return CHASH_FILE_ESECRET;
	if ((h.flags & CHASH_FILE_IS_SHARED) && (h.entries != 0 || (h.flags & CHASH_FILE_HAS_SUM)))
		return CHASH_FILE_EFLAGS;
	if (!(h.flags & CHASH_FILE_IS_SHARED) && h.entries > (uint64_t(1) << h.bits))
		return CHASH_FILE_ECOUNT;
	return 0;
}

// The bits of the last bitmap word that lie beyond the slot count.
uint64_t beyond_last_slot(const chash_table *t)
{
	const uint64_t slots = chash_slots(t);
	return slots % 64 ? ~uint64_t(0) << (slots % 64) : 0;
}

// The O(1) part of the block's check: no bit beyond the last slot, which
// the walks in slot order rely on.
int32_t check_last_words(const chash_table *t)
{
	const uint64_t last = chash_table_map_words(t) - 1;
	const uint64_t beyond = beyond_last_slot(t);
	if ((t->occupied_map[last] | t->valid_map[last]) & beyond)
		return CHASH_FILE_EBITMAP;
	return 0;
}

int32_t check_bitmaps(const chash_table *t, const char **why)
{
	const uint64_t words = chash_table_map_words(t);
	for (uint64_t w = 0; w < words; w++)
		if (t->valid_map[w] & ~t->occupied_map[w]) {
			if (why)
				*why = "a slot is live but not occupied";
			return CHASH_FILE_EBITMAP;
		}
	if (check_last_words(t)) {
		if (why)
			*why = "a bitmap has a bit beyond the last slot";
		return CHASH_FILE_EBITMAP;
	}
	return 0;
}

int32_t check_block(const chash_file *f, const header &h, const char **why)
{
	const int32_t err = check_bitmaps(&f->table, why);
	if (err)
		return err;
	if (!(h.flags & CHASH_FILE_IS_SHARED) && chash_table_size(&f->table) != h.entries) {
		if (why)
			*why = "the header's entry count is not the number of live slots";
		return CHASH_FILE_ECOUNT;
	}
	if ((h.flags & CHASH_FILE_HAS_SUM) &&
	    checksum_of(f->table.storage, h.block_bytes) != h.block_checksum) {
		if (why)
			*why = "the block's checksum does not match";
		return CHASH_FILE_EBLOCKSUM;
	}
	return 0;
}

const header &header_of(const chash_file *f)
{
	return *static_cast<const header *>(f->map);
}

uint64_t monotonic_ns()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// The writer's lock is a write lock on the first byte of the writer's line.
struct flock writer_lock_byte(short type)
{
	struct flock l;
	memset(&l, 0, sizeof l);
	l.l_type = type;
	l.l_whence = SEEK_SET;
	l.l_start = off_t(kWriterOffset);
	l.l_len = 1;
	return l;
}

// Whether any process holds the writer's lock.
bool writer_alive(int fd)
{
	struct flock l = writer_lock_byte(F_RDLCK);
	if (fcntl(fd, F_OFD_GETLK, &l) < 0)
		return true; // cannot tell: wait as for a live one
	return l.l_type != F_UNLCK;
}

int32_t take_writer_lock(int fd, bool wait)
{
	struct flock l = writer_lock_byte(F_WRLCK);
	while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) < 0) {
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EACCES)
			return CHASH_FILE_EBUSY;
		return -errno;
	}
	return 0;
}

// How long a reader waits for a writer inside one call.
constexpr uint64_t kReadWaitNs = 1000000000;
// How often a waiting reader asks whether the writer is alive.
constexpr uint64_t kAliveCheckNs = 1000000;

// A reader's wait for a writer call that its read overlapped.
struct read_wait {
	uint32_t spins;
	bool writer_gone;
	uint64_t since, asked;
};

// After a read that overlapped a writer call: pauses, and says whether to
// read again (0) or give up (-EOWNERDEAD, -EAGAIN).  Out of line, so that
// a read that no writer call overlapped keeps its registers.
__attribute__((noinline, cold)) int32_t read_wait_step(const chash_file *f, read_wait *w)
{
	// The writer's death drops its lock: a count still odd after it was
	// seen gone was left by a dead one (or a successor has just taken the
	// lock and is about to take over).
	if (w->writer_gone)
		return -EOWNERDEAD;
	const uint32_t spins = w->spins++;
	if (spins == 0)
		w->since = w->asked = monotonic_ns();
	if (spins < 1024) {
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#endif
		return 0;
	}
	const uint64_t now = monotonic_ns();
	if (now - w->asked >= kAliveCheckNs) {
		w->asked = now;
		w->writer_gone = !writer_alive(f->fd);
		if (w->writer_gone)
			return 0; // one more look, at once
	}
	if (now - w->since >= kReadWaitNs)
		return -EAGAIN;
	sched_yield();
	return 0;
}

// A read of a shared file: chash_stripes_try_read() until no writer call
// on the key's stripes ran during it, waiting a bounded time.  The lookup is
// expanded here once, for every width.
int32_t read_shared(const chash_file *f, uint64_t key, void *value)
{
	read_wait w;
	w.spins = 0;
	w.writer_gone = false;
	for (;;) {
		int32_t r = chash_stripes_try_read(f->stripes, &f->table, key, value);
		if (r != -EAGAIN)
			return r;
		r = read_wait_step(f, &w);
		if (r)
			return r;
	}
}

uint64_t mixed(const chash_file *f, uint64_t key)
{
	if (!(f->flags & CHASH_FILE_KEYED))
		return key;
	if (f->table.key_size == 4 && (key >> 32))
		return key; // refused by the table as too wide
	return chash_key_mix(key, &f->secret, f->table.key_size);
}

// The writer's undo record: the stretch a writer call may write, as it was
// before the call, so that a successor can put it back whole.  A call writes
// only slots from its key's home to the first empty slot at or after it,
// that slot included; its bitmap words hold no other slot's change, so they
// are saved and put back whole.  valid is set last, once the rest is
// written; a stretch that does not fit leaves it clear.
struct undo_head {
	uint64_t valid;
	uint64_t first_slot;
	uint64_t slots;
	uint64_t first_word;
	uint64_t words;
	uint64_t reserved[3];
};
static_assert(sizeof(undo_head) == kLine, "undo head");

struct undo_parts {
	uint64_t *occupied, *valid;
	uint8_t *keys, *values;
};

undo_parts undo_parts_of(undo_head *u, uint64_t words, uint64_t slots, uint32_t key_size)
{
	undo_parts p;
	p.occupied = reinterpret_cast<uint64_t *>(u + 1);
	p.valid = p.occupied + words;
	p.keys = reinterpret_cast<uint8_t *>(p.valid + words);
	p.values = p.keys + slots * key_size;
	return p;
}

// Copies @n slots' bytes of @width from @first on (wrapping at @slots)
// between an array of the table and a run of the record.
void copy_slots(uint8_t *table_array, uint8_t *run, uint64_t first, uint64_t n, uint64_t slots,
		uint32_t width, bool save)
{
	const uint64_t head = first + n <= slots ? n : slots - first;
	uint8_t *a = table_array + first * width;
	if (save) {
		memcpy(run, a, size_t(head * width));
		memcpy(run + head * width, table_array, size_t((n - head) * width));
	} else {
		memcpy(a, run, size_t(head * width));
		memcpy(table_array, run + head * width, size_t((n - head) * width));
	}
}

void undo_copy(chash_table *t, undo_head *u, bool save)
{
	const uint64_t map_words = chash_table_map_words(t);
	const undo_parts p = undo_parts_of(u, u->words, u->slots, t->key_size);
	for (uint64_t i = 0; i < u->words; i++) {
		const uint64_t w = (u->first_word + i) % map_words;
		if (save) {
			p.occupied[i] = t->occupied_map[w];
			p.valid[i] = t->valid_map[w];
		} else {
			CHASH_STORE(t->valid_map[w], p.valid[i]);
			CHASH_STORE(t->occupied_map[w], p.occupied[i]);
		}
	}
	const uint64_t slots = chash_slots(t);
	uint8_t *keys = t->key_size == 4 ? reinterpret_cast<uint8_t *>(t->keys.u32)
					 : reinterpret_cast<uint8_t *>(t->keys.u64);
	copy_slots(keys, p.keys, u->first_slot, u->slots, slots, t->key_size, save);
	if (t->value_size)
		copy_slots(t->values, p.values, u->first_slot, u->slots, slots, t->value_size, save);
}

// Saves the stretch of a call from @home, if it fits the record.
void undo_save(chash_file *f, uint32_t home)
{
	chash_table *t = &f->table;
	undo_head *u = static_cast<undo_head *>(f->undo);
	const uint64_t slots = chash_slots(t);
	uint64_t n = uint64_t(chash_table_first_empty(t, home, uint32_t(slots))) + 1;
	if (n > slots)
		n = slots;
	const uint64_t first_word = home >> 6;
	const uint64_t words = (home + n - 1) / 64 - first_word + 1;
	__atomic_store_n(&u->valid, 0, __ATOMIC_RELAXED);
	if (sizeof *u + 16 * words + n * (uint64_t(t->key_size) + t->value_size) > kUndoBytes)
		return; // put right by repair_stretch() instead
	u->first_slot = home;
	u->slots = n;
	u->first_word = first_word;
	u->words = words;
	undo_copy(t, u, true);
	__atomic_store_n(&u->valid, 1, __ATOMIC_RELEASE);
}

// A writer call starts: the undo record and the mark say where, the key's
// stripes go odd.
chash_stripe_span call_begin(chash_file *f, uint64_t key)
{
	chash_file_writer *w = f->writer;
	const uint64_t home = chash_key_fits(key, f->table.key_size) ? chash_table_hash(&f->table, key) : 0;
	undo_save(f, uint32_t(home));
	__atomic_store_n(&w->home, home, __ATOMIC_RELAXED);
	__atomic_store_n(&w->inside, 1u, __ATOMIC_RELEASE);
	return chash_stripes_write_begin(f->stripes, &f->table, key);
}

void call_end(chash_file *f, chash_stripe_span span)
{
	chash_stripes_write_end(f->stripes, span);
	__atomic_store_n(&f->writer->inside, 0u, __ATOMIC_RELEASE);
	f->writer->calls++;
}

// The key of the entry at @slot.
uint64_t key_at(const chash_table *t, uint32_t slot)
{
	return chash_slot_key(t, slot, t->key_size, false);
}

// Brings the stretch that a dead writer's call was changing back to a state
// the table's rules allow.  Every slot a writer call writes lies before the
// first empty slot at or after its key's home, and a call's stores each
// leave one of these behind:
// - a slot made live whose occupied bit was not yet set: its key and value
//   were written before the bit (a relocation's target), so it becomes
//   occupied too;
// - a relocation whose target is live and whose source is not yet a
//   tombstone: one key in two live slots.  The copy a lookup meets first is
//   the target, complete; the source becomes the tombstone the move would
//   have left.
// - a new entry made live before its key was stored: the slot holds the
//   bytes it held before.  Where those are a key that a lookup does not
//   find there, the slot becomes a tombstone; the entry being written is
//   lost, as a call that never ran.
// Removals (a valid bit cleared) and cleared tombstones are single stores:
// either state is the table's.
void repair_stretch(chash_table *t, uint32_t home)
{
	const uint64_t slots = chash_slots(t);
	uint64_t n = 0;
	for (uint32_t s = home; n < slots; s = (s + 1) & t->size_mask, n++) {
		const bool live = chash_slot_live(t, s, false);
		if (live && chash_slot_empty(t, s, false))
			chash_map_set(t->occupied_map, s >> 6, chash_slot_bit(s));
		if (chash_slot_empty(t, s, false))
			break;
		if (!live)
			continue;
		if (chash_table_lookup(t, key_at(t, s), nullptr) != int32_t(s))
			chash_slot_make_tombstone(t, s);
	}
}

// Whether an undo record found in a file describes a stretch of its table
// that fits the record: a successor reads it from a file it did not write.
bool undo_fits(const chash_file *f, const undo_head *u)
{
	const chash_table *t = &f->table;
	const uint64_t slots = chash_slots(t);
	if (u->first_slot >= slots || u->slots == 0 || u->slots > slots ||
	    u->first_word != u->first_slot >> 6 ||
	    u->words != (u->first_slot + u->slots - 1) / 64 - u->first_word + 1)
		return false;
	return sizeof *u + 16 * u->words + u->slots * (uint64_t(t->key_size) + t->value_size) <=
	       kUndoBytes;
}

uint32_t stripe_count(const chash_file *f, uint32_t i)
{
	return __atomic_load_n(&chash_stripe_at(f->stripes, i)->sequence, __ATOMIC_RELAXED);
}

void set_stripe_count(chash_file *f, uint32_t i, uint32_t n)
{
	__atomic_store_n(&chash_stripe_mut(f->stripes, i)->sequence, n, __ATOMIC_RELEASE);
}

// Whether a count is odd: a writer call on its stripe began and did not end.
bool any_stripe_odd(const chash_file *f)
{
	for (uint32_t i = 0; i < chash_stripes_count(f->table.bits); i++)
		if (stripe_count(f, i) & 1)
			return true;
	return false;
}

// A writer that took the lock from a dead one makes the table whole again:
// every stripe odd (the dead writer's are already) while the stretch it was
// changing is repaired, then every stripe even.
void take_over(chash_file *f)
{
	chash_file_writer *w = f->writer;
	const uint32_t stripes = chash_stripes_count(f->table.bits);
	for (uint32_t i = 0; i < stripes; i++)
		if (!(stripe_count(f, i) & 1))
			set_stripe_count(f, i, stripe_count(f, i) + 1);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	undo_head *u = static_cast<undo_head *>(f->undo);
	if (__atomic_load_n(&w->inside, __ATOMIC_ACQUIRE)) {
		// The call is undone whole when its stretch was saved; else its
		// stretch is mended by the table's rules.
		if (__atomic_load_n(&u->valid, __ATOMIC_ACQUIRE) && undo_fits(f, u))
			undo_copy(&f->table, u, false);
		else
			repair_stretch(&f->table, uint32_t(w->home & f->table.size_mask));
	}
	for (uint32_t i = 0; i < stripes; i++)
		set_stripe_count(f, i, stripe_count(f, i) + 1);
	__atomic_store_n(&w->inside, 0u, __ATOMIC_RELEASE);
	w->takeovers++;
	f->takeovers = 1;
}

void reset(chash_file *f)
{
	memset(f, 0, sizeof *f);
	f->fd = -1;
}

// The names of the CHASH_FILE_E codes, from CHASH_FILE_ETRUNCATED down.
constexpr const char *kFileErrors[] = {
	"truncated file: shorter than a table file's header",
	"not a table file (wrong magic)",
	"table file of the other byte order",
	"table file of an unknown format version",
	"table file header checksum mismatch",
	"table file with unknown or contradictory flags",
	"table file with bits above 31",
	"table file with a key size other than 4 or 8",
	"table file whose offsets or sizes do not follow from its geometry",
	"table file whose size does not match its geometry",
	"keyed table file with a broken secret",
	"table file with a broken bitmap",
	"table file whose entry count does not match its block",
	"table file block checksum mismatch",
	"table file is a snapshot, not a shared file: not writable",
	"table file has a writer already",
	"table file with an entry its lookup does not find",
};
static_assert(sizeof kFileErrors / sizeof kFileErrors[0] ==
		      size_t(CHASH_FILE_ETRUNCATED - CHASH_FILE_EPLACE + 1),
	      "a name for every CHASH_FILE_E code");

} // namespace

CHASH_FILE_API const char *chash_file_strerror(int32_t code)
{
	if (code == 0)
		return "success";
	if (code <= CHASH_FILE_ETRUNCATED && code >= CHASH_FILE_EPLACE)
		return kFileErrors[CHASH_FILE_ETRUNCATED - code];
	if (code < 0 && code > -4096)
		return strerror(-code);
	return "unknown error";
}

CHASH_FILE_API int32_t chash_file_save(const chash_table *table, const char *path,
				       const chash_key_secret *secret, uint32_t flags)
{
	if (!chash_table_has_storage(table) || (flags & ~(CHASH_FILE_CHECKSUM | CHASH_FILE_SHARED)) ||
	    (secret && !secret_ok(*secret)))
		return -EINVAL;
	chash_table_check(table);
	const bool shared = flags & CHASH_FILE_SHARED;
	uint32_t hflags = shared ? CHASH_FILE_IS_SHARED : 0;
	if (!shared && (flags & CHASH_FILE_CHECKSUM))
		hflags |= CHASH_FILE_HAS_SUM;
	header h = make_header(table->bits, table->key_size, table->value_size, secret, hflags);
	if (!shared)
		h.entries = chash_table_size(table);
	if (hflags & CHASH_FILE_HAS_SUM)
		h.block_checksum = checksum_of(table->storage, h.block_bytes);
	h.header_checksum = header_sum(h);
	return write_file(path, h, table->storage);
}

CHASH_FILE_API int32_t chash_file_create(const char *path, uint8_t bits, uint8_t key_size,
					 uint32_t value_size, const chash_key_secret *secret)
{
	if (bits > 31 || (key_size != 4 && key_size != 8) || (secret && !secret_ok(*secret)))
		return -EINVAL;
	if (chash_table_layout(bits, key_size, value_size).words >= uint64_t(1) << 60)
		return -EFBIG;
	header h = make_header(bits, key_size, value_size, secret, CHASH_FILE_IS_SHARED);
	h.header_checksum = header_sum(h);
	return write_file(path, h, nullptr);
}

CHASH_FILE_API int32_t chash_file_open(chash_file *f, const char *path, uint32_t flags)
{
	reset(f);
	if (flags & ~(CHASH_FILE_VERIFY | CHASH_FILE_WRITE | CHASH_FILE_NOWAIT))
		return -EINVAL;
	const bool write = flags & CHASH_FILE_WRITE;
	const int fd = open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	struct stat st;
	int32_t err = 0;
	header h;
	if (fstat(fd, &st) < 0) {
		err = -errno;
	} else if (!S_ISREG(st.st_mode)) {
		err = -EINVAL;
	} else if (uint64_t(st.st_size) < sizeof h) {
		err = CHASH_FILE_ETRUNCATED;
	} else {
		// The header is read, not mapped, so that it is checked once: the
		// mapping's copy may change under a process that rewrites the file.
		const ssize_t got = pread(fd, &h, sizeof h, 0);
		if (got < 0)
			err = -errno;
		else if (size_t(got) < sizeof h)
			err = CHASH_FILE_ETRUNCATED;
		else
			err = check_header(h, uint64_t(st.st_size));
	}
	if (!err && write && !(h.flags & CHASH_FILE_IS_SHARED))
		err = CHASH_FILE_ESNAPSHOT;
	if (!err && write)
		err = take_writer_lock(fd, !(flags & CHASH_FILE_NOWAIT));
	void *map = MAP_FAILED;
	if (!err) {
		map = mmap(nullptr, size_t(st.st_size), write ? PROT_READ | PROT_WRITE : PROT_READ,
			   MAP_SHARED, fd, 0);
		if (map == MAP_FAILED)
			err = -errno;
	}
	if (err) {
		close(fd); // drops the writer's lock with it
		return err;
	}
	f->fd = fd;
	f->map = map;
	f->map_size = uint64_t(st.st_size);
	f->flags = h.flags;
	f->entries = h.flags & CHASH_FILE_IS_SHARED ? UINT64_MAX : h.entries;
	f->secret = h.secret;
	f->writing = write;
	char *base = static_cast<char *>(map);
	f->writer = reinterpret_cast<chash_file_writer *>(base + kWriterOffset);
	f->stripes = reinterpret_cast<chash_stripes *>(base + kCountsOffset);
	f->undo = base + h.undo_offset;
	chash_table_point(&f->table, h.bits, h.key_size, h.value_size, base + h.block_offset);
	// The counts' own header, which every read checks against the table.
	err = (f->stripes->stripes && f->stripes->stripes != h.stripes) ||
			      (f->stripes->bits && f->stripes->bits != h.bits)
		      ? CHASH_FILE_EGEOMETRY
		      : check_last_words(&f->table);
	// A writer mends what a dead one left before its block is verified.
	if (!err && write &&
	    (__atomic_load_n(&f->writer->owner, __ATOMIC_ACQUIRE) != 0 || any_stripe_odd(f)))
		take_over(f);
	if (!err && (write || (flags & CHASH_FILE_VERIFY)))
		err = check_block(f, h, nullptr);
	if (err) {
		chash_file_close(f);
		return err;
	}
	if (write)
		__atomic_store_n(&f->writer->owner, uint32_t(getpid()), __ATOMIC_RELEASE);
	return 0;
}

CHASH_FILE_API void chash_file_close(chash_file *f)
{
	if (f->fd < 0)
		return;
	if (f->writing && f->writer)
		__atomic_store_n(&f->writer->owner, 0u, __ATOMIC_RELEASE);
	if (f->map)
		munmap(f->map, size_t(f->map_size));
	close(f->fd);
	reset(f);
}

CHASH_FILE_API int32_t chash_file_read(const chash_file *f, uint64_t key, void *value)
{
	if (f->fd < 0)
		return CHASH_ABSENT;
	const uint64_t k = mixed(f, key);
	if (!(f->flags & CHASH_FILE_IS_SHARED))
		return chash_table_lookup(&f->table, k, value);
	return read_shared(f, k, value);
}

CHASH_FILE_API int32_t chash_file_insert(chash_file *f, uint64_t key, const void *value)
{
	if (f->fd < 0 || !f->writing)
		return -EPERM;
	const uint64_t k = mixed(f, key);
	const chash_stripe_span span = call_begin(f, k);
	const int32_t r = __chash_table_copy_in(&f->table, k, value);
	call_end(f, span);
	return r;
}

CHASH_FILE_API int32_t chash_file_remove(chash_file *f, uint64_t key, void *value)
{
	if (f->fd < 0 || !f->writing)
		return -EPERM;
	const uint64_t k = mixed(f, key);
	const chash_stripe_span span = call_begin(f, k);
	const int32_t r = __chash_table_copy_out(&f->table, k, value, true);
	call_end(f, span);
	return r;
}

CHASH_FILE_API int32_t chash_file_check(const chash_file *f, const char **why)
{
	if (f->fd < 0) {
		if (why)
			*why = "the file is not open";
		return -EBADF;
	}
	const chash_table *t = &f->table;
	int32_t err = check_block(f, header_of(f), why);
	if (err)
		return err;
	// Every entry is the first its own lookup meets: reachable from its
	// home over occupied slots, and no key in two live slots.
	for (int32_t s = chash_table_next_live(t, 0); s >= 0;
	     s = chash_table_next_live(t, uint64_t(s) + 1)) {
		if (chash_table_lookup(t, key_at(t, uint32_t(s)), nullptr) != s) {
			static thread_local char line[96];
			snprintf(line, sizeof line,
				 "slot %d: its entry is not the one a lookup of its key finds", s);
			if (why)
				*why = line;
			return CHASH_FILE_EPLACE;
		}
	}
	if (why)
		*why = "";
	return err;
}
