/*
 * Chooses the codec class for an operation and algorithm, and runs a whole buffer through a stream
 * made for that one call, since a finished or failed stream cannot be started again.
 */
#include "platform/compression/CompressionStream.h"

#include "platform/compression/CompressionError.h"
#include "platform/compression/LzfseDecoder.h"
#include "platform/compression/LzfseEncoder.h"
#include "platform/compression/Lzma.h"

namespace tess::compression {

std::unique_ptr<CompressionStream> makeCompressionStream(CompressionOperation operation,
                                                         CompressionAlgorithm algorithm,
                                                         CompressionLimits limits)
{
    switch (algorithm) {
    case CompressionAlgorithm::lzfse:
        if (operation == CompressionOperation::encode)
            return std::make_unique<LzfseEncoder>(limits);
        return std::make_unique<LzfseDecoder>(limits);
    case CompressionAlgorithm::lzma:
        if (operation == CompressionOperation::encode)
            return std::make_unique<LzmaEncoder>(limits);
        return std::make_unique<LzmaDecoder>(limits);
    }
    // Only a value outside the enumerators gets here; throwing spares callers a null check, and
    // `transformBuffer` dereferences the result without one.
    throw CompressionError(CompressionError::Kind::initializationFailed);
}

std::vector<std::uint8_t> transformBuffer(std::span<const std::uint8_t> input, CompressionOperation operation,
                                          CompressionAlgorithm algorithm, CompressionLimits limits)
{
    auto stream = makeCompressionStream(operation, algorithm, limits);
    // `processWhole` passes the input as final, so a stall throws and the output gathered so far
    // is dropped.
    return processWhole(*stream, input);
}

} // namespace tess::compression
