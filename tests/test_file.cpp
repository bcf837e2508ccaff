// Table files: a table saved and mapped back, every kind of bad file
// rejected by name, the mapped record kept from chash_table_free(), and
// a writer and readers in different processes.
#include <gtest/gtest.h>

#include <linux/chash.h>
#include <zulchash/file.h>
#include <zulchash/file.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Field offsets of the header, as the README's table gives them.
constexpr size_t kVersion = 8, kByteOrder = 12, kBits = 16, kKeySize = 17, kFlags = 18,
		 kValueSize = 20, kEntries = 24, kBlockOffset = 56, kSecret = 80, kHeaderSum = 184;

std::string temp_path(const char *name)
{
	return std::string(testing::TempDir()) + "zulchash_" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

template <typename T>
void put(std::vector<uint8_t> &b, size_t at, T v)
{
	std::memcpy(b.data() + at, &v, sizeof v);
}

template <typename T>
T get(const std::vector<uint8_t> &b, size_t at)
{
	T v;
	std::memcpy(&v, b.data() + at, sizeof v);
	return v;
}

void reseal(std::vector<uint8_t> &b)
{
	put<uint64_t>(b, kHeaderSum, XXH3_64bits(b.data(), kHeaderSum));
}

// A table of 2^bits slots of 8-byte keys and values, keys 1..n (value key * 3).
struct filled {
	chash_table t{};
	filled(uint8_t bits, uint64_t n)
	{
		EXPECT_EQ(chash_table_alloc(&t, bits, 8, 8, 0), 0);
		for (uint64_t k = 1; k <= n; k++) {
			const uint64_t v = k * 3;
			EXPECT_EQ(__chash_table_copy_in(&t, k, &v), 0);
		}
	}
	~filled() { chash_table_free(&t); }
};

TEST(File, SavedTableMapsBackWithEveryEntry)
{
	filled src(12, 3000);
	// Tombstones travel too: the block is the block.
	for (uint64_t k = 1; k <= 3000; k += 7)
		EXPECT_GE(__chash_table_copy_out(&src.t, k, nullptr, true), 0);
	const std::string path = temp_path("roundtrip");
	ASSERT_EQ(chash_file_save(&src.t, path.c_str(), nullptr, CHASH_FILE_CHECKSUM), 0);

	chash_file f;
	ASSERT_EQ(chash_file_open(&f, path.c_str(), CHASH_FILE_VERIFY), 0);
	EXPECT_EQ(f.entries, chash_table_size(&src.t));
	EXPECT_EQ(std::memcmp(f.table.storage, src.t.storage,
			      chash_table_layout(12, 8, 8).words * 8), 0);
	EXPECT_EQ(uintptr_t(f.table.storage) % 4096, 0u);
	for (uint64_t k = 1; k <= 3001; k++) {
		uint64_t v = 0;
		const int32_t r = chash_file_read(&f, k, &v);
		EXPECT_EQ(r, chash_table_lookup(&src.t, k, nullptr)) << k;
		if (r >= 0) {
			EXPECT_EQ(v, k * 3);
		}
	}
	const char *why = nullptr;
	EXPECT_EQ(chash_file_check(&f, &why), 0) << why;
	chash_file_close(&f);
	chash_file_close(&f); // a second close does nothing
	EXPECT_EQ(f.fd, -1);

	// Saving again replaces the file whole, and leaves no temporary beside it.
	ASSERT_EQ(chash_file_save(&src.t, path.c_str(), nullptr, 0), 0);
	const std::string dir = testing::TempDir();
	const std::string prefix = "zulchash_" + std::to_string(getpid()) + "_roundtrip.tmp";
	FILE *ls = popen(("ls " + dir).c_str(), "r");
	char line[512];
	while (ls && fgets(line, sizeof line, ls))
		EXPECT_NE(std::string(line).rfind(prefix, 0), 0u) << line;
	if (ls)
		pclose(ls);
	unlink(path.c_str());
}

TEST(File, SaveAndCreateRefuseBadArguments)
{
	chash_table none{};
	const std::string path = temp_path("bad_args");
	EXPECT_EQ(chash_file_save(&none, path.c_str(), nullptr, 0), -EINVAL);
	EXPECT_EQ(chash_file_create(path.c_str(), 32, 8, 0, nullptr), -EINVAL);
	EXPECT_EQ(chash_file_create(path.c_str(), 4, 5, 0, nullptr), -EINVAL);
	EXPECT_EQ(chash_file_create("/nonexistent-dir/x", 4, 8, 0, nullptr), -ENOENT);
	chash_file f;
	EXPECT_EQ(chash_file_open(&f, "/nonexistent-dir/x", 0), -ENOENT);
	EXPECT_EQ(f.fd, -1);
	EXPECT_STREQ(chash_file_strerror(-ENOENT), strerror(ENOENT));
}

// Every code of <zulchash/file.h> has a name of its own; the codes around
// them are errno's names or unknown.
TEST(File, EveryCodeHasItsName)
{
	std::set<std::string> names;
	for (int32_t code = CHASH_FILE_ETRUNCATED; code >= CHASH_FILE_EPLACE; code--) {
		const std::string name = chash_file_strerror(code);
		EXPECT_TRUE(names.insert(name).second) << code << ": " << name;
		EXPECT_NE(name, "unknown error") << code;
		EXPECT_NE(name.find("table file"), std::string::npos) << code << ": " << name;
	}
	EXPECT_STREQ(chash_file_strerror(CHASH_FILE_EBYTEORDER), "table file of the other byte order");
	EXPECT_STREQ(chash_file_strerror(CHASH_FILE_EPLACE),
		     "table file with an entry its lookup does not find");
	EXPECT_STREQ(chash_file_strerror(0), "success");
	EXPECT_STREQ(chash_file_strerror(-EAGAIN), strerror(EAGAIN));
	for (int32_t code : {CHASH_FILE_ETRUNCATED + 1, CHASH_FILE_EPLACE - 1, -4096, 1, INT32_MIN})
		EXPECT_STREQ(chash_file_strerror(code), "unknown error") << code;
}

// One row per kind of bad file: how a good file is spoiled, the flags it
// is opened with, and the code it must be refused with.
struct bad_file {
	const char *kind;
	std::function<void(std::vector<uint8_t> &)> spoil;
	uint32_t flags;
	int32_t code;
};

class BadFiles : public testing::TestWithParam<bad_file> {};

TEST_P(BadFiles, AreRefusedByName)
{
	const bad_file &row = GetParam();
	filled src(10, 600);
	const std::string path = temp_path("bad");
	chash_key_secret secret;
	chash_key_secret_init(&secret, 42);
	ASSERT_EQ(chash_file_save(&src.t, path.c_str(), &secret, CHASH_FILE_CHECKSUM), 0);
	std::vector<uint8_t> bytes = read_bytes(path);
	row.spoil(bytes);
	write_bytes(path, bytes);

	chash_file f;
	EXPECT_EQ(chash_file_open(&f, path.c_str(), row.flags), row.code)
		<< chash_file_strerror(chash_file_open(&f, path.c_str(), row.flags));
	EXPECT_EQ(f.fd, -1);
	EXPECT_STRNE(chash_file_strerror(row.code), "unknown error");
	// What failed only when verified opens without the flag, and stays bounded.
	if (!(row.flags & CHASH_FILE_VERIFY) || row.code == CHASH_FILE_ESNAPSHOT)
		return;
	ASSERT_EQ(chash_file_open(&f, path.c_str(), 0), 0);
	for (uint64_t k = 0; k < 700; k++)
		chash_file_read(&f, k, nullptr);
	chash_file_close(&f);
	unlink(path.c_str());
}

void flip_bit(std::vector<uint8_t> &b, size_t at, int bit)
{
	b[at] ^= uint8_t(1u << bit);
}

// Where the block starts, as the header says.
size_t block_of(const std::vector<uint8_t> &b)
{
	return size_t(get<uint64_t>(b, kBlockOffset));
}

// In the block of the rows' table (bits 10, 8-byte keys and values): the
// occupied map at 0, the valid map at 128 bytes, keys at 256, values at 8448.
constexpr size_t kValidMap = 128, kKeys = 256, kValues = 256 + 8192;

// A slot that is empty: the first clear bit of the occupied map.
size_t empty_slot(const std::vector<uint8_t> &b)
{
	for (size_t s = 0;; s++)
		if (!(b[block_of(b) + s / 8] >> (s % 8) & 1))
			return s;
}

INSTANTIATE_TEST_SUITE_P(
	File, BadFiles,
	testing::Values(
		bad_file{"shorter_than_a_header", [](auto &b) { b.resize(100); }, 0,
			 CHASH_FILE_ETRUNCATED},
		bad_file{"empty", [](auto &b) { b.clear(); }, 0, CHASH_FILE_ETRUNCATED},
		bad_file{"block_cut_short", [](auto &b) { b.resize(b.size() - 8); }, 0,
			 CHASH_FILE_ESIZE},
		bad_file{"grown_by_a_page", [](auto &b) { b.resize(b.size() + 4096); }, 0,
			 CHASH_FILE_ESIZE},
		bad_file{"wrong_magic", [](auto &b) { b[0] = 'Z'; }, 0, CHASH_FILE_EMAGIC},
		bad_file{"other_byte_order", [](auto &b) { put<uint32_t>(b, kByteOrder, 0x04030201u); },
			 0, CHASH_FILE_EBYTEORDER},
		bad_file{"no_byte_order_mark", [](auto &b) { put<uint32_t>(b, kByteOrder, 7); }, 0,
			 CHASH_FILE_EMAGIC},
		bad_file{"newer_version",
			 [](auto &b) { put<uint32_t>(b, kVersion, 2); reseal(b); }, 0,
			 CHASH_FILE_EVERSION},
		bad_file{"header_byte_changed", [](auto &b) { flip_bit(b, kEntries, 0); }, 0,
			 CHASH_FILE_EHEADERSUM},
		bad_file{"header_checksum_changed", [](auto &b) { flip_bit(b, kHeaderSum, 5); }, 0,
			 CHASH_FILE_EHEADERSUM},
		bad_file{"unknown_flag",
			 [](auto &b) { put<uint16_t>(b, kFlags, uint16_t(get<uint16_t>(b, kFlags) | 0x40)); reseal(b); },
			 0, CHASH_FILE_EFLAGS},
		bad_file{"bits_32", [](auto &b) { b[kBits] = 32; reseal(b); }, 0, CHASH_FILE_EBITS},
		bad_file{"bits_255", [](auto &b) { b[kBits] = 255; reseal(b); }, 0, CHASH_FILE_EBITS},
		bad_file{"key_size_5", [](auto &b) { b[kKeySize] = 5; reseal(b); }, 0,
			 CHASH_FILE_EKEYSIZE},
		bad_file{"key_size_0", [](auto &b) { b[kKeySize] = 0; reseal(b); }, 0,
			 CHASH_FILE_EKEYSIZE},
		bad_file{"value_size_not_the_blocks",
			 [](auto &b) { put<uint32_t>(b, kValueSize, 9); reseal(b); }, 0,
			 CHASH_FILE_EGEOMETRY},
		bad_file{"bits_not_the_blocks", [](auto &b) { b[kBits] = 11; reseal(b); }, 0,
			 CHASH_FILE_EGEOMETRY},
		bad_file{"block_offset_moved",
			 [](auto &b) { put<uint64_t>(b, kBlockOffset, 8192); reseal(b); }, 0,
			 CHASH_FILE_EGEOMETRY},
		bad_file{"secret_not_invertible",
			 [](auto &b) { flip_bit(b, kSecret + 16, 0); reseal(b); }, 0,
			 CHASH_FILE_ESECRET},
		bad_file{"counts_of_another_geometry", [](auto &b) { put<uint32_t>(b, 256, 7); }, 0,
			 CHASH_FILE_EGEOMETRY},
		bad_file{"more_entries_than_slots",
			 [](auto &b) { put<uint64_t>(b, kEntries, 1025); reseal(b); }, 0,
			 CHASH_FILE_ECOUNT},
		bad_file{"entry_count_not_the_blocks",
			 [](auto &b) { put<uint64_t>(b, kEntries, 601); reseal(b); }, CHASH_FILE_VERIFY,
			 CHASH_FILE_ECOUNT},
		bad_file{"slot_live_not_occupied",
			 [](auto &b) { const size_t s = empty_slot(b); flip_bit(b, block_of(b) + kValidMap + s / 8, int(s % 8)); },
			 CHASH_FILE_VERIFY, CHASH_FILE_EBITMAP},
		bad_file{"key_byte_changed", [](auto &b) { flip_bit(b, block_of(b) + kKeys + 3, 2); },
			 CHASH_FILE_VERIFY, CHASH_FILE_EBLOCKSUM},
		bad_file{"value_byte_changed", [](auto &b) { flip_bit(b, block_of(b) + kValues + 800, 7); },
			 CHASH_FILE_VERIFY, CHASH_FILE_EBLOCKSUM},
		bad_file{"snapshot_opened_for_writing", [](auto &) {}, CHASH_FILE_WRITE,
			 CHASH_FILE_ESNAPSHOT}),
	[](const testing::TestParamInfo<bad_file> &info) { return std::string(info.param.kind); });

TEST(File, BitBeyondTheLastSlotIsRefusedWithoutVerifying)
{
	chash_table t{};
	ASSERT_EQ(chash_table_alloc(&t, 3, 4, 0, 0), 0); // 8 slots in a 64-bit word
	ASSERT_EQ(__chash_table_copy_in(&t, 5, nullptr), 0);
	const std::string path = temp_path("beyond");
	ASSERT_EQ(chash_file_save(&t, path.c_str(), nullptr, 0), 0);
	chash_table_free(&t);
	std::vector<uint8_t> b = read_bytes(path);
	b[block_of(b) + 8 + 1] |= 0x80; // valid map, slot 15
	b[block_of(b) + 1] |= 0x80;     // occupied map, slot 15
	write_bytes(path, b);
	chash_file f;
	EXPECT_EQ(chash_file_open(&f, path.c_str(), 0), CHASH_FILE_EBITMAP);
	unlink(path.c_str());
}

TEST(File, CheckFindsAnEntryItsLookupCannotReach)
{
	filled src(8, 100);
	const std::string path = temp_path("unreachable");
	ASSERT_EQ(chash_file_save(&src.t, path.c_str(), nullptr, 0), 0);
	std::vector<uint8_t> b = read_bytes(path);
	// A live key's bytes changed: its home slot is elsewhere now.
	const chash_layout l = chash_table_layout(8, 8, 8);
	const int32_t slot = chash_table_lookup(&src.t, 50, nullptr);
	ASSERT_GE(slot, 0);
	put<uint64_t>(b, block_of(b) + 8 * (2 * l.map_words) + 8 * size_t(slot), 0x123456789ull);
	write_bytes(path, b);
	chash_file f;
	ASSERT_EQ(chash_file_open(&f, path.c_str(), CHASH_FILE_VERIFY), 0);
	const char *why = nullptr;
	EXPECT_EQ(chash_file_check(&f, &why), CHASH_FILE_EPLACE);
	EXPECT_NE(std::string(why).find("slot " + std::to_string(slot)), std::string::npos) << why;
	chash_file_close(&f);
	unlink(path.c_str());
}

TEST(FileDeathTest, MappedRecordHandedToTableFreeStopsNamingTheCheck)
{
	filled src(6, 10);
	const std::string path = temp_path("free");
	ASSERT_EQ(chash_file_save(&src.t, path.c_str(), nullptr, 0), 0);
	EXPECT_DEATH(
		{
			chash_file f;
			if (chash_file_open(&f, path.c_str(), 0) == 0)
				chash_table_free(&f.table);
		},
		"services_user.cpp:[0-9]+: check failed: storage is a mapped table file's");
	unlink(path.c_str());
}

TEST(File, CppOwnerReadsAKeyedTableItSaved)
{
	auto t = zulchash::table<uint64_t, uint32_t>::create_keyed(10);
	ASSERT_TRUE(t);
	for (uint64_t k = 0; k < 500; k++)
		ASSERT_EQ(t->insert_or_assign(k * 1000003, uint32_t(k)), zulchash::insert_result::inserted);
	const std::string path = temp_path("cpp");
	ASSERT_EQ(zulchash::save(*t, path.c_str()), 0);

	int32_t why = 1;
	auto m = zulchash::mapped_table<uint64_t, uint32_t>::open(path.c_str(), CHASH_FILE_VERIFY, &why);
	ASSERT_TRUE(m) << chash_file_strerror(why);
	EXPECT_EQ(why, 0);
	EXPECT_EQ(m->size(), 500u);
	EXPECT_TRUE(m->file()->flags & CHASH_FILE_KEYED);
	for (uint64_t k = 0; k < 500; k++)
		EXPECT_EQ(m->find(k * 1000003), std::optional<uint32_t>(uint32_t(k)));
	EXPECT_FALSE(m->contains(uint64_t(7)));
	// The wrong value type is refused, not misread.
	EXPECT_FALSE((zulchash::mapped_table<uint64_t, uint64_t>::open(path.c_str(), 0, &why)));
	EXPECT_EQ(why, -EINVAL);
	auto moved = std::move(*m);
	EXPECT_FALSE(m->is_open());
	EXPECT_TRUE(moved.contains(uint64_t(1000003)));
	unlink(path.c_str());
}

TEST(File, OneWriterProcessAtATimeAndReadersInOthers)
{
	const std::string path = temp_path("shared");
	ASSERT_EQ(chash_file_create(path.c_str(), 12, 8, 8, nullptr), 0);
	auto w = zulchash::mapped_table<uint64_t, uint64_t>::open(path.c_str(), CHASH_FILE_WRITE);
	ASSERT_TRUE(w);
	EXPECT_FALSE(w->took_over());
	for (uint64_t k = 1; k <= 1000; k++)
		ASSERT_EQ(w->insert_or_assign(k, k + 1), zulchash::insert_result::inserted);

	// A second writer, in another process, is refused while this one lives.
	// The child answers through a pipe: its exit status may be a checker's
	// (valgrind's leak check runs in the child too).
	int answer[2];
	ASSERT_EQ(pipe(answer), 0);
	const pid_t child = fork();
	if (child == 0) {
		chash_file f;
		const int32_t r = chash_file_open(&f, path.c_str(), CHASH_FILE_WRITE | CHASH_FILE_NOWAIT);
		chash_file reader;
		int ok = r == CHASH_FILE_EBUSY && chash_file_open(&reader, path.c_str(), 0) == 0;
		for (uint64_t k = 1; ok && k <= 1000; k++) {
			uint64_t v = 0;
			ok = chash_file_read(&reader, k, &v) >= 0 && v == k + 1;
		}
		const char byte = ok ? 'y' : 'n';
		_exit(write(answer[1], &byte, 1) == 1 ? 0 : 1);
	}
	close(answer[1]);
	char byte = 0;
	EXPECT_EQ(read(answer[0], &byte, 1), 1);
	close(answer[0]);
	EXPECT_EQ(byte, 'y');
	ASSERT_EQ(waitpid(child, nullptr, 0), child);
	EXPECT_TRUE(w->erase(uint64_t(5)));
	w.reset();

	// Closed cleanly: the next writer has nothing to take over.
	chash_file f;
	ASSERT_EQ(chash_file_open(&f, path.c_str(), CHASH_FILE_WRITE | CHASH_FILE_NOWAIT), 0);
	EXPECT_EQ(f.takeovers, 0u);
	EXPECT_EQ(chash_table_size(&f.table), 999u);
	const char *why = nullptr;
	EXPECT_EQ(chash_file_check(&f, &why), 0) << why;
	chash_file reader;
	ASSERT_EQ(chash_file_open(&reader, path.c_str(), 0), 0);
	EXPECT_EQ(chash_file_insert(&reader, 1, nullptr), -EPERM);
	chash_file_close(&reader);
	chash_file_close(&f);
	unlink(path.c_str());
}

// A reader whose key's stripe count stays odd, as a writer that stopped
// inside a call leaves it: -EAGAIN once it has waited its bounded time
// while a writer holds the file's lock (this process's own, on another
// open file), -EOWNERDEAD once none does; and its entry again after the
// next writer took the file over.
TEST(File, ReaderBesideAWriterStuckInsideACall)
{
	const std::string path = temp_path("stuck");
	ASSERT_EQ(chash_file_create(path.c_str(), 10, 8, 8, nullptr), 0);
	chash_file w, r;
	ASSERT_EQ(chash_file_open(&w, path.c_str(), CHASH_FILE_WRITE), 0);
	const uint64_t v = 21;
	ASSERT_EQ(chash_file_insert(&w, 7, &v), 0);
	ASSERT_EQ(chash_file_open(&r, path.c_str(), 0), 0);
	const uint32_t stripes = chash_stripes_count(w.table.bits);
	ASSERT_EQ(stripes, 2u);
	for (uint32_t i = 0; i < stripes; i++)
		__atomic_fetch_add(&chash_stripe_mut(w.stripes, i)->sequence, 1, __ATOMIC_RELEASE);
	uint64_t got = 0;
	EXPECT_EQ(chash_file_read(&r, 7, &got), -EAGAIN);
	chash_file_close(&w); // the lock goes, the counts stay odd
	EXPECT_EQ(chash_file_read(&r, 7, &got), -EOWNERDEAD);
	EXPECT_EQ(chash_file_read(&r, 8, &got), -EOWNERDEAD);
	ASSERT_EQ(chash_file_open(&w, path.c_str(), CHASH_FILE_WRITE), 0);
	EXPECT_EQ(w.takeovers, 1u);
	EXPECT_EQ(chash_file_read(&r, 7, &got), int32_t(chash_table_hash(&r.table, 7)));
	EXPECT_EQ(got, 21u);
	EXPECT_EQ(chash_file_read(&r, 8, &got), -EINVAL);
	chash_file_close(&r);
	chash_file_close(&w);
	unlink(path.c_str());
}

} // namespace
