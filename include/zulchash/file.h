/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/**
 * \file
 * \brief Table files: a table saved to a file, mapped back in O(1), and
 * shared between processes with lock-free readers.  Userspace only.
 *
 * A table's block holds no pointers: its bitmaps, keys and values are found
 * from the block's start and the geometry alone.  A table file is a header,
 * the writer's line and the readers' sequence counts, then the block,
 * page-aligned, exactly as it lies in memory (the layout, byte by byte, is
 * in the README).  Opening one maps it: nothing is copied or rebuilt, and
 * the time to open does not grow with the table.
 *
 * Two kinds of file:
 * - a snapshot, written by chash_file_save(): the entry count and, on
 *   request, a checksum of the block are in its header; it is opened
 *   read-only, any number of times, by any number of processes.
 * - a shared file, made by chash_file_create() or by chash_file_save()
 *   with #CHASH_FILE_SHARED: one writer process at a time opens it with
 *   #CHASH_FILE_WRITE, under the file's lock; readers in other processes
 *   open it read-only and read with chash_file_read(), which never takes a
 *   lock.  Its header does not keep an entry count or a block checksum,
 *   which would change with every write.
 *
 * A file's header is written once, before the file gets its name, and
 * never again.  A file shortened by another process while it is mapped
 * makes the next access to the lost pages raise SIGBUS in the process that
 * touches them: table files are replaced by rename (chash_file_save() does
 * so), never truncated or rewritten in place.
 *
 * Every call returns 0 (or a slot index, a count) on success and a negative
 * code on failure: -errno for a failed system call (-ENOENT, -EACCES,
 * -ENOMEM, ...), or one of the CHASH_FILE_E codes below for a file that is
 * not a good table file.  chash_file_strerror() names each.
 *
 * Valid C11 and C++.  Link with the zulchash libraries.
 */
#ifndef ZULCHASH_FILE_H
#define ZULCHASH_FILE_H

#include <linux/chash.h>
#include <zulchash/keyed.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** \brief The format version this library writes and the only one it reads. */
#define CHASH_FILE_VERSION 1u

/** \brief What a bad file is rejected for (below -4095: never an errno). */
enum chash_file_error {
	CHASH_FILE_ETRUNCATED = -5001, /**< shorter than its header */
	CHASH_FILE_EMAGIC = -5002,     /**< not a table file: its first 8 bytes are not the magic */
	CHASH_FILE_EBYTEORDER = -5003, /**< written on a machine of the other byte order */
	CHASH_FILE_EVERSION = -5004,   /**< a format version this library does not read */
	CHASH_FILE_EHEADERSUM = -5005, /**< the header's checksum does not match */
	CHASH_FILE_EFLAGS = -5006,     /**< a flag this library does not know */
	CHASH_FILE_EBITS = -5007,      /**< bits above 31 */
	CHASH_FILE_EKEYSIZE = -5008,   /**< a key size other than 4 or 8 */
	CHASH_FILE_EGEOMETRY = -5009,  /**< offsets, sizes or stripes that the geometry does not give */
	CHASH_FILE_ESIZE = -5010,      /**< a file size other than the geometry gives */
	CHASH_FILE_ESECRET = -5011,    /**< a keyed file whose secret is not invertible */
	CHASH_FILE_EBITMAP = -5012,    /**< a slot live but not occupied, or a bit beyond the last slot */
	CHASH_FILE_ECOUNT = -5013,     /**< a snapshot whose entry count is not its live slots */
	CHASH_FILE_EBLOCKSUM = -5014,  /**< the block's checksum does not match */
	CHASH_FILE_ESNAPSHOT = -5015,  /**< a snapshot opened for writing: only shared files are */
	CHASH_FILE_EBUSY = -5016,      /**< another process is the writer (#CHASH_FILE_NOWAIT) */
	CHASH_FILE_EPLACE = -5017,     /**< an entry that a lookup of its key does not find (chash_file_check()) */
};

/** \name Flags of chash_file_save(), chash_file_create() and chash_file_open() */
/**@{*/
/** save: put a checksum of the block (XXH3, 64 bits) in the header */
#define CHASH_FILE_CHECKSUM 0x1u
/** save: make a shared file, which a writer may open later */
#define CHASH_FILE_SHARED 0x2u
/** open: check the block too: its bitmaps, its entry count and its checksum, O(slots) */
#define CHASH_FILE_VERIFY 0x4u
/** open: as the one writer of a shared file, waiting for the file's lock */
#define CHASH_FILE_WRITE 0x8u
/** open: with #CHASH_FILE_WRITE, fail with #CHASH_FILE_EBUSY instead of waiting */
#define CHASH_FILE_NOWAIT 0x10u
/**@}*/

struct chash_file_writer;

/**
 * \brief An open table file.  Filled in by chash_file_open(); released by
 * chash_file_close(), never by chash_table_free().
 *
 * \c table is the table, its storage inside the mapping: any read-only call
 * of <linux/chash.h> takes it.  Keys in a keyed file's table are mixed
 * (chash_key_mix() with \c secret); the calls below take the caller's keys.
 */
struct chash_file {
	struct chash_table table;       /**< the mapped table */
	struct chash_key_secret secret; /**< a keyed file's secret */
	uint64_t entries;  /**< a snapshot's entry count; UINT64_MAX for a shared file */
	uint32_t flags;    /**< the header's flags: CHASH_FILE_KEYED, CHASH_FILE_HAS_SUM, CHASH_FILE_IS_SHARED */
	uint32_t writing;  /**< 1 for the writer, 0 for a reader */
	int fd;            /**< the open file, -1 once closed */
	void *map;         /**< the mapping, the whole file */
	uint64_t map_size; /**< its bytes */
	struct chash_stripes *stripes;     /**< the readers' striped counts, in the mapping */
	struct chash_file_writer *writer;  /**< the writer's line, in the mapping */
	void *undo;        /**< the writer's undo record, in the mapping */
	uint64_t takeovers; /**< the writer: 1 when it took the file over from a dead writer */
};

/** \name The header's flags, as chash_file.flags shows them */
/**@{*/
#define CHASH_FILE_KEYED 0x1u     /**< keys are mixed with the header's secret */
#define CHASH_FILE_HAS_SUM 0x2u   /**< the header holds a checksum of the block */
#define CHASH_FILE_IS_SHARED 0x4u /**< a shared file */
/**@}*/

/**
 * \brief The name of a code these calls return: "truncated file", or
 * strerror() of -code for an errno, ...
 */
const char *chash_file_strerror(int32_t code);

/**
 * \brief Saves \p table to \p path, atomically.
 *
 * Writes a temporary file beside \p path, flushes it, renames it over
 * \p path and flushes the directory: a crash leaves the old file or the new
 * one, never a part of one.  The table is only read.
 *
 * \param table the table (with storage)
 * \param path the file
 * \param secret the secret of a keyed table, or NULL
 * \param flags #CHASH_FILE_CHECKSUM, #CHASH_FILE_SHARED
 * \return 0, -EINVAL for a record without storage or an unknown flag, or -errno
 */
int32_t chash_file_save(const struct chash_table *table, const char *path,
			const struct chash_key_secret *secret, uint32_t flags);

/**
 * \brief Makes a new shared file at \p path of an empty table of this
 * geometry, atomically as chash_file_save() does.  The block is a hole in
 * the file: no page of it is written.
 *
 * \return 0, -EINVAL for bits above 31 or a key size other than 4 or 8, or -errno
 */
int32_t chash_file_create(const char *path, uint8_t bits, uint8_t key_size,
			  uint32_t value_size, const struct chash_key_secret *secret);

/**
 * \brief Opens a table file: maps it and checks its header (O(1)), its
 * block too with #CHASH_FILE_VERIFY.
 *
 * Whatever the bytes of a file that opened, every lookup on it reads
 * inside the block and ends after one walk of the table at most.  A
 * corrupted block that was not verified may give wrong answers; the header
 * and the last word of each bitmap are always checked.
 *
 * With #CHASH_FILE_WRITE (a shared file only): the file is mapped for
 * writing and this process becomes its one writer, under the file's lock
 * (an open-file-description lock, which the kernel drops when the process
 * dies).  A writer that finds its dead predecessor's mark takes the file
 * over: it undoes the dead writer's unfinished call from the file's undo
 * record (or, for a stretch too long for it, mends the stretch by the
 * table's own rules), ends its counts, and sets \c takeovers to 1.  Its
 * block is then verified.
 *
 * \param file filled in on success; on failure left with fd -1
 * \param path the file
 * \param flags #CHASH_FILE_VERIFY, #CHASH_FILE_WRITE, #CHASH_FILE_NOWAIT
 * \return 0, a CHASH_FILE_E code, or -errno
 */
int32_t chash_file_open(struct chash_file *file, const char *path, uint32_t flags);

/**
 * \brief Unmaps and closes; a writer gives the file's lock back first.  A
 * second call does nothing.
 */
void chash_file_close(struct chash_file *file);

/**
 * \brief Looks \p key up, in any process, beside the one writer.
 *
 * Lock-free: chash_stripes_try_read(), retried while a writer call on the
 * key's stripes ran meanwhile; waits a bounded time while one is inside.
 * A snapshot is read with chash_table_lookup().
 *
 * \return the slot, -EINVAL when the key is absent, -EOWNERDEAD when the
 * writer died inside a call and no writer has taken the file over yet, or
 * -EAGAIN when a live writer stayed inside one call for a second
 */
int32_t chash_file_read(const struct chash_file *file, uint64_t key, void *value);

/**
 * \brief The writer's insert, as __chash_table_copy_in() (keys mixed in a
 * keyed file), between chash_stripes_write_begin() and _end().
 *
 * \return as __chash_table_copy_in(); -EPERM when \p file is not open for writing
 */
int32_t chash_file_insert(struct chash_file *file, uint64_t key, const void *value);

/**
 * \brief The writer's removal, as __chash_table_copy_out() with remove.
 *
 * \return as __chash_table_copy_out(); -EPERM when \p file is not open for writing
 */
int32_t chash_file_remove(struct chash_file *file, uint64_t key, void *value);

/**
 * \brief Checks every invariant of an open file's block: no slot live but
 * not occupied, no bit beyond the last slot, every entry reachable from its
 * home slot over occupied slots, no key twice, a snapshot's entry count and
 * checksum.  O(slots).
 *
 * \param file an open file
 * \param why if not NULL, set to a line saying what is wrong (static text
 *            or a buffer of the file's; valid until the next call)
 * \return 0, or the CHASH_FILE_E code of the first fault
 */
int32_t chash_file_check(const struct chash_file *file, const char **why);

#ifdef __cplusplus
}
#endif

#endif /* ZULCHASH_FILE_H */
