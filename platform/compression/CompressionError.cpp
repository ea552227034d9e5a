/*
 * Maps each failure kind to one fixed English sentence, which the constructor stores so that the
 * noexcept `what()` only hands out a pointer and builds nothing.
 */
#include "platform/compression/CompressionError.h"

namespace tess::compression {

CompressionError::CompressionError(Kind kind) : kind_(kind), message_(sentence(kind)) {}

std::string CompressionError::sentence(Kind kind)
{
    // There is no default case, so a compiler that checks enum switches can report a new kind that
    // has no sentence yet.
    switch (kind) {
    case Kind::initializationFailed:
        return "The compression stream could not be set up.";
    case Kind::truncatedStream:
        return "The compressed data ends before its last block is complete.";
    case Kind::missingEndMarker:
        return "The compressed data ends without its end-of-stream marker.";
    case Kind::unknownBlockMagic:
        return "The compressed data contains a block of an unknown kind.";
    case Kind::inconsistentBlockSize:
        return "The compressed data contains a block whose sizes do not match its contents.";
    case Kind::corruptData:
        return "The compressed data is damaged and cannot be decoded.";
    case Kind::outputLimitExceeded:
        return "The data is larger than the limit allowed for it.";
    case Kind::memoryLimitExceeded:
        return "Decoding the compressed data would need more memory than allowed.";
    case Kind::invalidUse:
        return "The compression stream was used after it finished or failed, or given input after its final "
               "input.";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; running off the end
    // here would be undefined behaviour.
    return "The compression stream failed.";
}

} // namespace tess::compression
