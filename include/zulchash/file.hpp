// SPDX-License-Identifier: GPL-2.0 OR MIT
/**
 * @file
 * @brief A typed C++17 owner of a mapped table file (<zulchash/file.h>).
 *
 * Header-only over the C calls; builds with -fno-exceptions.  A
 * zulchash::mapped_table owns its mapping and the file's descriptor (and
 * a writer's lock): it unmaps and closes when destroyed, and is move-only.
 * Its record is never the caller's to free.
 */
#ifndef ZULCHASH_FILE_HPP
#define ZULCHASH_FILE_HPP

#include <zulchash/file.h>
#include <zulchash/table.hpp>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace zulchash {

/// Saves @p t to @p path atomically (chash_file_save()): 0 or a negative code.
template <typename Key, typename Value>
std::int32_t save(const table<Key, Value> &t, const char *path,
		  std::uint32_t flags = CHASH_FILE_CHECKSUM) noexcept
{
	return chash_file_save(t.native(), path, t.secret(), flags);
}

/**
 * @brief A table file, mapped: a snapshot or a shared file, read in place.
 *
 * @tparam Key   the file's key type, 4 or 8 bytes, as for zulchash::table
 * @tparam Value the file's value type (value_size bytes), or void
 */
template <typename Key, typename Value = void>
class mapped_table {
	static_assert(detail::is_key_type<Key>, "zulchash: keys are 4- or 8-byte integer or enum types");
	static_assert(std::is_void_v<Value> || std::is_trivially_copyable_v<Value>,
		      "zulchash: values are copied byte for byte: make them trivially copyable");

	static constexpr std::uint32_t value_bytes() noexcept
	{
		if constexpr (std::is_void_v<Value>)
			return 0;
		else
			return sizeof(Value);
	}

public:
	mapped_table() noexcept { f_.fd = -1; }
	mapped_table(mapped_table &&o) noexcept : f_(o.f_) { o.f_.fd = -1; }
	mapped_table &operator=(mapped_table &&o) noexcept
	{
		if (this != &o) {
			chash_file_close(&f_);
			f_ = o.f_;
			o.f_.fd = -1;
		}
		return *this;
	}
	mapped_table(const mapped_table &) = delete;
	mapped_table &operator=(const mapped_table &) = delete;
	~mapped_table() { chash_file_close(&f_); }

	/**
	 * @brief Opens a table file (chash_file_open()).
	 * @param path the file
	 * @param flags CHASH_FILE_VERIFY, CHASH_FILE_WRITE, CHASH_FILE_NOWAIT
	 * @param why if not null, set to 0 or the negative code of the failure;
	 *            -EINVAL also for a file whose key or value size is not
	 *            this type's.
	 */
	static std::optional<mapped_table> open(const char *path, std::uint32_t flags = 0,
						std::int32_t *why = nullptr) noexcept
	{
		mapped_table m;
		std::int32_t r = chash_file_open(&m.f_, path, flags);
		if (!r && (m.f_.table.key_size != sizeof(Key) || m.f_.table.value_size != value_bytes()))
			r = -EINVAL;
		if (why)
			*why = r;
		if (r)
			return std::nullopt;
		return std::optional<mapped_table>(std::move(m));
	}

	/// Whether the file is open.
	bool is_open() const noexcept { return f_.fd >= 0; }
	/// The slots (0 when not open).
	std::size_t capacity() const noexcept { return is_open() ? std::size_t(chash_slots(&f_.table)) : 0; }
	/// The live entries, counted off the valid bitmap.
	std::size_t size() const noexcept { return std::size_t(chash_table_size(&f_.table)); }

	/**
	 * @brief The value of a key (or, for a set, whether it is there).
	 * @param key the key, of any integer type (as for zulchash::table)
	 * @param why if not null: 0, or -EOWNERDEAD / -EAGAIN from
	 *            chash_file_read() (the answer is then nullopt / false)
	 */
	template <typename K>
	auto find(K key, std::int32_t *why = nullptr) const noexcept
	{
		const std::optional<std::uint64_t> k = encode(key);
		if constexpr (std::is_void_v<Value>) {
			const std::int32_t r = k ? chash_file_read(&f_, *k, nullptr) : CHASH_ABSENT;
			if (why)
				*why = r < 0 && r != CHASH_ABSENT ? r : 0;
			return r >= 0;
		} else {
			detail::value_buffer<Value> v;
			const std::int32_t r = k ? chash_file_read(&f_, *k, &v.value) : CHASH_ABSENT;
			if (why)
				*why = r < 0 && r != CHASH_ABSENT ? r : 0;
			return r >= 0 ? std::optional<Value>(v.value) : std::nullopt;
		}
	}

	/// Whether @p key is in the file.
	template <typename K>
	bool contains(K key) const noexcept
	{
		if constexpr (std::is_void_v<Value>)
			return find(key);
		else
			return find(key).has_value();
	}

	/// The writer's insert (a file opened with CHASH_FILE_WRITE).
	template <typename K, typename V = Value>
	insert_result insert_or_assign(K key, const std::enable_if_t<!std::is_void_v<V>, V> &value) noexcept
	{
		const std::optional<std::uint64_t> k = encode(key);
		if (!k)
			return insert_result::invalid_key;
		return result_of(chash_file_insert(&f_, *k, &value));
	}

	/// The writer's insert into a set.
	template <typename K, typename V = Value>
	std::enable_if_t<std::is_void_v<V>, insert_result> insert(K key) noexcept
	{
		const std::optional<std::uint64_t> k = encode(key);
		if (!k)
			return insert_result::invalid_key;
		return result_of(chash_file_insert(&f_, *k, nullptr));
	}

	/// The writer's removal: whether @p key was there.
	template <typename K>
	bool erase(K key) noexcept
	{
		const std::optional<std::uint64_t> k = encode(key);
		return k && chash_file_remove(&f_, *k, nullptr) >= 0;
	}

	/// Whether the writer took the file over from a dead writer at open.
	bool took_over() const noexcept { return f_.takeovers != 0; }
	/// The record, its storage in the mapping: for the read-only C calls.
	const chash_table *native() const noexcept { return &f_.table; }
	/// The open file, for the C calls of <zulchash/file.h>.
	const chash_file *file() const noexcept { return &f_; }

private:
	template <typename K>
	static std::optional<std::uint64_t> encode(K key) noexcept
	{
		// The file's own mix happens in the C calls; here only the width.
		const detail::key_codec<Key> plain;
		return plain.encode(key);
	}

	static insert_result result_of(std::int32_t r) noexcept
	{
		if (r == 0)
			return insert_result::inserted;
		if (r == 1)
			return insert_result::assigned;
		if (r == -CHASH_EINVAL)
			return insert_result::invalid_key;
		return insert_result::full;
	}

	chash_file f_{};
};

} // namespace zulchash

#endif // ZULCHASH_FILE_HPP
