// Fuzzes the LZFSE decoder: whole and piecewise decoding must agree, and no input may make it crash,
// hang, or touch memory outside its buffers.
//
// Build (clang only):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DTESS_BUILD_FUZZERS=ON
//   cmake --build build-fuzz -j3 --target tess_fuzz_lzfse_decoder
// Run with the interoperability vectors as seed corpus (new finds go to the first folder; the first
// byte of every input only picks the piece sizes, so seeds work as they are, shifted by one byte):
//   mkdir -p fuzz-corpus/lzfse
//   build-fuzz/tests/fuzz/tess_fuzz_lzfse_decoder fuzz-corpus/lzfse ../shared/vectors/lzfse \
//       -max_len=400000 -max_total_time=600

#include "FuzzStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tess::compression::fuzz::checkDecoder(data, size, tess::compression::CompressionAlgorithm::lzfse);
    return 0;
}
