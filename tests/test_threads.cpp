// Readers on threads, built with ThreadSanitizer: lookups (on a const table
// and on the table itself), iteration, sizes, statistics and the C
// read-only lookup share a table under a shared lock
// while a writer takes the lock exclusively, then run with no lock at all
// on a table no one writes.  Any write by a read-only call would be a data
// race that ThreadSanitizer reports (and halt_on_error turns into a
// failure).
//   zulchash_threads                     exit status 0 when every answer was right
//   zulchash_threads --tidying-readers   the readers call find_and_tidy(), a
//                                        writer, under the shared lock: the
//                                        race must be reported
#include <zulchash/table.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using Table = zulchash::table<std::uint64_t, std::uint64_t>;

// Keys run from 0 to 2 * kKeys - 1, fewer than the 4096 slots: never full.
constexpr std::uint64_t kKeys = 2000;

std::uint64_t value_for(std::uint64_t key) { return key * 3 + 1; }

std::atomic<int> wrong{0};

void expect(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(stderr, "threads: wrong answer: %s\n", what);
		wrong++;
	}
}

// Every entry a reader meets has its key's value.  Through a const table
// or the table itself: the lookups read only either way.  A broken reader
// calls the lookup that tidies instead, a writer: ThreadSanitizer must
// catch it.
template <typename T>
void read_once(T &t, std::uint64_t seed, bool tidying = false)
{
	for (std::uint64_t i = 0; i < 200; i++) {
		const std::uint64_t key = (seed * 7919 + i * 104729) % (2 * kKeys);
		std::optional<std::uint64_t> v;
		if constexpr (!std::is_const_v<T>) {
			// The broken readers only look up: an iterator kept beside
			// a tidying reader would abort on its own (the table changed
			// under it) before ThreadSanitizer could report the race
			// this run exists for.
			if (tidying) {
				v = t.find_and_tidy(key);
				expect(!v || *v == value_for(key), "find_and_tidy");
				continue;
			}
			v = t.find(key);
			expect(t.contains(key) == v.has_value(), "contains");
			expect(t.count(key) == (v ? 1u : 0u), "count");
			const auto e = t.find_entry(key);
			expect(v ? e != t.end() && e->second == *v : e == t.end(), "find_entry");
		} else {
			v = t.find(key);
		}
		expect(!v || *v == value_for(key), "find");
		std::uint64_t out = 0;
		const int32_t slot = chash_table_lookup(t.native(), key, &out);
		expect(slot < 0 || out == value_for(key), "chash_table_lookup");
	}
	// Nor do they walk the table, for the same reason.
	if (tidying)
		return;
	std::size_t n = 0;
	for (auto &[key, value] : t) {
		expect(value == value_for(key), "iteration");
		n++;
	}
	const zulchash::table_stats s = t.stats();
	expect(s.size == n, "stats().size against the entries iterated");
	expect(t.size() == n, "size() against the entries iterated");
	expect(s.size + s.tombstones <= s.capacity, "stats() counts");
}

} // namespace

int main(int argc, char **argv)
{
	// --tidying-readers: the broken variant, which must be reported.
	const bool tidying = argc > 1 && std::strcmp(argv[1], "--tidying-readers") == 0;
	std::optional<Table> made = Table::create(12);
	if (!made)
		return 1;
	Table &t = *made;
	for (std::uint64_t k = 0; k < kKeys; k++)
		(void)t.insert_or_assign(k, value_for(k));

	// Readers under a shared lock, one writer under an exclusive one.
	std::shared_mutex lock;
	std::atomic<bool> writing{true};
	std::vector<std::thread> readers;
	for (std::uint64_t r = 0; r < 4; r++) {
		readers.emplace_back([&, r] {
			// A bounded number of rounds, yielding between them: the
			// lock may prefer readers, and the writer must get its turns.
			for (std::uint64_t round = 0; writing && round < 400; round++) {
				{
					std::shared_lock<std::shared_mutex> shared(lock);
					// Half the readers on the table itself, as a
					// user of a standard container would.
					if (r % 2 || tidying)
						read_once(t, r * 1000 + round, tidying);
					else
						read_once(std::as_const(t), r * 1000 + round);
				}
				std::this_thread::yield();
			}
		});
	}
	std::thread writer([&] {
		for (std::uint64_t i = 0; i < 2000; i++) {
			std::unique_lock<std::shared_mutex> exclusive(lock);
			const std::uint64_t key = (i * 2654435761u) % (2 * kKeys);
			if (i % 2)
				t.erase(key);
			else
				(void)t.insert_or_assign(key, value_for(key));
			(void)t.contains_and_tidy(key + 1); // a lookup that tidies: a writer too
		}
		writing = false;
	});
	writer.join();
	for (std::thread &r : readers)
		r.join();

	// No writer left: readers need no lock at all.
	std::vector<std::thread> free_readers;
	for (std::uint64_t r = 0; r < 4; r++)
		free_readers.emplace_back([&, r] {
			for (std::uint64_t round = 0; round < 5; round++)
				read_once(std::as_const(t), r * 77 + round);
		});
	for (std::thread &r : free_readers)
		r.join();

	if (wrong) {
		std::fprintf(stderr, "threads: %d wrong answers\n", int(wrong));
		return 1;
	}
	std::puts("threads: readers under a shared lock and without one: no race, every answer right");
	return 0;
}
