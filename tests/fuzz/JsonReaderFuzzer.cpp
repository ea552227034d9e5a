// Fuzzes the engine's JSON reader against the JSON library it stands in for: both must accept the same
// texts and build the same values, read whole or in pieces, and the elements of a streamed top-level
// list must be the list the library reads.
//
// Build (clang only):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DTESS_BUILD_FUZZERS=ON
//   cmake --build build-fuzz -j3 --target tess_fuzz_json_reader
// Run (the first byte of every input only picks the piece size):
//   mkdir -p fuzz-corpus/json
//   build-fuzz/tests/fuzz/tess_fuzz_json_reader fuzz-corpus/json -max_len=512 -max_total_time=600

#include "engine/model/EngineJSONListReader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using tess::engine::Json;
    if (size == 0)
        return 0;
    const std::size_t pieceSize = 1 + data[0] % 9;
    const std::span<const std::uint8_t> text(data + 1, size - 1);
    const bool accepted = Json::accept(text.begin(), text.end());
    if (tess::engine::isJSONText(text) != accepted) {
        std::fprintf(stderr, "the library %s the text, the reader does not\n", accepted ? "accepts" : "refuses");
        std::abort();
    }
    if (!accepted)
        return 0;
    const Json expected = Json::parse(text.begin(), text.end());
    std::size_t offset = 0;
    const std::function<std::span<const std::uint8_t>()> nextPiece = [&]() -> std::span<const std::uint8_t> {
        const std::size_t n = std::min(pieceSize, text.size() - offset);
        const auto piece = text.subspan(offset, n);
        offset += n;
        return piece;
    };
    std::vector<Json> elements;
    auto read = tess::engine::readJSONWithStreamedLists(
        nextPiece, {"list"}, [&](std::string_view, const Json& element, const std::string&) { elements.push_back(element); },
        [&](std::string_view) { elements.clear(); });
    if (expected.is_object() && expected.contains("list") && expected["list"].is_array())
        read.document["list"] = Json(std::move(elements));
    // The texts as well as the values: a number's kind (signed, unsigned, double) shows in its text.
    if (read.document != expected || read.document.dump() != expected.dump()) {
        std::fprintf(stderr, "the values differ\nlibrary: %s\nreader:  %s\n", expected.dump().c_str(),
                     read.document.dump().c_str());
        std::abort();
    }
    return 0;
}
