// Fuzzes the LZMA (xz) decoder wrapper the same way as the LZFSE one.
//
// Build (clang only):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DTESS_BUILD_FUZZERS=ON
//   cmake --build build-fuzz -j3 --target tess_fuzz_lzma_decoder
// Seed corpus: the vectors' plain files compressed by xz at preset 6, each behind one byte that picks
// the piece sizes:
//   mkdir -p fuzz-corpus/lzma fuzz-seeds/lzma
//   for f in ../shared/vectors/lzfse/*.bin; do
//     (printf 'A'; xz -6 -c "$f") > "fuzz-seeds/lzma/$(basename "$f").xz"
//   done
//   build-fuzz/tests/fuzz/tess_fuzz_lzma_decoder fuzz-corpus/lzma fuzz-seeds/lzma -max_total_time=600

#include "FuzzStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tess::compression::fuzz::checkDecoder(data, size, tess::compression::CompressionAlgorithm::lzma);
    return 0;
}
