// Table files of mutated bytes opened, read and checked: every file is
// refused with a named code or opens, and every lookup on one that opened
// ends inside its block.  Input: a byte of options, then (where, xor) pairs
// applied to a good file.
#include <zulchash/file.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeaderSum = 184;

// A good file: 64 slots of 8-byte keys and 4-byte values, with tombstones,
// saved (snapshot with a checksum, or shared) by the library itself.
std::vector<uint8_t> good_file(bool shared)
{
	chash_table t{};
	if (chash_table_alloc(&t, 6, 8, 4, 0))
		abort();
	for (uint64_t k = 1; k <= 44; k++) {
		const uint32_t v = uint32_t(k * 7);
		if (__chash_table_copy_in(&t, k * 0x9E3779B97F4A7C15ull, &v) < 0)
			abort();
	}
	for (uint64_t k = 1; k <= 44; k += 5)
		__chash_table_copy_out(&t, k * 0x9E3779B97F4A7C15ull, nullptr, true);
	char path[] = "/tmp/zulchash_fuzz_file_XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0)
		abort();
	close(fd);
	if (chash_file_save(&t, path, nullptr, shared ? CHASH_FILE_SHARED : CHASH_FILE_CHECKSUM))
		abort();
	chash_table_free(&t);
	std::vector<uint8_t> bytes;
	FILE *in = fopen(path, "rb");
	int c;
	while (in && (c = fgetc(in)) != EOF)
		bytes.push_back(uint8_t(c));
	if (in)
		fclose(in);
	unlink(path);
	return bytes;
}

bool named(int32_t code)
{
	return (code <= CHASH_FILE_ETRUNCATED && code >= CHASH_FILE_EPLACE) ||
	       (code < 0 && code > -4096);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::vector<uint8_t> snapshot = good_file(false), shared = good_file(true);
	if (size < 1)
		return 0;
	const uint8_t options = data[0];
	std::vector<uint8_t> bytes = options & 8 ? shared : snapshot;
	size_t i = 1;
	if ((options & 4) && i + 2 <= size) { // cut the file short
		bytes.resize((data[i] | data[i + 1] << 8) % (bytes.size() + 1));
		i += 2;
	}
	uint64_t block;
	memcpy(&block, snapshot.data() + 56, sizeof block);
	for (; i + 3 <= size && !bytes.empty(); i += 3) {
		size_t at = size_t(data[i] | data[i + 1] << 8);
		// Half the changes land in the header, a quarter in its first page
		// (the writer's line, the counts), a quarter in the block.
		if (at & 0x8000)
			at %= 192;
		else if (at & 0x4000)
			at %= 4096;
		else
			at = size_t(block) + at % (snapshot.size() - size_t(block));
		bytes[at % bytes.size()] ^= data[i + 2];
	}
	if ((options & 2) && bytes.size() >= 192) { // a header that passes its checksum
		const uint64_t sum = XXH3_64bits(bytes.data(), kHeaderSum);
		memcpy(bytes.data() + kHeaderSum, &sum, sizeof sum);
	}

	const int fd = memfd_create("zulchash_fuzz_file", MFD_CLOEXEC);
	if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
		abort();
	const std::string path = "/proc/self/fd/" + std::to_string(fd);
	const uint32_t flags = options & 1 ? CHASH_FILE_VERIFY : 0;
	chash_file f;
	const int32_t r = chash_file_open(&f, path.c_str(), flags);
	if (r) {
		if (!named(r) || f.fd != -1) {
			fprintf(stderr, "zulchash fuzz: open returned %d, not a named code\n", r);
			abort();
		}
		close(fd);
		return 0;
	}
	for (uint64_t k = 0; k <= 46; k++) {
		uint32_t v;
		chash_file_read(&f, k * 0x9E3779B97F4A7C15ull, &v);
		chash_file_read(&f, k, &v);
	}
	if (flags & CHASH_FILE_VERIFY) {
		const char *why = nullptr;
		const int32_t c = chash_file_check(&f, &why);
		if (c && (!named(c) || !why || !*why)) {
			fprintf(stderr, "zulchash fuzz: check returned %d without a reason\n", c);
			abort();
		}
		chash_table_stats st;
		chash_table_get_stats(&f.table, &st);
		struct chash_iter it;
		uint64_t n = 0;
		chash_table_for_each(&f.table, it)
			n++;
		if (n != st.live)
			abort();
	}
	chash_file_close(&f);
	close(fd);
	return 0;
}
