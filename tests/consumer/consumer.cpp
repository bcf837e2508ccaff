// A C++ program built against the installed package with find_package.
#include <zulchash/concurrent.hpp>
#include <zulchash/table.hpp>

#include <cstdio>

// Stores one entry in a plain table and one in a concurrent table and reads both back; the exit
// status tells which table failed.
int main()
{
	auto ages = zulchash::table<std::uint32_t, std::uint8_t>::create(8);
	if (!ages)
		return 1;
	if (ages->insert_or_assign(42, 7) != zulchash::insert_result::inserted)
		return 2;
	auto age = ages->find(42);
	// Key 43 was never inserted, so finding it would be a false match.
	if (!age || *age != 7 || ages->contains(43))
		return 2;
	auto latest = zulchash::concurrent_table<std::uint64_t, std::uint32_t>::create(6);
	if (!latest || latest->insert_or_assign(5, 50u) != zulchash::insert_result::inserted ||
	    latest->find(5) != std::optional<std::uint32_t>(50) || latest->snapshot().size() != 1)
		return 3;
	std::puts("C++ consumer: ok");
	return 0;
}
