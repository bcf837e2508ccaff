// floor-avx512 (floor.h): the grouped probe with one 512-bit compare per
// group, in a file of its own because it is built for AVX-512.  Only C
// headers and file-local functions here, so that nothing built for AVX-512
// can stand in for code that runs everywhere; it runs only where
// floor_avx512_supported().
#include "floor.h"

#include <immintrin.h>

namespace bench {
namespace {

template <typename Key>
struct group;

template <>
struct group<uint64_t> {
	static constexpr uint32_t lanes = 8;
	FLOOR_INLINE uint32_t eq(const uint64_t *p, uint64_t k)
	{
		return _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(p), _mm512_set1_epi64((long long)k));
	}
};

template <>
struct group<uint32_t> {
	static constexpr uint32_t lanes = 16;
	FLOOR_INLINE uint32_t eq(const uint32_t *p, uint32_t k)
	{
		return _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(p), _mm512_set1_epi32(int(k)));
	}
};

} // namespace

FLOOR_DEFINE(avx512, group)

} // namespace bench
