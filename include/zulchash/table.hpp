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
 * Behaviour notes, as for the C functions:
 * - Lookups write: every call, find() and contains() included, may move
 *   entries and clear tombstones.  Serialise all calls on one table; const
 *   is not offered for lookups because they are not read-only.
 * - The table never grows: insert_or_assign() reports insert_result::full
 *   when every slot is live (and the library logs "Hash table overflow").
 * - Keys are std::uint32_t or std::uint64_t; a 4-byte table cannot be given
 *   a wider key through this interface.
 */
#ifndef ZULCHASH_TABLE_HPP
#define ZULCHASH_TABLE_HPP

#include <linux/chash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

namespace zulchash {

/// Why a table could not be made.
enum class status {
	ok = 0,                ///< the table is ready
	invalid_argument = -22, ///< bits greater than 31
	out_of_memory = -12,    ///< the storage could not be allocated
};

/// What insert_or_assign() did.
enum class insert_result {
	inserted, ///< the key was new and is now in the table
	assigned, ///< the key was present; its value was overwritten
	full,     ///< every slot is live: nothing changed
};

/**
 * @brief A fixed-size closed hash table from @p Key to @p Value.
 *
 * @tparam Key   std::uint32_t or std::uint64_t.
 * @tparam Value a trivially copyable type, copied in and out by value; or
 *               void for a set of keys.
 *
 * Move-only; frees its storage when destroyed.  Made by create(), which
 * reports failure without exceptions.
 */
template <typename Key, typename Value = void>
class table {
	static_assert(std::is_same_v<Key, std::uint32_t> || std::is_same_v<Key, std::uint64_t>,
		      "keys are std::uint32_t or std::uint64_t");
	static_assert(std::is_void_v<Value> || std::is_trivially_copyable_v<Value>,
		      "values are copied byte for byte: make them trivially copyable");

	static constexpr bool is_set = std::is_void_v<Value>;
	using stored = std::conditional_t<is_set, char, Value>;

public:
	using key_type = Key;
	using mapped_type = Value;

	/**
	 * @brief Makes a table of 2^@p bits slots (bits 0 to 31).
	 * @param bits log2 of the slot count.
	 * @param why  if not null, receives the reason on failure (status::ok
	 *             on success).
	 * @return the table, or std::nullopt.
	 */
	static std::optional<table> create(std::uint8_t bits, status *why = nullptr) noexcept
	{
		table t;
		const int32_t r = chash_table_alloc(&t.t_, bits, sizeof(Key),
						    is_set ? 0 : sizeof(stored), 0);
		if (why)
			*why = static_cast<status>(r);
		if (r != 0)
			return std::nullopt;
		t.owned_ = true;
		return std::optional<table>(std::move(t));
	}

	table(table &&other) noexcept : t_(other.t_), owned_(std::exchange(other.owned_, false)) {}

	table &operator=(table &&other) noexcept
	{
		if (this != &other) {
			release();
			t_ = other.t_;
			owned_ = std::exchange(other.owned_, false);
		}
		return *this;
	}

	table(const table &) = delete;
	table &operator=(const table &) = delete;
	~table() { release(); }

	/// The number of slots, 2^bits: the most entries the table can hold.
	std::size_t capacity() const noexcept { return std::size_t(t_.size_mask) + 1; }

	/**
	 * @brief Adds @p key with @p value, or overwrites the value of a present key.
	 * @return inserted, assigned, or full (nothing changed).
	 */
	template <typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	insert_result insert_or_assign(Key key, const V &value) noexcept
	{
		return put(key, &value);
	}

	/**
	 * @brief Adds @p key to a set.
	 * @return inserted, assigned (it was present already), or full.
	 */
	template <typename V = Value, typename = std::enable_if_t<std::is_void_v<V>>>
	insert_result insert(Key key) noexcept
	{
		return put(key, nullptr);
	}

	/// The value stored for @p key, or std::nullopt.  May move entries.
	template <typename V = Value, typename = std::enable_if_t<!std::is_void_v<V>>>
	std::optional<V> find(Key key) noexcept
	{
		// Room for a V without asking V for a default constructor.
		union slot {
			char none;
			V value;
			slot() : none() {}
		} out;
		if (!get(key, &out.value, false))
			return std::nullopt;
		return out.value;
	}

	/// Whether @p key is present.  May move entries.
	bool contains(Key key) noexcept
	{
		return get(key, nullptr, false);
	}

	/// Removes @p key; returns whether it was present.
	bool erase(Key key) noexcept
	{
		return get(key, nullptr, true);
	}

	/**
	 * @brief Looks up @p count keys, prefetching a few keys ahead so that
	 * the cache misses of large tables overlap.
	 * @param keys  the keys to look up.
	 * @param count how many.
	 * @param out   receives, for each key in order, its value or
	 *              std::nullopt (for a set: whether it is present, as a
	 *              std::optional<bool> that is always engaged).
	 * @return how many keys were found.
	 */
	std::size_t find_many(const Key *keys, std::size_t count,
			      std::optional<std::conditional_t<is_set, bool, stored>> *out) noexcept
	{
		constexpr std::size_t ahead = 8;
		std::size_t found = 0;
		for (std::size_t i = 0; i < count && i < ahead; i++)
			chash_table_prefetch(&t_, keys[i]);
		for (std::size_t i = 0; i < count; i++) {
			if (i + ahead < count)
				chash_table_prefetch(&t_, keys[i + ahead]);
			if constexpr (is_set) {
				out[i] = contains(keys[i]);
				found += *out[i];
			} else {
				out[i] = find(keys[i]);
				found += out[i].has_value();
			}
		}
		return found;
	}

	/// The underlying C record, for the C functions.
	chash_table *native() noexcept { return &t_; }

private:
	table() noexcept = default;

	// Calls that settle near the key's home slot run inline, in the
	// header's fast path with the widths known; the rest go to the
	// library.  Either way the slots are those the C functions leave.
	static constexpr uint32_t value_size = is_set ? 0 : sizeof(stored);

	__attribute__((always_inline)) insert_result put(Key key, const void *value) noexcept
	{
		return result(chash_table_copy_in_sized(&t_, key, value, sizeof(Key), value_size));
	}

	__attribute__((always_inline)) bool get(Key key, void *value, bool remove) noexcept
	{
		return chash_table_copy_out_sized(&t_, key, value, remove, sizeof(Key), value_size) >= 0;
	}

	static insert_result result(int32_t r) noexcept
	{
		return r == 1 ? insert_result::assigned
		     : r == 0 ? insert_result::inserted : insert_result::full;
	}

	void release() noexcept
	{
		if (owned_)
			chash_table_free(&t_);
		owned_ = false;
	}

	chash_table t_{};
	bool owned_ = false;
};

/// A set of keys: table<Key, void>.
template <typename Key>
using set = table<Key, void>;

} // namespace zulchash

#endif // ZULCHASH_TABLE_HPP
