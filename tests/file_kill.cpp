// A writer process killed with SIGKILL at random moments, many times, while
// reader processes look up a key set that no writer removes: no reader
// hangs or misses one of those keys, and after the last kill the next
// writer takes the file over and the block passes its check.
//   zulchash_file_kill [ROUNDS]
#include <zulchash/file.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

constexpr uint64_t kKept = 600;    // keys 1..kKept, value 2k, never removed
constexpr uint64_t kChurn = 1500;  // keys from 1e6, inserted and removed

pid_t readers[3];

// Stops the readers too: none outlives a failed run.
[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "file_kill: FAIL: %s\n", what);
	for (pid_t p : readers)
		if (p > 0) {
			kill(p, SIGKILL);
			waitpid(p, nullptr, 0);
		}
	exit(1);
}

// Reads the kept keys until *stop; exits 0, or 1 on a missed key.
[[noreturn]] void reader(const char *path, volatile int *stop, uint64_t *errors)
{
	chash_file f;
	if (chash_file_open(&f, path, 0))
		_exit(2);
	while (!*stop)
		for (uint64_t k = 1; k <= kKept; k++) {
			uint64_t v = 0;
			const int32_t r = chash_file_read(&f, k, &v);
			if (r == -EOWNERDEAD || r == -EAGAIN) {
				__atomic_fetch_add(errors, 1, __ATOMIC_RELAXED);
				continue;
			}
			if (r < 0 || v != 2 * k) {
				fprintf(stderr, "file_kill: reader: key %llu: %d, value %llu\n",
					(unsigned long long)k, r, (unsigned long long)v);
				_exit(1);
			}
		}
	_exit(0);
}

// Takes the file (over), checks it, then churns until killed.
[[noreturn]] void writer(const char *path, uint64_t seed)
{
	chash_file f;
	const int32_t r = chash_file_open(&f, path, CHASH_FILE_WRITE);
	if (r) {
		fprintf(stderr, "file_kill: writer open: %s\n", chash_file_strerror(r));
		_exit(3);
	}
	std::mt19937_64 rng(seed);
	for (;;) {
		const uint64_t k = 1000000 + rng() % kChurn;
		if (rng() & 1)
			chash_file_insert(&f, k, &k);
		else
			chash_file_remove(&f, k, nullptr);
	}
}

} // namespace

int main(int argc, char **argv)
{
	const int rounds = argc > 1 ? atoi(argv[1]) : 1000;
	const std::string path = "/tmp/zulchash_file_kill_" + std::to_string(getpid());
	if (chash_file_create(path.c_str(), 11, 8, 8, nullptr))
		fail("create");
	{
		chash_file f;
		if (chash_file_open(&f, path.c_str(), CHASH_FILE_WRITE))
			fail("first writer");
		for (uint64_t k = 1; k <= kKept; k++) {
			const uint64_t v = 2 * k;
			if (chash_file_insert(&f, k, &v) != 0)
				fail("insert kept key");
		}
		chash_file_close(&f);
	}
	auto *shared = static_cast<uint64_t *>(
		mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	volatile int *stop = reinterpret_cast<volatile int *>(shared);
	for (pid_t &p : readers)
		if ((p = fork()) == 0)
			reader(path.c_str(), stop, shared + 1);

	std::mt19937_64 rng(2024);
	int killed_inside = 0, left_broken = 0;
	for (int i = 0; i < rounds; i++) {
		const pid_t w = fork();
		if (w == 0)
			writer(path.c_str(), rng());
		usleep(useconds_t(50 + rng() % 1500));
		kill(w, SIGKILL);
		int status = 0;
		waitpid(w, &status, 0);
		if (WIFEXITED(status))
			fail("a writer stopped by itself (its open failed)");
		killed_inside++;
		// The block as the dead writer left it; where it breaks a rule, the
		// next writer's takeover must mend it.
		chash_file raw;
		if (chash_file_open(&raw, path.c_str(), 0))
			fail("open after a kill");
		const bool broken = chash_file_check(&raw, nullptr) != 0;
		chash_file_close(&raw);
		if (broken) {
			left_broken++;
			chash_file next;
			if (chash_file_open(&next, path.c_str(), CHASH_FILE_WRITE))
				fail("takeover of a broken block");
			const char *why = nullptr;
			const int32_t c = chash_file_check(&next, &why);
			if (c) {
				fprintf(stderr, "file_kill: after takeover: %s: %s\n",
					chash_file_strerror(c), why);
				fail("a takeover left the block broken");
			}
			chash_file_close(&next);
		}
	}
	chash_file f;
	if (chash_file_open(&f, path.c_str(), CHASH_FILE_WRITE))
		fail("last writer");
	const char *why = nullptr;
	const int32_t c = chash_file_check(&f, &why);
	if (c) {
		fprintf(stderr, "file_kill: check: %s: %s\n", chash_file_strerror(c), why);
		fail("check after the takeover");
	}
	for (uint64_t k = 1; k <= kKept; k++) {
		uint64_t v = 0;
		if (chash_file_read(&f, k, &v) < 0 || v != 2 * k)
			fail("a kept key is gone");
	}
	*stop = 1;
	int bad = 0;
	for (pid_t p : readers) {
		int status = 0;
		waitpid(p, &status, 0);
		bad |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
	}
	if (bad)
		fail("a reader missed a kept key");
	printf("file_kill: %d writers killed, %d left a block that breaks a rule, each mended by "
	       "the next writer; readers' waits ended by a dead writer: %llu; check passed\n",
	       killed_inside, left_broken, (unsigned long long)shared[1]);
	chash_file_close(&f);
	unlink(path.c_str());
	return 0;
}
