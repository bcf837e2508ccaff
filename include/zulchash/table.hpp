// SPDX-License-Identifier: GPL-2.0 OR MIT
/**
 * @file
 * @brief A typed, owning C++17 interface over the zulchash C functions.
 *
 * Header-only; builds with -fno-exceptions.  Link with zulchash::zulchash
 * (or zulchash::zulchash_static).  Calls that settle near the key's home
 * slot run inline (the fast path of <linux/chash.h>); the rest call the
 * library.  Either way the slots end up exactly as the C functions leave them.
 *
 * Behaviour notes:
 * - Writers and readers.  The lookups (find(), contains(), count(),
 *   find_entry(), find_many()), iteration, size() and stats() read only,
 *   on a const table or not: they walk past tombstones and write nothing.
 *   Any number of them may run at once, for instance under a
 *   std::shared_mutex held shared.  Inserts, removals, clear(), update()
 *   and the lookups that tidy (find_and_tidy(), contains_and_tidy(),
 *   find_many_and_tidy(), which may move entries and clear tombstones as
 *   every insert does) are writers: a writer needs the table to itself,
 *   excluding the readers too.
 * - The table never grows: inserts report insert_result::full when every
 *   slot is live (and the library logs "Hash table overflow").
 * - Keys go in unnarrowed.  A key argument may be of any integer type; one
 *   whose value the key type cannot hold (2^32 or more for a 4-byte key
 *   type, negative for an unsigned one) is refused as the C functions refuse
 *   wide keys: inserts return insert_result::invalid_key, lookups find
 *   nothing, erase() returns false, and nothing changes.
 * - Values go in converted.  A value argument is converted to the value
 *   type at the call, as `Value v = argument;` would be (so -Wconversion
 *   sees it there); an argument that does not convert fails to compile.
 * - An empty table (default-constructed or moved from) has capacity 0: its
 *   lookups find nothing, its inserts report full (capacity() == 0 tells
 *   it from a table whose slots are all live; the library logs nothing for
 *   it, and the first such insert in the program writes one line to
 *   standard error), and its destruction frees nothing.  Assign a made
 *   table to it to use it.
 */
#ifndef ZULCHASH_TABLE_HPP
#define ZULCHASH_TABLE_HPP

#include <linux/chash.h>
#include <zulchash/keyed.h>

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

/*
 * The one-key calls expand into their callers, with the probe's window
 * inline (the walk stays out of line): a call settled at the home slot is
 * then a few dozen instructions with no call.
 */
#define ZULCHASH_INLINE __attribute__((always_inline)) inline

namespace zulchash {

/// Why a table could not be made.
enum class status {
	ok = 0,                 ///< the table is ready
	invalid_argument = -22, ///< bits above 31, or no table of 2^31 slots or fewer fits the request
	out_of_memory = -12,    ///< the storage could not be allocated
	no_random_secret = -11, ///< a keyed table's secret could not be drawn (getrandom(2) failed)
};

/// What an insert did.
enum class insert_result {
	inserted,    ///< the key was new and is now in the table
	assigned,    ///< the key was present; its value was overwritten (a set, and try_emplace(): left as it was)
	full,        ///< every slot is live, or the table has capacity 0 (default-constructed or moved from): nothing changed
	invalid_key, ///< the key type cannot hold the key: nothing changed
};

/// What a lookup found (find(key, &why), contains(key, &why)).
enum class lookup_status {
	found,       ///< the key is in the table
	absent,      ///< the key is not in the table
	invalid_key, ///< the key type cannot hold the key, so no table has it
};

/// What try_emplace() did, and where the entry's value is.
template <typename Value>
struct emplace_result {
	/// The entry's value in the table, or nullptr when the key is not in
	/// it (the table is full or has capacity 0, or the key type cannot hold
	/// the key).  Valid until the next non-const call on the table.
	Value *value;
	/// Whether the entry is new, with the initial value given.
	bool inserted;
	/// Why: inserted, assigned (the key was present; its value is left as
	/// it was), full (every slot is live, or the table has capacity 0) or
	/// invalid_key (the key type cannot hold the key).  value is nullptr
	/// for the last two.
	insert_result result;
	/// Whether the key is in the table now (value is not nullptr); told
	/// by result, which the compiler knows on each path of an inline
	/// try_emplace(), where it cannot know that a value's address is not null.
	explicit operator bool() const noexcept
	{
		return result == insert_result::inserted || result == insert_result::assigned;
	}
};

/// Exact numbers for sizing and watching a table (see chash_table_stats).
struct table_stats {
	std::size_t capacity;      ///< slots
	std::size_t size;          ///< live entries
	std::size_t tombstones;    ///< occupied slots that hold no entry
	double load_factor;        ///< size / capacity (0 for capacity 0)
	std::size_t longest_run;   ///< the longest stretch of occupied slots, across the wrap
	double mean_displacement;  ///< slots from an entry's home slot to its slot, on average
	std::size_t max_displacement; ///< the largest of those
	double expected_miss_walk; ///< slots a lookup of an absent key looks at, on average over home slots
};

namespace detail {

template <typename T>
inline constexpr bool is_key_type =
	(std::is_enum_v<T> || (std::is_integral_v<T> && !std::is_same_v<T, bool>)) &&
	(sizeof(T) == 4 || sizeof(T) == 8) && !std::is_const_v<T> && !std::is_volatile_v<T>;

template <typename T>
inline constexpr bool always_false = false;

// The unsigned integer of a key type's width: its bit pattern.
template <typename T>
using pattern_t = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// The integer types a key argument may have: the standard ones and, where
// the compiler has them, the 128-bit ones, which the standard traits know
// only in GNU modes (-std=gnu++17), not under -std=c++17.
template <typename T>
struct int_traits {
	static constexpr bool is_int = std::is_integral_v<T> && !std::is_same_v<T, bool>;
	static constexpr bool is_signed = std::is_signed_v<T>;
	using unsigned_type = std::make_unsigned_t<T>;
};
#ifdef __SIZEOF_INT128__
__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;
template <>
struct int_traits<int128> {
	static constexpr bool is_int = true;
	static constexpr bool is_signed = true;
	using unsigned_type = uint128;
};
template <>
struct int_traits<uint128> {
	static constexpr bool is_int = true;
	static constexpr bool is_signed = false;
	using unsigned_type = uint128;
};
#endif

template <typename T>
inline constexpr bool is_int = int_traits<T>::is_int;

// Whether a < b for integers of any types, signed or not, of any width
// (__int128 included): std::cmp_less of C++20.  No common type is formed,
// so no value is narrowed.
template <typename A, typename B>
constexpr bool cmp_less(A a, B b) noexcept
{
	constexpr bool signed_a = int_traits<A>::is_signed, signed_b = int_traits<B>::is_signed;
	if constexpr (signed_a == signed_b)
		return a < b;
	else if constexpr (signed_a)
		return a < 0 || typename int_traits<A>::unsigned_type(a) < b;
	else
		return b >= 0 && a < typename int_traits<B>::unsigned_type(b);
}

// Whether the integer v is a value of T (std::in_range of C++20).
template <typename T, typename U>
constexpr bool in_range(U v) noexcept
{
	return !cmp_less(v, std::numeric_limits<T>::min()) &&
	       !cmp_less(std::numeric_limits<T>::max(), v);
}

// A key's bit pattern, widened with zeros to 64 bits as the C functions
// take it.
template <typename Key>
constexpr std::uint64_t pattern(Key key) noexcept
{
	if constexpr (std::is_enum_v<Key>)
		return pattern_t<Key>(static_cast<std::underlying_type_t<Key>>(key));
	else
		return pattern_t<Key>(key);
}

template <typename Key>
Key from_pattern(std::uint64_t bits) noexcept
{
	const pattern_t<Key> narrow = pattern_t<Key>(bits);
	Key key;
	std::memcpy(&key, &narrow, sizeof key);
	return key;
}

// Room for a value without asking its type for a default constructor: the
// C calls write it before it is read.
template <typename V>
union value_buffer {
	V value;
	value_buffer() noexcept {}
};

// How a table gives its keys to the C record: a key argument's bit
// pattern (nullopt when the key type cannot hold its value), mixed with
// the table's secret in a keyed table; and back.
template <typename Key>
struct key_codec {
	chash_key_secret secret{};
	bool keyed = false;

	template <typename K>
	ZULCHASH_INLINE std::optional<std::uint64_t> encode(K key) const noexcept
	{
		std::uint64_t bits;
		if constexpr (std::is_enum_v<Key>) {
			static_assert(std::is_same_v<K, Key>,
				      "zulchash: this table's keys are of its enum type");
			bits = pattern(key);
		} else {
			static_assert(is_int<K>, "zulchash: keys are integers");
			if (!in_range<Key>(key))
				return std::nullopt;
			bits = pattern(Key(key));
		}
		if (keyed)
			return chash_key_mix(bits, &secret, sizeof(Key));
		return bits;
	}

	Key decode(std::uint64_t stored_key) const noexcept
	{
		return from_pattern<Key>(keyed ? chash_key_unmix(stored_key, &secret, sizeof(Key))
					       : stored_key);
	}
};

// Removes the entry at @slot, a live slot, where it stands, with
// chash_iter_remove(): the slot becomes a tombstone and no other slot
// changes, so a walk in slot order may remove the entry it stands on and
// still meet every entry after it exactly once.
inline void remove_in_place(chash_table *t, int32_t slot) noexcept
{
	chash_iter it = chash_iter_init(t, slot);
	chash_iter_remove(&it);
}

// 64 random bits from the kernel (getrandom(2), which waits only until
// the kernel's generator is seeded at boot), or nullopt.
inline std::optional<std::uint64_t> random_seed() noexcept
{
	std::uint64_t seed;
	for (;;) {
		const ssize_t n = getrandom(&seed, sizeof seed, 0);
		if (n == ssize_t(sizeof seed))
			return seed;
		if (n >= 0 || errno != EINTR)
			return std::nullopt;
	}
}

// Stops the program on a misuse that cannot be reported as a result.
[[noreturn]] inline void misuse(const char *what) noexcept
{
	std::fputs(what, stderr);
	std::abort();
}

// As misuse(), naming the call that made the iterator (begin(),
// find_entry(), erase()): the loop that went wrong.
[[noreturn]] __attribute__((__cold__, __noinline__)) inline void
misuse_at(const char *what, const char *file, int line) noexcept
{
	std::fprintf(stderr, "zulchash: %s (the iterator from %s:%d)\n", what, file, line);
	std::abort();
}

// The first insert into a table with no storage in the program says so
// once on standard error: the library logs nothing for a record with no
// storage, and such a table (moved from, or never made) refuses every
// insert as full.  ZULCHASH_LOG=off keeps it quiet, as it does the
// library's own line.
__attribute__((__cold__, __noinline__)) inline void report_no_storage() noexcept
{
	static std::atomic<bool> said{false};
	const char *to = std::getenv("ZULCHASH_LOG");
	if ((to && std::strcmp(to, "off") == 0) || said.exchange(true, std::memory_order_relaxed))
		return;
	std::fputs("zulchash: error: an insert into a table of capacity 0 (moved from, or never "
		   "made) was refused as full; later ones are not logged\n",
		   stderr);
}

// The block of every table of capacity 0: one empty slot, never written
// (writers refuse a record without storage), so that a lookup walks it and
// misses by the probe's own stop instead of testing for storage.
inline constexpr std::uint64_t empty_block[CHASH_EMPTY_BLOCK_WORDS] = {};

// A record of capacity 0 whose lookups walk empty_block.
inline chash_table empty_record(std::uint8_t key_size, std::uint32_t value_size) noexcept
{
	chash_table t{};
	chash_table_point_empty(&t, key_size, value_size, empty_block);
	return t;
}

// Makes a non-deduced parameter: the type is the table's, not the argument's.
template <typename T>
struct identity {
	using type = T;
};
template <typename T>
using identity_t = typename identity<T>::type;

} // namespace detail

/**
 * @brief A fixed-size closed hash table from @p Key to @p Value.
 *
 * @tparam Key   a 4- or 8-byte integer or enum type.  Unsigned keys are
 *               stored as they are, signed and enum keys by their bit
 *               pattern (std::int32_t -1 is the 4-byte key 0xFFFFFFFF).
 * @tparam Value a trivially copyable type, copied in and out byte for
 *               byte; or void for a set of keys.
 *
 * Move-only; frees its storage when destroyed.  Made by create() or
 * create_for(), which report failure without exceptions.  Iterating visits
 * every entry once, in slot order: (key, value) pairs for a map, keys for a
 * set.
 */
template <typename Key, typename Value = void>
class table {
	static_assert(detail::is_key_type<Key>,
		      "zulchash: keys are 4- or 8-byte integer or enum types");
	static_assert(std::is_void_v<Value> || std::is_trivially_copyable_v<Value>,
		      "zulchash: values are copied byte for byte: make them trivially copyable");
	static_assert(!std::is_const_v<Value> && !std::is_volatile_v<Value>,
		      "zulchash: values are stored, not referred to: drop const and volatile");

	static constexpr bool is_set = std::is_void_v<Value>;
	using stored = std::conditional_t<is_set, char, Value>;

	template <bool Const>
	class basic_iterator;

public:
	using key_type = Key;
	using mapped_type = Value;
	using size_type = std::size_t;
	/// Visits the entries of a table; a writer call during the visit stops
	/// the program at the iterator's next step.
	using iterator = basic_iterator<false>;
	/// As iterator, with read-only values.
	using const_iterator = basic_iterator<true>;

	/// An empty table: capacity 0, nothing found, every insert full.
	table() noexcept = default;

	/**
	 * @brief Makes a table of 2^@p bits slots.
	 * @param bits log2 of the slot count, 0 to 31: any integer type, taken
	 *             by value (266 is refused, not cut to 10).
	 * @param why  if not null, receives the reason on failure (status::ok
	 *             on success).
	 * @return the table, or std::nullopt.
	 */
	template <typename Int>
	[[nodiscard]] static std::optional<table> create(Int bits, status *why = nullptr) noexcept
	{
		static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>,
			      "zulchash: bits is an integer, 0 to 31");
		int32_t r = -22;
		table t;
		if (detail::in_range<std::uint8_t>(bits) && std::uint8_t(bits) <= 31)
			r = chash_table_alloc(&t.t_, std::uint8_t(bits), std::uint8_t(sizeof(Key)),
					      std::uint32_t(is_set ? 0 : sizeof(stored)), 0);
		if (why)
			*why = static_cast<status>(r);
		if (r != 0)
			return std::nullopt;
		return std::optional<table>(std::move(t));
	}

	/**
	 * @brief Makes the smallest table that holds @p n_entries at a load of
	 * at most @p max_load (entries / slots).
	 * @param n_entries the most entries the table is to hold: any integer
	 *                  type, up to 2^31.
	 * @param max_load  above 0 and at most 1; 0.75 or less is recommended,
	 *                  0.5 for tables with many removals (see the README).
	 * @param why       as for create(); invalid_argument when no table of
	 *                  2^31 slots or fewer fits or @p max_load is out of range.
	 */
	template <typename Int>
	[[nodiscard]] static std::optional<table> create_for(Int n_entries, double max_load = 0.75,
							     status *why = nullptr) noexcept
	{
		static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>,
			      "zulchash: n_entries is an integer");
		if (max_load > 0 && max_load <= 1 && detail::in_range<std::uint64_t>(n_entries)) {
			const double n = double(std::uint64_t(n_entries));
			for (unsigned bits = 0; bits <= 31; bits++)
				if (n <= max_load * double(std::uint64_t(1) << bits))
					return create(bits, why);
		}
		if (why)
			*why = status::invalid_argument;
		return std::nullopt;
	}

	/**
	 * @brief As create(), for keys that come from outside the program (a
	 * flow table fed by traffic): the table draws a random secret of its
	 * own and mixes every key with it (chash_key_mix() of
	 * <zulchash/keyed.h>) before the table sees it, so that nobody who
	 * does not know the secret can compute keys that share a home slot.
	 *
	 * Everything else is as in a plain table: the same calls, results and
	 * refusals (a wide key is refused before it is mixed), and iteration
	 * gives the caller's keys.  Each call costs a few multiplies more.
	 * native() gives the record of mixed keys.
	 * @param bits as for create().
	 * @param why as for create(); no_random_secret when no secret could
	 *            be drawn.
	 */
	template <typename Int>
	[[nodiscard]] static std::optional<table> create_keyed(Int bits, status *why = nullptr) noexcept
	{
		const std::optional<std::uint64_t> seed = detail::random_seed();
		if (!seed) {
			if (why)
				*why = status::no_random_secret;
			return std::nullopt;
		}
		std::optional<table> t = create(bits, why);
		if (t) {
			chash_key_secret_init(&t->codec_.secret, *seed);
			t->codec_.keyed = true;
		}
		return t;
	}

	/// As create_for(), keyed as create_keyed().
	template <typename Int>
	[[nodiscard]] static std::optional<table> create_for_keyed(Int n_entries, double max_load = 0.75,
								   status *why = nullptr) noexcept
	{
		status made = status::ok;
		std::optional<table> t = create_for(n_entries, max_load, &made);
		if (t) {
			const std::optional<std::uint64_t> seed = detail::random_seed();
			if (!seed) {
				made = status::no_random_secret;
				t.reset();
			} else {
				chash_key_secret_init(&t->codec_.secret, *seed);
				t->codec_.keyed = true;
			}
		}
		if (why)
			*why = made;
		return t;
	}

	/// Whether the table mixes its keys with a secret (create_keyed()).
	[[nodiscard]] bool keyed() const noexcept { return codec_.keyed; }

	/// A keyed table's secret (for saving it with the table, <zulchash/file.hpp>), or nullptr.
	const chash_key_secret *secret() const noexcept { return codec_.keyed ? &codec_.secret : nullptr; }

	/// Takes @p other's table; @p other is left empty (capacity 0).
	table(table &&other) noexcept
		: t_(std::exchange(other.t_, no_storage())), codec_(other.codec_),
		  size_(std::exchange(other.size_, 0)),
		  size_exact_(other.size_exact_.exchange(true, std::memory_order_relaxed))
	{
		other.changes_++;
	}

	/// Frees this table's storage and takes @p other's; @p other is left
	/// empty (capacity 0).
	table &operator=(table &&other) noexcept
	{
		if (this != &other) {
			release();
			t_ = std::exchange(other.t_, no_storage());
			codec_ = other.codec_;
			size_ = std::exchange(other.size_, 0);
			size_exact_.store(other.size_exact_.exchange(true, std::memory_order_relaxed),
					  std::memory_order_relaxed);
			other.changes_++;
			changes_++;
		}
		return *this;
	}

	table(const table &) = delete;
	table &operator=(const table &) = delete;
	~table() { release(); }

	/// The number of slots, 2^bits: the most entries the table can hold;
	/// 0 for an empty table.
	[[nodiscard]] std::size_t capacity() const noexcept
	{
		return t_.storage ? std::size_t(t_.size_mask) + 1 : 0;
	}

	/// The number of entries, kept by the table's own calls: O(1).  After
	/// a call on native() (whose C calls the table does not see) it is
	/// counted off the table's bitmap instead, a word per 64 slots.
	/// Read-only.
	[[nodiscard]] size_type size() const noexcept
	{
		return size_exact_.load(std::memory_order_relaxed) ? size_
								   : size_type(chash_table_size(&t_));
	}

	/// Whether the table holds no entry: reads the valid bitmap up to the
	/// first live slot only.  Read-only.
	[[nodiscard]] bool empty() const noexcept { return first() < 0; }

	/**
	 * @brief Adds @p key with @p value, or overwrites the value of a
	 * present key.
	 * @param key   any integer (for an enum key type: that enum).
	 * @param value converted to the value type at the call.
	 * @return inserted, assigned, full or invalid_key.
	 */
	template <typename K, typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] ZULCHASH_INLINE insert_result insert_or_assign(K key, const detail::identity_t<V> &value) noexcept
	{
		return insert_bits(key, &value);
	}

	/// Refuses, at compile time, a value that does not convert to the
	/// value type (and any value for a set).
	template <typename K, typename U,
		  std::enable_if_t<is_set || !std::is_convertible_v<U &&, stored>, int> = 0>
	[[nodiscard]] insert_result insert_or_assign(K, U &&) noexcept
	{
		static_assert(!is_set, "zulchash: a set has no values: use insert(key)");
		static_assert(is_set || detail::always_false<U>,
			      "zulchash: the value does not convert to the table's value type");
		return insert_result::full;
	}

	/**
	 * @brief Adds @p key to a set.
	 * @return inserted, assigned (it was present already), full or
	 *         invalid_key.
	 */
	template <typename K, typename V = Value, typename = std::enable_if_t<std::is_void_v<V>>>
	[[nodiscard]] ZULCHASH_INLINE insert_result insert(K key) noexcept
	{
		return insert_bits(key, nullptr);
	}

	/**
	 * @brief Adds @p key with @p init if it is absent, with one probe, and
	 * gives the entry's value in place: counting occurrences is
	 * `if (auto e = t.try_emplace(k, 0)) ++*e.value;`.
	 * @return the value's address (valid until the next non-const call),
	 *         and whether the entry is new (its value then @p init); a
	 *         present entry's value is left as it was.
	 */
	template <typename K, typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] ZULCHASH_INLINE emplace_result<V> try_emplace(K key, const detail::identity_t<V> &init) noexcept
	{
		static_assert(alignof(V) <= 8, "zulchash: values in place are 8-byte aligned at most");
		const std::optional<std::uint64_t> bits = codec_.encode(key);
		if (!bits)
			return {nullptr, false, insert_result::invalid_key};
		changes_++;
		bool added = false;
		const int32_t slot = chash_table_find_or_insert_sized(&t_, *bits, &added, key_size,
								      value_size);
		if (slot < 0) {
			if (!t_.storage)
				detail::report_no_storage();
			return {nullptr, false, insert_result::full};
		}
		size_ += added;
		V *value = value_at(slot);
		if (added)
			std::memcpy(static_cast<void *>(value), &init, sizeof(V));
		return {value, added, added ? insert_result::inserted : insert_result::assigned};
	}

	/**
	 * @brief Adds @p key with a value made from @p args (`Value(args...)`,
	 * or `Value{args...}` for an aggregate) if it is absent, as std's
	 * emplace(): a present entry is left as it was.  Otherwise as
	 * try_emplace().
	 */
	template <typename K, typename... Args, typename V = Value,
		  std::enable_if_t<!std::is_void_v<V>, int> = 0>
	[[nodiscard]] emplace_result<V> emplace(K key, Args &&...args) noexcept
	{
		if constexpr (std::is_constructible_v<V, Args &&...>)
			return try_emplace(key, V(std::forward<Args>(args)...));
		else
			return try_emplace(key, V{std::forward<Args>(args)...});
	}

	/// Adds @p key to a set, as insert(key).
	template <typename K, typename V = Value, std::enable_if_t<std::is_void_v<V>, int> = 0>
	[[nodiscard]] insert_result emplace(K key) noexcept
	{
		return insert(key);
	}

	/**
	 * @brief Adds @p entry's key with its value if the key is absent, as
	 * std's insert(value_type): a present entry is left as it was
	 * (insert_or_assign() overwrites it).  `t.insert({key, value})`, or
	 * any std::pair whose second converts to the value type (an entry of
	 * a std::unordered_map).
	 * @return inserted, assigned (present: left as it was), full or
	 *         invalid_key.
	 */
	template <typename V = Value, std::enable_if_t<!std::is_void_v<V>, int> = 0>
	[[nodiscard]] insert_result insert(const std::pair<Key, detail::identity_t<V>> &entry) noexcept
	{
		return try_emplace(entry.first, entry.second).result;
	}

	/// As insert({key, value}), for a pair of other types.
	template <typename K, typename U, typename V = Value,
		  std::enable_if_t<!std::is_void_v<V> && std::is_convertible_v<const U &, V> &&
					   !(std::is_same_v<K, Key> && std::is_same_v<U, V>),
				   int> = 0>
	[[nodiscard]] insert_result insert(const std::pair<K, U> &entry) noexcept
	{
		return try_emplace(entry.first, entry.second).result;
	}

	/**
	 * @brief Calls @p fn with a reference to the value of @p key in the
	 * table, if present, with one probe.
	 * @return whether @p key was present.
	 */
	template <typename K, typename F, typename V = Value,
		  typename = std::enable_if_t<!std::is_void_v<V>>>
	bool update(K key, F &&fn) noexcept(noexcept(fn(std::declval<V &>())))
	{
		static_assert(alignof(V) <= 8, "zulchash: values in place are 8-byte aligned at most");
		const int32_t slot = get_bits(key, nullptr, false);
		if (slot < 0)
			return false;
		std::forward<F>(fn)(*value_at(slot));
		return true;
	}

	/**
	 * @brief The value stored for @p key, or std::nullopt.  Read-only: it
	 * walks past tombstones and writes nothing, so readers may call it at
	 * once, under a std::shared_mutex held shared, and it leaves every
	 * iterator usable.
	 *
	 * A key that the key type cannot hold (2^32 or more for a 4-byte key
	 * type, negative for an unsigned one) is not found, as an absent one;
	 * find(key, &why) tells the two apart.
	 */
	template <typename K, typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] ZULCHASH_INLINE std::optional<V> find(K key) const noexcept
	{
		detail::value_buffer<V> out;
		if (lookup_bits(key, &out.value) < 0)
			return std::nullopt;
		return out.value;
	}

	/// As find(key); @p why, if not null, receives found, absent, or
	/// invalid_key for a key that the key type cannot hold.
	template <typename K, typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] std::optional<V> find(K key, lookup_status *why) const noexcept
	{
		std::optional<V> v = find(key);
		if (why)
			*why = status_of(key, v.has_value());
		return v;
	}

	/// Whether @p key is present.  Read-only, as find().
	template <typename K>
	[[nodiscard]] ZULCHASH_INLINE bool contains(K key) const noexcept
	{
		return lookup_bits(key, nullptr) >= 0;
	}

	/// As contains(key), with @p why as for find(key, why).
	template <typename K>
	[[nodiscard]] bool contains(K key, lookup_status *why) const noexcept
	{
		const bool found = contains(key);
		if (why)
			*why = status_of(key, found);
		return found;
	}

	/// How many entries have @p key: 1 or 0.  Read-only, as find().
	template <typename K>
	[[nodiscard]] size_type count(K key) const noexcept
	{
		return contains(key) ? 1 : 0;
	}

	/**
	 * @brief An iterator on the entry of @p key, or end(): what find()
	 * gives in the standard containers (zulchash's find() gives a copy of
	 * the value).  Read-only, as find(); the value may be changed through
	 * the iterator.
	 */
	template <typename K>
	[[nodiscard]] iterator find_entry(K key, const char *file = __builtin_FILE(),
					 int line = __builtin_LINE()) noexcept
	{
		return iterator(this, entry_slot(key), file, line);
	}

	/// As find_entry(), read-only.
	template <typename K>
	[[nodiscard]] const_iterator find_entry(K key, const char *file = __builtin_FILE(),
					       int line = __builtin_LINE()) const noexcept
	{
		return const_iterator(this, entry_slot(key), file, line);
	}

	/**
	 * @brief find(), with the probe that tidies: it may reuse, clear or
	 * move entries into the tombstones on the key's path, as every insert
	 * and removal does.  A writer: it needs the table to itself, and it
	 * stops iterations over it.
	 *
	 * Worth calling instead of find() only on a table that removals have
	 * left full of tombstones and that will not be written again soon: see
	 * the README for what it costs and saves.
	 */
	template <typename K, typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	[[nodiscard]] ZULCHASH_INLINE std::optional<V> find_and_tidy(K key) noexcept
	{
		detail::value_buffer<V> out;
		if (get_bits(key, &out.value, false) < 0)
			return std::nullopt;
		return out.value;
	}

	/// contains(), with the probe that tidies, as find_and_tidy(): a writer.
	template <typename K>
	[[nodiscard]] ZULCHASH_INLINE bool contains_and_tidy(K key) noexcept
	{
		return get_bits(key, nullptr, false) >= 0;
	}

	/// Removes @p key; returns whether it was present.
	template <typename K>
	ZULCHASH_INLINE bool erase(K key) noexcept
	{
		return get_bits(key, nullptr, true) >= 0;
	}

	/**
	 * @brief Removes the entry @p pos is on, where it stands, and gives the
	 * next entry in slot order: `it = t.erase(it)` in a walk.
	 *
	 * The entry's slot becomes a tombstone and nothing else in the table
	 * is read or written, so the walk goes on over the entries after it
	 * exactly as they were: each is met exactly once.  (erase(key) probes
	 * instead, and may move the entries it passes into tombstones nearer
	 * their home slots: the slots then differ, never the entries.)  @p pos
	 * and every other iterator on the table stop being usable; the one
	 * returned is.
	 * @param pos an iterator on an entry of this table, made since the
	 *            last writer call; anything else stops the program.
	 * @return an iterator on the next entry, or end().
	 */
	iterator erase(const_iterator pos) noexcept
	{
		if (pos.owner_ != this)
			detail::misuse("zulchash: erase() of another table's iterator\n");
		pos.check();
		const chash_iter it = chash_iter_init(&t_, pos.slot_);
		if (!chash_iter_is_valid(&it))
			detail::misuse("zulchash: erase() of a slot that holds no entry\n");
		changes_++;
		size_--;
		detail::remove_in_place(&t_, pos.slot_);
		return iterator(this, chash_table_next_live(&t_, std::uint64_t(std::uint32_t(pos.slot_)) + 1),
				pos.file_, pos.line_);
	}

	/// As erase(const_iterator).
	iterator erase(iterator pos) noexcept { return erase(const_iterator(pos)); }

	/**
	 * @brief Removes every entry for which @p pred returns true, in one
	 * walk in slot order: what expiring a cache or a flow table needs.
	 *
	 * @p pred is called once for every entry, with what the iterator
	 * gives: a map's (key, value reference) pair, a set's key.  It may
	 * change the value of an entry it keeps, but must make no writer call
	 * on the table (that stops the program).  Each removed entry's slot
	 * becomes a tombstone, as with erase(iterator); no entry moves.
	 * @return how many entries were removed.
	 */
	template <typename Pred>
	std::size_t erase_if(Pred pred, const char *file = __builtin_FILE(),
			     int line = __builtin_LINE())
	{
		std::size_t removed = 0;
		for (iterator it = begin(file, line); it != end();) {
			if (pred(*it)) {
				it = erase(it);
				removed++;
			} else {
				++it;
			}
		}
		return removed;
	}

	/// Removes every entry; the storage stays (key and value bytes too,
	/// as in removed entries' slots).
	void clear() noexcept
	{
		changes_++;
		chash_table_clear(&t_);
		size_ = 0;
		size_exact_.store(true, std::memory_order_relaxed);
	}

	/// The out-parameter of find_many(): the value or std::nullopt for a
	/// map, presence for a set.
	using found_type = std::conditional_t<is_set, bool, std::optional<stored>>;

	/**
	 * @brief Looks up @p count keys, prefetching a few keys ahead so that
	 * the cache misses of large tables overlap.  Read-only, like find().
	 * @param keys  the keys to look up.
	 * @param count how many.
	 * @param out   receives, for each key in order, its value or
	 *              std::nullopt (a set: whether it is present).
	 * @return how many keys were found.
	 */
	std::size_t find_many(const Key *keys, std::size_t count, found_type *out) const noexcept
	{
		return many(*this, keys, count, out);
	}

	/// As find_many(), with the probe that tidies, as find_and_tidy(): a
	/// writer.
	std::size_t find_many_and_tidy(const Key *keys, std::size_t count, found_type *out) noexcept
	{
		return many(*this, keys, count, out);
	}

	/// The first entry in slot order.  The iterator keeps the file and
	/// line of the call, which a misuse of it names.
	iterator begin(const char *file = __builtin_FILE(), int line = __builtin_LINE()) noexcept
	{
		return iterator(this, first(), file, line);
	}
	/// Past the last entry.
	iterator end() noexcept { return iterator(this, -1, nullptr, 0); }
	/// The first entry in slot order, read-only.
	const_iterator begin(const char *file = __builtin_FILE(),
			     int line = __builtin_LINE()) const noexcept
	{
		return const_iterator(this, first(), file, line);
	}
	/// Past the last entry.
	const_iterator end() const noexcept { return const_iterator(this, -1, nullptr, 0); }
	/// The first entry in slot order, read-only.
	const_iterator cbegin(const char *file = __builtin_FILE(),
			      int line = __builtin_LINE()) const noexcept
	{
		return begin(file, line);
	}
	/// Past the last entry.
	const_iterator cend() const noexcept { return end(); }

	/// The table's numbers, exact; read-only, a pass over the whole table.
	[[nodiscard]] table_stats stats() const noexcept
	{
		table_stats out{};
		if (!t_.storage)
			return out;
		chash_table_stats s;
		chash_table_get_stats(&t_, &s);
		out.capacity = std::size_t(s.slots);
		out.size = std::size_t(s.live);
		out.tombstones = std::size_t(s.tombstones);
		out.load_factor = double(s.live) / double(s.slots);
		out.longest_run = std::size_t(s.longest_run);
		out.mean_displacement = s.live ? double(s.displacement_sum) / double(s.live) : 0.0;
		out.max_displacement = std::size_t(s.displacement_max);
		out.expected_miss_walk = double(s.miss_walk_sum) / double(s.slots);
		return out;
	}

	/// The underlying C record, for the C functions; only for a table of
	/// capacity above 0.  Calls through it are not seen by iterators, and
	/// size() counts the entries off the bitmap from then on.
	chash_table *native() noexcept
	{
		size_exact_.store(false, std::memory_order_relaxed);
		return &t_;
	}
	/// The underlying C record, for the read-only C functions.
	const chash_table *native() const noexcept { return &t_; }

	/// How the table encodes keys for its C record (a keyed table's
	/// secret), for layers built over the same record.
	const detail::key_codec<Key> &codec() const noexcept { return codec_; }

private:
	// The record's widths: facts of the type, given to chash_table_alloc()
	// by create(), so the C calls for them are not asked to check them.
	static constexpr uint32_t key_size = sizeof(Key);
	static constexpr uint32_t value_size = is_set ? 0 : sizeof(stored);

	template <typename K>
	ZULCHASH_INLINE insert_result insert_bits(K key, const void *value) noexcept
	{
		const std::optional<std::uint64_t> bits = codec_.encode(key);
		if (!bits)
			return insert_result::invalid_key;
		changes_++;
		const int32_t r = chash_table_copy_in_sized(&t_, *bits, value, key_size, value_size);
		size_ += r == 0;
		if (__builtin_expect(r == -CHASH_ENOMEM, 0) && !t_.storage)
			detail::report_no_storage();
		return r == 1 ? insert_result::assigned
		     : r == 0 ? insert_result::inserted
		     : r == -CHASH_EINVAL ? insert_result::invalid_key : insert_result::full;
	}

	// As __chash_table_copy_out(): the entry's slot, or -EINVAL.
	template <typename K>
	ZULCHASH_INLINE int32_t get_bits(K key, void *value, bool remove) noexcept
	{
		const std::optional<std::uint64_t> bits = codec_.encode(key);
		if (!bits)
			return CHASH_ABSENT;
		changes_++;
		const int32_t slot = chash_table_copy_out_sized(&t_, *bits, value, remove, key_size,
								value_size);
		size_ -= remove && slot >= 0;
		return slot;
	}

	// What a lookup of @key that found it or not (@found) found.
	template <typename K>
	lookup_status status_of(K key, bool found) const noexcept
	{
		if (found)
			return lookup_status::found;
		return codec_.encode(key) ? lookup_status::absent : lookup_status::invalid_key;
	}

	// The slot of @key's entry for an iterator: -1 (end()) when absent.
	template <typename K>
	int32_t entry_slot(K key) const noexcept
	{
		const int32_t slot = lookup_bits(key, nullptr);
		return slot < 0 ? -1 : slot;
	}

	// As chash_table_lookup(): the entry's slot, or -EINVAL; writes nothing.
	template <typename K>
	ZULCHASH_INLINE int32_t lookup_bits(K key, void *value) const noexcept
	{
		const std::optional<std::uint64_t> bits = codec_.encode(key);
		if (!bits)
			return CHASH_ABSENT;
		return chash_table_lookup_walkable(&t_, *bits, value, key_size, value_size);
	}

	// A batch as a pipeline: each key is encoded and hashed once, its home
	// slot's lines prefetched `ahead` keys before its probe, so that the
	// cache misses of that many probes overlap; each probe then starts at
	// the home slot it was given.  Deep enough for the memory system's
	// parallel misses (a hit reads two or three lines), shallow enough for
	// the prefetched lines to stay in the L1 cache.
	template <typename Self>
	static std::size_t many(Self &self, const Key *keys, std::size_t count, found_type *out) noexcept
	{
		constexpr std::size_t ahead = 16;
		struct staged {
			std::uint64_t bits;
			std::uint32_t home;
		} ring[ahead];
		std::size_t found = 0;
		chash_table *t = const_cast<chash_table *>(&self.t_);
		if (!t->storage) {
			for (std::size_t i = 0; i < count; i++)
				out[i] = found_type();
			return 0;
		}
		const auto stage = [&](std::size_t i) {
			staged &s = ring[i % ahead];
			s.bits = *self.codec_.encode(keys[i]);
			s.home = chash_key_hash(s.bits, key_size, t->bits);
			chash_table_prefetch_home(t, s.home, key_size, value_size);
		};
		for (std::size_t i = 0; i < count && i < ahead; i++)
			stage(i);
		for (std::size_t i = 0; i < count; i++) {
			const staged s = ring[i % ahead];
			if (i + ahead < count)
				stage(i + ahead);
			int32_t slot;
			if constexpr (std::is_const_v<Self>) {
				// t_ always has arrays to walk: no storage test per key.
				slot = chash_table_lookup_walkable_from(t, s.home, s.bits, nullptr,
									key_size, value_size);
			} else {
				self.changes_++;
				slot = chash_table_copy_out_from(t, s.home, s.bits, nullptr, false,
								 key_size, value_size);
			}
			if constexpr (is_set) {
				out[i] = slot >= 0;
			} else {
				out[i] = std::nullopt;
				if (slot >= 0)
					out[i] = *self.value_at(slot);
			}
			found += slot >= 0;
		}
		return found;
	}

	int32_t first() const noexcept
	{
		return chash_table_next_live(&t_, 0);
	}

	// The value of the entry at @slot, which a call on the table just gave.
	stored *value_at(int32_t slot) const noexcept
	{
		return reinterpret_cast<stored *>(chash_table_value_at(&t_, slot, value_size));
	}

	static chash_table no_storage() noexcept { return detail::empty_record(key_size, value_size); }

	void release() noexcept
	{
		chash_table_free(&t_);
		t_ = no_storage();
		size_ = 0;
		size_exact_.store(true, std::memory_order_relaxed);
	}

	// The record: chash_table_alloc()'s, or no_storage() (capacity 0), never
	// one without arrays, so that lookups need no storage test.
	chash_table t_ = no_storage();
	// A keyed table's secret (create_keyed()); the C record, whose layout
	// is fixed, knows nothing of it.
	detail::key_codec<Key> codec_;
	// Counts writer calls, so that an iteration can tell that the table
	// changed under it.  Lives here, not in the C record, whose layout is
	// fixed.
	std::uint64_t changes_ = 0;
	// The entries, counted as the C calls report them added and removed;
	// exact while every writer call went through this class, which
	// native() (non-const) can no longer promise.  An atomic flag, as
	// readers under a shared lock may call native() to read.
	size_type size_ = 0;
	std::atomic<bool> size_exact_{true};
};

/**
 * @brief Visits the entries of a table in slot order.
 *
 * A map's iterator gives (key, value reference) pairs, a set's the keys,
 * as lvalues: `for (auto &[key, value] : t)` binds them, and values may be
 * changed through the reference.  The pair lives in the iterator, so a
 * reference to it lasts until the iterator moves (the values it refers to
 * are the table's own).  A writer call on the table during the visit (an
 * insert, a removal, clear(), a move, or a lookup that tidies) could move
 * entries across the visit's position, so the iterator's next step stops
 * the program instead of missing an entry or giving one twice, naming the
 * file and line where the iterator was made (the loop's begin()).  To
 * remove entries during the visit use `it = t.erase(it)` or erase_if(),
 * which remove the entry where it stands and move nothing; find() and the
 * other lookups that read only may be called inside the loop.
 */
template <typename Key, typename Value>
template <bool Const>
class table<Key, Value>::basic_iterator {
	using owner_type = std::conditional_t<Const, const table, table>;
	using value_ref = std::conditional_t<Const, const stored &, stored &>;

public:
	using iterator_category = std::forward_iterator_tag;
	/// A key for a set; a (key, value reference) pair for a map.
	using value_type = std::conditional_t<is_set, Key, std::pair<Key, value_ref>>;
	using reference = const value_type &;
	using pointer = const value_type *;
	using difference_type = std::ptrdiff_t;

	basic_iterator() noexcept = default;

	/// A read-only iterator on the same entry.
	template <bool C = Const, typename = std::enable_if_t<C>>
	basic_iterator(const basic_iterator<false> &other) noexcept
		: owner_(other.owner_), slot_(other.slot_), changes_(other.changes_),
		  file_(other.file_), line_(other.line_) {}

	/// The entry: its key (a set), or its key and a reference to its value.
	reference operator*() const noexcept
	{
		check();
		const chash_iter it = chash_iter_init(const_cast<chash_table *>(&owner_->t_), slot_);
		const Key key = owner_->codec_.decode(chash_iter_key(&it));
		if constexpr (is_set) {
			return *::new (static_cast<void *>(entry_.bytes)) value_type(key);
		} else {
			static_assert(alignof(Value) <= 8,
				      "zulchash: values in place are 8-byte aligned at most");
			return *::new (static_cast<void *>(entry_.bytes))
				value_type(key, *owner_->value_at(slot_));
		}
	}

	/// The entry, as operator*().
	pointer operator->() const noexcept { return &**this; }

	/// The next entry in slot order.
	basic_iterator &operator++() noexcept
	{
		check();
		slot_ = chash_table_next_live(&owner_->t_, std::uint64_t(std::uint32_t(slot_)) + 1);
		return *this;
	}

	/// The next entry in slot order.
	basic_iterator operator++(int) noexcept
	{
		basic_iterator before = *this;
		++*this;
		return before;
	}

	/// Whether both are on the same slot (or both past the end).
	bool operator==(const basic_iterator &other) const noexcept { return slot_ == other.slot_; }
	/// Whether they are on different slots.
	bool operator!=(const basic_iterator &other) const noexcept { return slot_ != other.slot_; }

private:
	friend class table;
	friend class basic_iterator<!Const>;
	basic_iterator(owner_type *owner, int32_t slot, const char *file, int line) noexcept
		: owner_(owner), slot_(slot), changes_(owner->changes_), file_(file), line_(line) {}

	void check() const noexcept
	{
		if (__builtin_expect(slot_ < 0 || owner_->changes_ != changes_, 0))
			detail::misuse_at(slot_ < 0 ? "iterator stepped past the end"
						    : "table changed during an iteration over it",
					  file_ ? file_ : "?", line_);
	}

	// operator*()'s entry, made in place so that it can be bound by
	// reference; never copied with the iterator (a copy makes its own).
	struct entry_room {
		alignas(value_type) unsigned char bytes[sizeof(value_type)];
		entry_room() noexcept {}
		entry_room(const entry_room &) noexcept {}
		entry_room &operator=(const entry_room &) noexcept { return *this; }
	};

	owner_type *owner_ = nullptr;
	int32_t slot_ = -1;
	std::uint64_t changes_ = 0;
	const char *file_ = nullptr;
	int line_ = 0;
	mutable entry_room entry_;
};

/**
 * @brief Removes from @p t every entry for which @p pred returns true, as
 * std::erase_if does for the standard containers: table::erase_if().
 * @return how many entries were removed.
 */
template <typename Key, typename Value, typename Pred>
std::size_t erase_if(table<Key, Value> &t, Pred pred, const char *file = __builtin_FILE(),
		     int line = __builtin_LINE())
{
	return t.erase_if(std::move(pred), file, line);
}

/// A set of keys: table<Key, void>.
template <typename Key>
using set = table<Key, void>;

} // namespace zulchash

#endif // ZULCHASH_TABLE_HPP
