// floor-avx2 (floor.h): the grouped probe with one 256-bit compare per
// group, in a file of its own because it is built for AVX2.  Only C headers
// and file-local functions here, so that nothing built for AVX2 can stand
// in for code that runs everywhere; it runs only where floor_avx2_supported().
#include "floor.h"

#include <immintrin.h>

namespace bench {
namespace {

template <typename Key>
struct group;

template <>
struct group<uint64_t> {
	static constexpr uint32_t lanes = 4;
	FLOOR_INLINE uint32_t eq(const uint64_t *p, uint64_t k)
	{
		const __m256i have = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
		return uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(
			_mm256_cmpeq_epi64(have, _mm256_set1_epi64x((long long)k)))));
	}
};

template <>
struct group<uint32_t> {
	static constexpr uint32_t lanes = 8;
	FLOOR_INLINE uint32_t eq(const uint32_t *p, uint32_t k)
	{
		const __m256i have = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
		return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(
			_mm256_cmpeq_epi32(have, _mm256_set1_epi32(int(k))))));
	}
};

} // namespace

FLOOR_DEFINE(avx2, group)
FLOOR_DEFINE_CALL(avx2, group)

} // namespace bench
