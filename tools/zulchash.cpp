// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// zulchash(1): looks at, checks, dumps and builds table files.
//
// Exit status: 0 success, 1 a file that is bad or fails its check (or a
// system error), 2 a usage error.  Messages go to standard error as
// "zulchash: FILE: what", data to standard output.

#include <linux/chash.h>
#include <zulchash/file.h>

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const char kUsage[] =
	"Usage: zulchash COMMAND [OPTION]... FILE...\n"
	"Look at, check, dump and build zulchash table files.\n"
	"\n"
	"Commands:\n"
	"  info FILE...            geometry, entries, load, tombstones and run lengths\n"
	"  check FILE...           check every invariant of the block; status 1 if any fails\n"
	"  dump FILE               the entries as text, one \"KEY VALUE\" a line, in slot order\n"
	"  build [OPTION]... INPUT OUTPUT\n"
	"                          a table file from pairs (INPUT - is standard input)\n"
	"\n"
	"Options:\n"
	"  -h, --help              this help (also after a command)\n"
	"      --version           the version\n"
	"      --                  the end of the options of info, check and dump\n"
	"\n"
	"Options of build:\n"
	"  -k, --key-size=N        bytes per key, 4 or 8 (default 8)\n"
	"  -v, --value-size=N      bytes per value, 0 for a set (default 8)\n"
	"  -l, --load=PERCENT      the highest load the table is sized for (default 75)\n"
	"  -b, --binary            INPUT is records of key and value bytes, this machine's\n"
	"                          byte order, instead of text lines \"KEY [VALUE]\"\n"
	"      --checksum          put a checksum of the block in the header\n"
	"      --shared            make a shared file, which a writer may open\n"
	"\n"
	"Text keys and values are unsigned integers, decimal or 0x hex (a leading zero\n"
	"is decimal, not octal), each value stored in value-size bytes in this\n"
	"machine's byte order, which table files are in; a value wider than 8 bytes\n"
	"is written as dump prints it, two hex digits a byte in memory order.  A key\n"
	"given twice keeps its last value.\n"
	"\n"
	"Exit status: 0 success, 1 a bad file, a failed check or a system error, 2 a\n"
	"usage error.\n";

int usage_error(const char *fmt, const char *arg)
{
	fputs("zulchash: ", stderr);
	fprintf(stderr, fmt, arg);
	fputs("\nTry 'zulchash --help' for more information.\n", stderr);
	return 2;
}

int file_error(const char *path, int32_t code)
{
	fprintf(stderr, "zulchash: %s: %s\n", path, chash_file_strerror(code));
	return 1;
}

// Whether this machine stores integers least significant byte first, read
// as the format's byte-order mark reads: 0x01020304 as it lies in memory.
// chash_file_open() refuses a file of the other byte order and
// chash_file_save() writes this one, so the keys and values of every file
// the tool reads or writes are in it.
bool little_endian()
{
	const uint32_t mark = 0x01020304;
	uint8_t first;
	memcpy(&first, &mark, 1);
	return first == 0x04;
}

// A value of up to 8 bytes as the unsigned integer it holds: its bytes in
// the machine's byte order.
uint64_t value_number(const uint8_t *v, uint32_t size)
{
	uint64_t n = 0;
	for (uint32_t i = 0; i < size; i++)
		n = n << 8 | v[little_endian() ? size - 1 - i : i];
	return n;
}

// The bytes of such a value holding @n, which fits them.
void value_bytes(uint64_t n, uint8_t *v, uint32_t size)
{
	for (uint32_t i = 0; i < size; i++, n >>= 8)
		v[little_endian() ? i : size - 1 - i] = uint8_t(n);
}

// A key of @size bytes (4 or 8) in the machine's byte order.
uint64_t key_number(const uint8_t *k, uint64_t size)
{
	if (size == 4) {
		uint32_t k4;
		memcpy(&k4, k, 4);
		return k4;
	}
	uint64_t k8;
	memcpy(&k8, k, 8);
	return k8;
}

// The caller's key of a stored key.
uint64_t caller_key(const chash_file &f, uint64_t stored)
{
	return f.flags & CHASH_FILE_KEYED ? chash_key_unmix(stored, &f.secret, f.table.key_size)
					  : stored;
}

int info(const char *path)
{
	chash_file f;
	const int32_t r = chash_file_open(&f, path, CHASH_FILE_VERIFY);
	if (r)
		return file_error(path, r);
	chash_table_stats st;
	chash_table_get_stats(&f.table, &st);
	printf("%s:\n", path);
	printf("  kind:              %s%s\n", f.flags & CHASH_FILE_IS_SHARED ? "shared" : "snapshot",
	       f.flags & CHASH_FILE_KEYED ? ", keyed" : "");
	printf("  slots:             %" PRIu64 " (bits %u)\n", st.slots, unsigned(f.table.bits));
	printf("  key size:          %u\n", unsigned(f.table.key_size));
	printf("  value size:        %u\n", unsigned(f.table.value_size));
	printf("  block checksum:    %s\n", f.flags & CHASH_FILE_HAS_SUM ? "yes, matches" : "none");
	printf("  entries:           %" PRIu64 "\n", st.live);
	printf("  load:              %.1f%%\n", 100.0 * double(st.live) / double(st.slots));
	printf("  tombstones:        %" PRIu64 "\n", st.tombstones);
	printf("  longest run:       %" PRIu64 "\n", st.longest_run);
	printf("  mean displacement: %.2f\n",
	       st.live ? double(st.displacement_sum) / double(st.live) : 0.0);
	printf("  max displacement:  %" PRIu64 "\n", st.displacement_max);
	printf("  miss walk:         %.2f\n", double(st.miss_walk_sum) / double(st.slots));
	chash_file_close(&f);
	return 0;
}

int check(const char *path)
{
	chash_file f;
	int32_t r = chash_file_open(&f, path, 0);
	if (r)
		return file_error(path, r);
	const char *why = nullptr;
	r = chash_file_check(&f, &why);
	if (r)
		fprintf(stderr, "zulchash: %s: %s: %s\n", path, chash_file_strerror(r), why);
	else
		printf("%s: ok, %" PRIu64 " entries\n", path, chash_table_size(&f.table));
	chash_file_close(&f);
	return r ? 1 : 0;
}

int dump(const char *path)
{
	chash_file f;
	const int32_t r = chash_file_open(&f, path, CHASH_FILE_VERIFY);
	if (r)
		return file_error(path, r);
	const uint32_t vs = f.table.value_size;
	struct chash_iter it;
	chash_table_for_each(&f.table, it) {
		printf("%" PRIu64, caller_key(f, chash_iter_key(&it)));
		const uint8_t *v = static_cast<const uint8_t *>(chash_iter_value(&it));
		if (vs && vs <= 8) {
			printf(" %" PRIu64, value_number(v, vs));
		} else if (vs) {
			putchar(' ');
			for (uint32_t i = 0; i < vs; i++)
				printf("%02x", v[i]);
		}
		putchar('\n');
	}
	chash_file_close(&f);
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "zulchash: standard output: %s\n", strerror(errno));
		return 1;
	}
	return 0;
}

// Decimal, or hex after 0x: never octal, so that zero-padded numbers keep
// their decimal value.
bool parse_u64(const char *s, uint64_t *out)
{
	const bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
	const char *digits = hex ? s + 2 : s;
	if (!(hex ? isxdigit((unsigned char)*digits) : isdigit((unsigned char)*digits)))
		return false; // also refuses the signs and spaces strtoull() would take
	char *end;
	errno = 0;
	*out = strtoull(digits, &end, hex ? 16 : 10);
	return errno == 0 && *end == '\0';
}

// A value wider than 8 bytes as dump prints it: two hex digits a byte, the
// bytes in the order they lie in the slot.
bool parse_hex_bytes(const char *s, uint8_t *out, uint64_t bytes)
{
	if (strlen(s) != 2 * bytes)
		return false;
	for (uint64_t i = 0; i < bytes; i++) {
		const char digits[3] = {s[2 * i], s[2 * i + 1], '\0'};
		if (!isxdigit((unsigned char)digits[0]) || !isxdigit((unsigned char)digits[1]))
			return false;
		out[i] = uint8_t(strtoul(digits, nullptr, 16));
	}
	return true;
}

struct pair {
	uint64_t key;
	uint64_t value_at; // offset into the values buffer
};

int build(int argc, char **argv)
{
	static const option longs[] = {
		{"key-size", required_argument, nullptr, 'k'},
		{"value-size", required_argument, nullptr, 'v'},
		{"load", required_argument, nullptr, 'l'},
		{"binary", no_argument, nullptr, 'b'},
		{"checksum", no_argument, nullptr, 'c'},
		{"shared", no_argument, nullptr, 's'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	uint64_t key_size = 8, value_size = 8, load = 75;
	bool binary = false;
	uint32_t flags = 0;
	optind = 1;
	opterr = 0; // getopt would name the command, not the program
	for (int c; (c = getopt_long(argc, argv, ":k:v:l:bh", longs, nullptr)) != -1;) {
		switch (c) {
		case 'k':
			if (!parse_u64(optarg, &key_size) || (key_size != 4 && key_size != 8))
				return usage_error("key size '%s': 4 or 8", optarg);
			break;
		case 'v':
			if (!parse_u64(optarg, &value_size) || value_size > 0xFFFFFFFFu)
				return usage_error("value size '%s': bytes, 0 to 4294967295", optarg);
			break;
		case 'l':
			if (!parse_u64(optarg, &load) || load < 1 || load > 100)
				return usage_error("load '%s': a percentage, 1 to 100", optarg);
			break;
		case 'b': binary = true; break;
		case 'c': flags |= CHASH_FILE_CHECKSUM; break;
		case 's': flags |= CHASH_FILE_SHARED; break;
		case 'h': fputs(kUsage, stdout); return 0;
		case ':': return usage_error("build: option '%s' needs a value", argv[optind - 1]);
		default: {
			// A long option as written (--frob, --binary=1), a short one alone.
			const char opt[] = {'-', char(optopt), '\0'};
			const char *bad = strncmp(argv[optind - 1], "--", 2) ? opt : argv[optind - 1];
			return usage_error("build: bad option '%s'", bad);
		}
		}
	}
	if (argc - optind != 2)
		return usage_error("%s", "build: needs INPUT and OUTPUT");
	const char *input = argv[optind], *output = argv[optind + 1];
	FILE *in = strcmp(input, "-") == 0 ? stdin : fopen(input, binary ? "rb" : "r");
	if (!in)
		return file_error(input, -errno);

	std::vector<pair> pairs;
	std::vector<uint8_t> values;
	const uint64_t limit = key_size == 4 ? 0xFFFFFFFFull : UINT64_MAX;
	if (binary) {
		std::vector<uint8_t> rec(size_t(key_size + value_size));
		size_t got;
		while ((got = fread(rec.data(), 1, rec.size(), in)) == rec.size()) {
			pairs.push_back({key_number(rec.data(), key_size), values.size()});
			values.insert(values.end(), rec.begin() + long(key_size), rec.end());
		}
		if (got != 0) {
			fprintf(stderr, "zulchash: %s: ends inside a record of %zu bytes\n", input,
				rec.size());
			return 1;
		}
	} else {
		char *line = nullptr;
		size_t cap = 0;
		for (uint64_t n = 1; getline(&line, &cap, in) >= 0; n++) {
			char *save = nullptr;
			char *ktok = strtok_r(line, " \t\r\n", &save);
			if (!ktok || *ktok == '#')
				continue;
			char *vtok = strtok_r(nullptr, " \t\r\n", &save);
			uint64_t k, v = 0;
			const size_t at = values.size();
			bool value_ok = !vtok;
			if (value_size > 8) {
				values.resize(at + value_size);
				value_ok = vtok && parse_hex_bytes(vtok, values.data() + at, value_size);
			} else if (value_size) {
				value_ok = vtok && parse_u64(vtok, &v) &&
					   (value_size == 8 || v >> (8 * value_size) == 0);
				values.resize(at + value_size);
				value_bytes(v, values.data() + at, uint32_t(value_size));
			}
			if (!parse_u64(ktok, &k) || k > limit || !value_ok ||
			    strtok_r(nullptr, " \t\r\n", &save)) {
				fprintf(stderr, "zulchash: %s:%" PRIu64 ": not \"KEY%s\" of a %" PRIu64
						"-byte key and a %" PRIu64 "-byte value\n",
					input, n, value_size ? " VALUE" : "", key_size, value_size);
				free(line);
				return 1;
			}
			pairs.push_back({k, at});
		}
		free(line);
	}
	if (ferror(in))
		return file_error(input, -EIO);
	if (in != stdin)
		fclose(in);

	const int32_t bits = chash_table_bits_for(pairs.size(), uint32_t(load));
	if (bits < 0) {
		fprintf(stderr, "zulchash: %s: %zu entries do not fit a table at %" PRIu64 "%% load\n",
			input, pairs.size(), load);
		return 1;
	}
	chash_table t{};
	if (chash_table_alloc(&t, uint8_t(bits), uint8_t(key_size), uint32_t(value_size), 0))
		return file_error(output, -ENOMEM);
	uint64_t repeated = 0;
	for (const pair &p : pairs) {
		const int32_t got = __chash_table_copy_in(&t, p.key, values.data() + p.value_at);
		if (got < 0) {
			fprintf(stderr, "zulchash: %s: key %" PRIu64 " does not fit\n", input, p.key);
			chash_table_free(&t);
			return 1;
		}
		repeated += got == 1;
	}
	const int32_t r = chash_file_save(&t, output, nullptr, flags);
	const uint64_t entries = chash_table_size(&t);
	chash_table_free(&t);
	if (r)
		return file_error(output, r);
	fprintf(stderr, "zulchash: %s: %" PRIu64 " entries in %" PRIu64 " slot%s", output, entries,
		uint64_t(1) << bits, bits ? "s" : "");
	if (repeated)
		fprintf(stderr, "; %" PRIu64 " repeated key%s kept the last value given",
			repeated, repeated == 1 ? "" : "s");
	fputc('\n', stderr);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage_error("%s", "no command");
	const char *cmd = argv[1];
	if (!strcmp(cmd, "-h") || !strcmp(cmd, "--help")) {
		fputs(kUsage, stdout);
		return 0;
	}
	if (!strcmp(cmd, "--version")) {
		printf("zulchash %s, table file format %u\n", ZULCHASH_VERSION, CHASH_FILE_VERSION);
		return 0;
	}
	if (!strcmp(cmd, "build"))
		return build(argc - 1, argv + 1);
	// info, check and dump take files, after "--" any name; before it an
	// option other than the help is a usage error, not a file to look for.
	std::vector<const char *> files;
	bool options_end = false;
	for (int i = 2; i < argc; i++) {
		if (!options_end && argv[i][0] == '-' && argv[i][1]) {
			if (!strcmp(argv[i], "--")) {
				options_end = true;
				continue;
			}
			if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
				fputs(kUsage, stdout);
				return 0;
			}
			return usage_error("bad option '%s'", argv[i]);
		}
		files.push_back(argv[i]);
	}
	int (*each)(const char *) = !strcmp(cmd, "info")    ? info
				    : !strcmp(cmd, "check") ? check
				    : !strcmp(cmd, "dump")  ? dump
							    : nullptr;
	if (!each)
		return usage_error("unknown command '%s'", cmd);
	if (files.empty())
		return usage_error("%s: needs a FILE", cmd);
	if (each == dump && files.size() > 1)
		return usage_error("%s", "dump: one FILE");
	int status = 0;
	for (const char *path : files)
		if (each(path) != 0)
			status = 1;
	return status;
}
