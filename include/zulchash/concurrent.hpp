// SPDX-License-Identifier: GPL-2.0 OR MIT
/**
 * @file
 * @brief zulchash::concurrent_table: a table whose readers take no lock,
 * beside writers that take turns.
 *
 * Header-only, over zulchash::table and the striped sequence counts of
 * <linux/chash.h> (struct chash_stripes: the same counts, writer brackets
 * and readers as the C and kernel callers use); builds with
 * -fno-exceptions.  Link with zulchash::zulchash
 * (or zulchash::zulchash_static).
 *
 * How it works:
 * - Writers (inserts, removals, update(), clear(), erase_if()) take the
 *   table's own std::mutex, so any number of threads may call them: one
 *   runs at a time.
 *   They run the same probe as zulchash::table, so the slots end up
 *   exactly as the same calls leave them in a zulchash::table.
 * - The table is cut into stripes of consecutive slots (up to 256 stripes
 *   of 512 slots or more), each with a sequence count of its own on its
 *   own cache line.  A probe for a key writes only inside the stretch from
 *   the key's home slot to the first empty slot after it (the whole table
 *   when none is empty), so a writer call finds that stretch first
 *   (reading the occupied bitmap, under the mutex) and holds the counts of
 *   the stripes it covers odd while it runs (chash_stripes_write_begin()):
 *   usually one stripe.  An insert or removal that stores one bit of the
 *   valid map or nothing (a removal settled in its probe's first step, an
 *   entry put back into its own tombstone with its own value, an overwrite
 *   with the same value) holds none (chash_stripes_write_begin_insert()
 *   and _remove()): readers see that word before or after, either a state
 *   the table had.
 * - Readers (find(), contains(), find_many()) take no lock
 *   (chash_stripes_read()): each lookup reads the counts of its home
 *   slot's stripe and the next one, reads the table with single loads,
 *   checks that its walk stayed inside those two stripes, then checks the
 *   two counts and looks again if a writer call on them started or ran
 *   meanwhile (a walk that went further is checked against the counts of
 *   the stripes up to where it ended).  A lookup overlapped four times in
 *   a row asks the writer for a pause on its stripes, the one thing a
 *   reader writes: the next writer call there waits for it a bounded time,
 *   so that no lookup starves beside writers that never pause.  A lookup
 *   that a writer overlapped
 *   is never answered from what it saw, so every answer is one the table
 *   gave between two writer calls: a value is never torn or mixed from two
 *   entries, and a key that no writer removes is always found.  A reader
 *   waits only for a writer call inside its own stripes, never for another
 *   reader, so a writer that never pauses holds up only the lookups near
 *   its own keys.
 * - Everything that walks the whole table (for_each(), snapshot(), size(),
 *   empty(), stats()) runs under the writers' mutex and sees one state of
 *   the table.
 * - Creation, moves and destruction are not concurrent: no reader or writer
 *   may be running on either table while a table is moved, move-assigned or
 *   destroyed (the storage goes away with it).  Join or stop the threads
 *   first.
 *
 * Values are handed out by copy only: there is no reference into the
 * table and no iterator, since a reader may be looking at the bytes at any
 * moment.  A value changes in place only inside a writer call, through a
 * function the call hands a copy of it (update(), the three-argument
 * try_emplace()).
 */
#ifndef ZULCHASH_CONCURRENT_HPP
#define ZULCHASH_CONCURRENT_HPP

#include <zulchash/table.hpp>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#ifndef CHASH_HAVE_SEQ_READER
#error "zulchash/concurrent.hpp needs the sequence-checked readers of <linux/chash.h>"
#endif

// What ZULCHASH_INLINE says, for the lambdas of a writer call (a lambda
// cannot be declared inline).
#define ZULCHASH_EXPAND __attribute__((always_inline))

namespace zulchash {

/**
 * @brief A fixed-size closed hash table from @p Key to @p Value whose
 * lookups run on any number of threads without a lock, beside writers
 * serialised by the table's own mutex.
 *
 * @tparam Key   as for zulchash::table.
 * @tparam Value as for zulchash::table: trivially copyable, or void for a
 *               set.
 *
 * Move-only (see the file's notes: moves and destruction need every thread
 * to have left the table).  Made by create() and its siblings, which
 * report failure without exceptions, as zulchash::table's do.
 */
template <typename Key, typename Value = void>
class concurrent_table {
	using table_type = table<Key, Value>;
	static constexpr bool is_set = std::is_void_v<Value>;
	using stored = std::conditional_t<is_set, char, Value>;
	static constexpr std::uint32_t value_size = is_set ? 0 : sizeof(stored);

public:
	using key_type = Key;
	using mapped_type = Value;
	/// The out-parameter of find_many(): the value or std::nullopt for a
	/// map, presence for a set.
	using found_type = typename table_type::found_type;
	/// What snapshot() gives: (key, value) pairs for a map, keys for a set.
	using entry_type = std::conditional_t<is_set, Key, std::pair<Key, stored>>;

	/// An empty table: capacity 0, nothing found, every insert full.
	concurrent_table() noexcept = default;

	/// As table::create(): 2^@p bits slots.
	template <typename Int>
	[[nodiscard]] static std::optional<concurrent_table> create(Int bits, status *why = nullptr) noexcept
	{
		return wrap(table_type::create(bits, why), why);
	}

	/// As table::create_for(): the smallest table that holds @p n_entries
	/// at a load of at most @p max_load.
	template <typename Int>
	[[nodiscard]] static std::optional<concurrent_table> create_for(Int n_entries, double max_load = 0.75,
							  status *why = nullptr) noexcept
	{
		return wrap(table_type::create_for(n_entries, max_load, why), why);
	}

	/// As table::create_keyed(): keys mixed with a secret of the table's.
	template <typename Int>
	[[nodiscard]] static std::optional<concurrent_table> create_keyed(Int bits, status *why = nullptr) noexcept
	{
		return wrap(table_type::create_keyed(bits, why), why);
	}

	/// As table::create_for_keyed().
	template <typename Int>
	[[nodiscard]] static std::optional<concurrent_table> create_for_keyed(Int n_entries, double max_load = 0.75,
								status *why = nullptr) noexcept
	{
		return wrap(table_type::create_for_keyed(n_entries, max_load, why), why);
	}

	/// Takes @p other's table, leaving it empty (capacity 0).  No thread
	/// may be using either table.
	concurrent_table(concurrent_table &&other) noexcept
		: inner_(std::move(other.inner_)), owned_(std::move(other.owned_)), writes_(other.writes_)
	{
		refresh();
		other.refresh();
	}

	/// Frees this table's storage and takes @p other's, leaving it empty.
	/// No thread may be using either table.
	concurrent_table &operator=(concurrent_table &&other) noexcept
	{
		if (this != &other) {
			inner_ = std::move(other.inner_);
			owned_ = std::move(other.owned_);
			writes_ = other.writes_;
			refresh();
			other.refresh();
		}
		return *this;
	}

	concurrent_table(const concurrent_table &) = delete;
	concurrent_table &operator=(const concurrent_table &) = delete;
	/// Frees the storage.  No thread may be using the table.
	~concurrent_table() = default;

	/// The number of slots: the most entries the table can hold; 0 for an
	/// empty table.  Fixed for the table's life, so no lock.
	[[nodiscard]] std::size_t capacity() const noexcept
	{
		return view_.storage ? std::size_t(view_.size_mask) + 1 : 0;
	}

	/// Whether the table mixes its keys with a secret.  No lock.
	[[nodiscard]] bool keyed() const noexcept { return codec_.keyed; }

	// ---- Writers: one at a time, under the table's mutex. ----

	/// As table::insert_or_assign().
	template <typename K, typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] insert_result insert_or_assign(K key, const detail::identity_t<V> &value) noexcept
	{
		return write_key(
			key, [&](std::uint64_t bits) ZULCHASH_EXPAND { return begin_insert(bits, &value); },
			[&]() ZULCHASH_EXPAND { return inner_.insert_or_assign(key, value); });
	}

	/// Refuses, at compile time, what table::insert_or_assign() refuses.
	template <typename K, typename U,
		  std::enable_if_t<is_set || !std::is_convertible_v<U &&, stored>, int> = 0>
	[[nodiscard]] insert_result insert_or_assign(K key, U &&value) noexcept
	{
		return inner_.insert_or_assign(key, std::forward<U>(value));
	}

	/// As table::insert() for a set.
	template <typename K, typename V = Value, typename = std::enable_if_t<std::is_void_v<V>>>
	[[nodiscard]] insert_result insert(K key) noexcept
	{
		return write_key(
			key, [&](std::uint64_t bits) ZULCHASH_EXPAND { return begin_insert(bits, nullptr); },
			[&]() ZULCHASH_EXPAND { return inner_.insert(key); });
	}

	/**
	 * @brief Adds @p key with @p init if it is absent; a present entry is
	 * left as it is.
	 *
	 * The presence test is the lookup that writes nothing, so a present
	 * key costs the readers no retry: nothing is written, and the table is
	 * left exactly as it was (a zulchash::table's try_emplace() probes,
	 * and may tidy the stretch it walks).  An absent key is inserted with
	 * @p init, into the slot that table::try_emplace() would give it.
	 * @return inserted, assigned (present: left as it was), full or
	 *         invalid_key.
	 */
	template <typename K, typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] insert_result try_emplace(K key, const detail::identity_t<V> &init) noexcept
	{
		const std::lock_guard<std::mutex> hold(lock_);
		const std::optional<std::uint64_t> bits = codec_.encode(key);
		if (!bits)
			return insert_result::invalid_key;
		if (!view_.storage)
			return insert_result::full;
		if (chash_table_lookup_sized(&view_, *bits, nullptr, sizeof(Key), value_size) >= 0)
			return insert_result::assigned;
		const writing hold_stripes(*this, begin_insert(*bits, &init));
		return inner_.insert_or_assign(key, init);
	}

	/**
	 * @brief try_emplace(), then @p fn on the entry's value in place, in one
	 * writer call: counting occurrences is
	 * `t.try_emplace(k, 0, [](auto &n) { ++n; })`.
	 *
	 * The table's try_emplace() hands out a pointer into the table; here
	 * readers and other writers share the bytes, so @p fn gets the value
	 * under the writers' mutex instead, with the counts of the entry's
	 * stripes odd (readers of them retry across the call).  @p fn works on
	 * a copy that is stored back where its bytes differ; it must not call
	 * this table.
	 * @return inserted (@p fn saw @p init), assigned (present: @p fn saw
	 *         its value), full or invalid_key (@p fn not called).
	 */
	template <typename K, typename F, typename V = Value,
		  typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] insert_result try_emplace(K key, const detail::identity_t<V> &init, F &&fn)
	{
		return write_key(key, [&] {
			const emplace_result<V> e = inner_.try_emplace(key, init);
			if (e.value)
				change_in_place(*e.value, fn);
			return e.result;
		});
	}

	/**
	 * @brief Calls @p fn with the value of @p key, if present, to change it
	 * in place: table::update() as one writer call (see the three-argument
	 * try_emplace() for how @p fn gets the value).
	 * @return whether @p key was present.
	 */
	template <typename K, typename F, typename V = Value,
		  typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] bool update(K key, F &&fn)
	{
		return write_key(key, [&] {
			return inner_.update(key, [&](V &value) { change_in_place(value, fn); });
		});
	}

	/// As table::erase(key): removes @p key; returns whether it was present.
	template <typename K>
	bool erase(K key) noexcept
	{
		return write_key(
			key,
			[&](std::uint64_t bits) ZULCHASH_EXPAND {
				return chash_stripes_write_begin_remove(stripes_, &view_, bits);
			},
			[&]() ZULCHASH_EXPAND { return inner_.erase(key); });
	}

	/**
	 * @brief Removes every entry for which @p pred returns true, in one
	 * walk in slot order, as table::erase_if() (no entry moves; each
	 * removed entry's slot becomes a tombstone).
	 *
	 * @p pred is called under the writers' mutex with a copy of each
	 * entry: (key, value) for a map, the key for a set.  It must not call
	 * this table.  Readers go on during the walk; only each removal is a
	 * writer call that they may have to retry across.
	 * @return how many entries were removed.
	 */
	template <typename Pred>
	std::size_t erase_if(Pred pred)
	{
		const std::lock_guard<std::mutex> hold(lock_);
		std::size_t removed = 0;
		for (auto it = inner_.begin(); it != inner_.end();) {
			bool remove;
			if constexpr (is_set) {
				remove = pred(static_cast<const Key &>(*it));
			} else {
				const auto e = *it;
				remove = pred(static_cast<const entry_type &>(entry_type(e.first, e.second)));
			}
			if (remove) {
				// The entry's slot, the only one the removal writes.
				std::uint64_t stored_key;
				if constexpr (is_set)
					stored_key = *codec_.encode(*it);
				else
					stored_key = *codec_.encode((*it).first);
				const writing hold_stripes(
					*this, chash_stripes_write_begin_slot(
						       stripes_, &view_,
						       std::uint32_t(chash_table_lookup_sized(
							       &view_, stored_key, nullptr, sizeof(Key),
							       value_size))));
				it = inner_.erase(it);
				removed++;
			} else {
				++it;
			}
		}
		return removed;
	}

	/// Removes every entry, as table::clear().
	void clear() noexcept
	{
		const std::lock_guard<std::mutex> hold(lock_);
		if (!view_.storage)
			return;
		const writing hold_stripes(*this, chash_stripes_write_begin_all(stripes_, &view_));
		inner_.clear();
	}

	// ---- Readers: any number of threads, no lock. ----

	/**
	 * @brief The value stored for @p key, or std::nullopt, as the table
	 * stood between two writer calls.  No lock; writes nothing shared but
	 * an ask for a pause, after four overlaps in a row.
	 * @param key     any integer (for an enum key type: that enum); one the
	 *                key type cannot hold is not found.
	 * @param retries if not null, the number of times the lookup was
	 *                repeated because a writer overlapped it is added to it.
	 */
	template <typename K, typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] ZULCHASH_INLINE std::optional<V> find(K key, std::uint32_t *retries = nullptr) const noexcept
	{
		const std::optional<std::uint64_t> bits = codec_.encode(key);
		if (!bits)
			return std::nullopt;
		detail::value_buffer<V> out;
		if (read(*bits, &out.value, retries) < 0)
			return std::nullopt;
		return out.value;
	}

	/// Whether @p key is present, as find().  No lock.
	template <typename K>
	[[nodiscard]] ZULCHASH_INLINE bool contains(K key, std::uint32_t *retries = nullptr) const noexcept
	{
		const std::optional<std::uint64_t> bits = codec_.encode(key);
		return bits && read(*bits, nullptr, retries) >= 0;
	}

	/**
	 * @brief Looks up @p count keys, prefetching a few keys ahead so that
	 * the cache misses of large tables overlap; each lookup is checked on
	 * its own, as find().  No lock.
	 * @param keys    the keys to look up.
	 * @param count   how many.
	 * @param out     receives, for each key in order, its value or
	 *                std::nullopt (a set: whether it is present).
	 * @param retries as for find(), over all the lookups.
	 * @return how many keys were found.
	 */
	std::size_t find_many(const Key *keys, std::size_t count, found_type *out,
			      std::uint32_t *retries = nullptr) const noexcept
	{
		constexpr std::size_t ahead = 8;
		std::size_t found = 0;
		for (std::size_t i = 0; i < count && i < ahead; i++)
			chash_table_prefetch(&view_, *codec_.encode(keys[i]));
		for (std::size_t i = 0; i < count; i++) {
			if (i + ahead < count)
				chash_table_prefetch(&view_, *codec_.encode(keys[i + ahead]));
			if constexpr (is_set) {
				out[i] = contains(keys[i], retries);
				found += out[i];
			} else {
				out[i] = find(keys[i], retries);
				found += out[i].has_value();
			}
		}
		return found;
	}

	// ---- Whole-table views: under the writers' mutex. ----

	/**
	 * @brief Calls @p fn on every entry, in slot order, as one state of the
	 * table: fn(key, value) for a map, fn(key) for a set, under the writers'
	 * mutex (readers go on; writers wait).  @p fn must not call this table.
	 */
	template <typename F>
	void for_each(F &&fn) const
	{
		const std::lock_guard<std::mutex> hold(lock_);
		for (const auto &e : inner_) {
			if constexpr (is_set)
				fn(static_cast<const Key &>(e));
			else
				fn(static_cast<const Key &>(e.first), static_cast<const stored &>(e.second));
		}
	}

	/// Every entry, in slot order, as one state of the table.
	[[nodiscard]] std::vector<entry_type> snapshot() const
	{
		const std::lock_guard<std::mutex> hold(lock_);
		std::vector<entry_type> out;
		out.reserve(inner_.size());
		for (const auto &e : inner_) {
			if constexpr (is_set)
				out.push_back(e);
			else
				out.emplace_back(e.first, e.second);
		}
		return out;
	}

	/// The number of entries, as table::size().
	[[nodiscard]] std::size_t size() const noexcept
	{
		const std::lock_guard<std::mutex> hold(lock_);
		return inner_.size();
	}

	/// Whether the table holds no entry.
	[[nodiscard]] bool empty() const noexcept
	{
		const std::lock_guard<std::mutex> hold(lock_);
		return inner_.empty();
	}

	/// The table's numbers, as table::stats().
	[[nodiscard]] table_stats stats() const noexcept
	{
		const std::lock_guard<std::mutex> hold(lock_);
		return inner_.stats();
	}

	/// How many writer calls have written (or may have written) to the
	/// table: every insert, removal and update of a key it can hold, and
	/// each removal of erase_if() and clear(), whether or not it held
	/// stripes' counts odd (one that stores a single bit of the valid map
	/// holds none).  A lookup, a refused key and try_emplace() of a
	/// present key are not among them.
	[[nodiscard]] std::uint64_t writes() const noexcept
	{
		const std::lock_guard<std::mutex> hold(lock_);
		return writes_;
	}

	/**
	 * @brief The underlying C record, for inspection while no writer runs,
	 * or for C readers beside the writers with native_stripes():
	 * chash_stripes_read(native_stripes(), native(), key, &value, NULL).
	 */
	[[nodiscard]] const chash_table *native() const noexcept { return &view_; }

	/// The table's striped sequence counts, which every writer call of
	/// this class bumps: for chash_stripes_read() and
	/// chash_stripes_try_read() on native().
	[[nodiscard]] const chash_stripes *native_stripes() const noexcept { return stripes_; }

private:
	// The striped counts' storage: whole 64-byte lines, zero-filled.
	struct alignas(64) line {
		unsigned char bytes[64];
	};

	static std::optional<concurrent_table> wrap(std::optional<table_type> made,
						    status *why) noexcept
	{
		if (!made)
			return std::nullopt;
		std::optional<concurrent_table> out(std::in_place);
		const std::uint32_t bits = made->native()->bits;
		out->owned_.reset(new (std::nothrow) line[chash_stripes_size(bits) / sizeof(line)]());
		if (!out->owned_) {
			if (why)
				*why = status::out_of_memory;
			return std::nullopt;
		}
		chash_stripes_init(reinterpret_cast<chash_stripes *>(out->owned_.get()), bits);
		out->inner_ = std::move(*made);
		out->refresh();
		return out;
	}

	// The readers' copy of what never changes while the table lives.
	void refresh() noexcept
	{
		view_ = *inner_.native();
		codec_ = inner_.codec();
		stripes_ = reinterpret_cast<chash_stripes *>(owned_.get());
	}

	// The stripes one writer call holds odd, for the length of a scope.
	class writing {
	public:
		writing(concurrent_table &t, chash_stripe_span span) noexcept
			: t_(t), span_(span)
		{
			t_.writes_++;
		}
		~writing() { chash_stripes_write_end(t_.stripes_, span_); }
		writing(const writing &) = delete;
		writing &operator=(const writing &) = delete;

	private:
		concurrent_table &t_;
		chash_stripe_span span_;
	};

	// A writer call for one key: the mutex for its whole length, the
	// counts of the stripes its probe may write odd inside it (none for a
	// key refused before the table is read, or a table with no storage),
	// as @begin finds them for the stored key.  Expanded with @begin and
	// @call into one body, so that the check of the stripes and the call
	// share the key's hash and first step: each writer call is one
	// function, as the C writer's is.
	template <typename K, typename Begin, typename Call>
	ZULCHASH_INLINE auto write_key(K key, Begin begin, Call call) noexcept
	{
		const std::lock_guard<std::mutex> hold(lock_);
		const std::optional<std::uint64_t> bits = codec_.encode(key);
		if (!bits || !view_.storage)
			return call();
		const writing hold_stripes(*this, begin(*bits));
		return call();
	}

	template <typename K, typename Call>
	ZULCHASH_INLINE auto write_key(K key, Call call) noexcept
	{
		return write_key(
			key,
			[&](std::uint64_t bits) ZULCHASH_EXPAND {
				return chash_stripes_write_begin(stripes_, &view_, bits);
			},
			call);
	}

	// The stripes of an insert of @value (nullptr: a set's) for a stored key.
	ZULCHASH_INLINE chash_stripe_span begin_insert(std::uint64_t stored_key, const void *value) noexcept
	{
		return chash_stripes_write_begin_insert(stripes_, &view_, stored_key, value);
	}

	// @fn on a copy of @value, stored back with single accesses where its
	// bytes changed: readers load the same bytes meanwhile.
	template <typename F>
	static void change_in_place(stored &value, F &fn)
	{
		detail::value_buffer<stored> copy;
		std::memcpy(static_cast<void *>(&copy.value), &value, sizeof(stored));
		fn(copy.value);
		chash_value_update(reinterpret_cast<std::uint8_t *>(&value), &copy.value, sizeof(stored));
	}

	// The striped reader with the widths known, so that the key compare
	// and the value copy are compiled for them; expanded into the caller,
	// as the C reader is, so that the value's buffer and the retries'
	// counter are known there (an out-of-line read compiled both a null
	// and a real buffer, and kept the stripes' addresses on the stack).
	ZULCHASH_INLINE int32_t read(std::uint64_t key, void *out, std::uint32_t *retries) const noexcept
	{
		return chash_stripes_read_sized(stripes_, &view_, key, out, retries, sizeof(Key),
						value_size);
	}

	// The readers' line: read by every lookup, written only at creation
	// and moves, so it stays in every reader's cache.
	alignas(64) chash_table view_{};
	detail::key_codec<Key> codec_;
	chash_stripes *stripes_ = nullptr; // owned_'s
	// The writers' own lines, which no reader touches.
	alignas(64) mutable std::mutex lock_;
	table_type inner_;
	std::unique_ptr<line[]> owned_;
	std::uint64_t writes_ = 0;
};

/// A set whose lookups take no lock: concurrent_table<Key, void>.
template <typename Key>
using concurrent_set = concurrent_table<Key, void>;

} // namespace zulchash

#undef ZULCHASH_EXPAND

#endif // ZULCHASH_CONCURRENT_HPP
