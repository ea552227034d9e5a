// Fuzzes the LZFSE encoder: every input must encode, decode back to itself, and encode to the same
// bytes when it is fed in pieces.
//
// Build (clang only):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DTESS_BUILD_FUZZERS=ON
//   cmake --build build-fuzz -j3 --target tess_fuzz_lzfse_round_trip
// Run with the vectors' plain files as seeds:
//   mkdir -p fuzz-corpus/round-trip
//   build-fuzz/tests/fuzz/tess_fuzz_lzfse_round_trip fuzz-corpus/round-trip ../shared/vectors/lzfse
//   -max_len=400000
//     -max_total_time=600

#include "FuzzStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tess::compression;
    const std::span<const std::uint8_t> input(data, size);
    const std::vector<std::uint8_t> encoded = encodeBuffer(input, CompressionAlgorithm::lzfse);
    if (decodeBuffer(encoded, CompressionAlgorithm::lzfse) !=
        std::vector<std::uint8_t>(input.begin(), input.end()))
        std::abort();

    auto stream = makeCompressionStream(CompressionOperation::encode, CompressionAlgorithm::lzfse);
    std::vector<std::uint8_t> pieces;
    std::vector<std::uint8_t> buffer(1 + size % 997);
    const std::size_t inPiece = 1 + size % 4099;
    std::size_t offset = 0;
    for (;;) {
        const std::size_t give = std::min(inPiece, size - offset);
        const CompressionStep step =
            stream->process(input.subspan(offset, give), buffer, offset + give == size);
        offset += step.consumed;
        pieces.insert(pieces.end(), buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(step.produced));
        if (step.status == CompressionStatus::end)
            break;
    }
    if (pieces != encoded)
        std::abort();
    return 0;
}
