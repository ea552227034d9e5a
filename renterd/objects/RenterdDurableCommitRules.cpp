#include "renterd/objects/RenterdDurableCommitRules.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tess {

namespace {

std::optional<std::int64_t> decimalShardCount(std::string_view text)
{
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || next != end)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<RenterdUploadRedundancySettings> redundancyFromSlabBufferFilename(const RenterdSlabBufferResponse& buffer)
{
    std::vector<std::string_view> parts;
    std::string_view rest = buffer.filename;
    while (parts.size() < 2) {
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos)
            break;
        if (dash > 0)
            parts.push_back(rest.substr(0, dash));
        rest.remove_prefix(dash + 1);
    }
    if (parts.size() != 2 || rest.empty())
        return std::nullopt;
    const auto minShards = decimalShardCount(parts[0]);
    const auto totalShards = decimalShardCount(parts[1]);
    if (!minShards || !totalShards || *minShards <= 0 || *totalShards < *minShards)
        return std::nullopt;
    return RenterdUploadRedundancySettings{*minShards, *totalShards};
}

std::string slabBufferIdentity(const RenterdSlabBufferResponse& buffer)
{
    return buffer.filename + "|" + std::to_string(buffer.size) + "|" + std::to_string(buffer.maxSize);
}

std::int64_t slabTailFillerSize(const RenterdSlabBufferResponse& buffer)
{
    const auto fill = buffer.maxSize - 4096 - buffer.size;
    return fill > 0 ? fill : 1;
}

RenterdCommitStallDecision renterdCommitStallDecision(const RenterdCommitStallInputs& in)
{
    using enum RenterdCommitStallDecision;
    if (in.recoveryAttempts < 2) {
        if (in.causeKnown)
            return in.stalled || in.recoverySpacingElapsed ? recover : keepWaiting;
        return in.stalled ? recover : keepWaiting;
    }
    return in.stalled && in.hasRequiredObjects ? giveUp : keepWaiting;
}

bool renterdCommitRecoveryRestartsFirst(bool anyLargeBufferLocked, std::int64_t recoveryAttempts,
                                        RenterdCommitRecoveryCause cause)
{
    if (anyLargeBufferLocked)
        return recoveryAttempts != 0;
    switch (cause) {
    case RenterdCommitRecoveryCause::expiredHostPrices:
    case RenterdCommitRecoveryCause::packedSlabUploadFailures:
        return true;
    case RenterdCommitRecoveryCause::workerAccountResync:
        return false;
    case RenterdCommitRecoveryCause::stalledUpload:
        break;
    }
    return recoveryAttempts != 0;
}

std::optional<bool> renterdCommitRecoveryForceScan(bool anyLargeBufferLocked, RenterdCommitRecoveryCause cause)
{
    if (anyLargeBufferLocked || cause == RenterdCommitRecoveryCause::workerAccountResync)
        return true;
    return std::nullopt;
}

RenterdCommitRecoveryCause renterdCommitRecoveryCause(std::optional<RenterdUploadStallCause> cause)
{
    if (!cause)
        return RenterdCommitRecoveryCause::stalledUpload;
    switch (*cause) {
    case RenterdUploadStallCause::workerAccountResync:
        return RenterdCommitRecoveryCause::workerAccountResync;
    case RenterdUploadStallCause::hostPrices:
        return RenterdCommitRecoveryCause::expiredHostPrices;
    case RenterdUploadStallCause::packedSlabUpload:
        return RenterdCommitRecoveryCause::packedSlabUploadFailures;
    }
    return RenterdCommitRecoveryCause::stalledUpload;
}

const char* renterdCommitRecoveryReason(RenterdCommitRecoveryCause cause)
{
    switch (cause) {
    case RenterdCommitRecoveryCause::workerAccountResync:
        return "worker account resync recovery";
    case RenterdCommitRecoveryCause::expiredHostPrices:
        return "expired host prices";
    case RenterdCommitRecoveryCause::packedSlabUploadFailures:
        return "packed-slab upload failures";
    case RenterdCommitRecoveryCause::stalledUpload:
        break;
    }
    return "stalled packed-slab upload";
}

std::chrono::seconds renterdFlushStallThreshold(RenterdCommitRecoveryCause cause, bool anyBufferUploading,
                                                bool activeCommitWait)
{
    using std::chrono::seconds;
    switch (cause) {
    case RenterdCommitRecoveryCause::workerAccountResync:
        return seconds(5);
    case RenterdCommitRecoveryCause::expiredHostPrices:
        return seconds(20);
    case RenterdCommitRecoveryCause::packedSlabUploadFailures:
        return anyBufferUploading ? seconds(660) : seconds(90);
    case RenterdCommitRecoveryCause::stalledUpload:
        break;
    }
    if (activeCommitWait)
        return seconds(90);
    return anyBufferUploading ? seconds(180) : seconds(660);
}

std::chrono::seconds renterdCommitFlushTimeout(std::chrono::system_clock::duration remaining)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    return std::clamp(seconds, std::chrono::seconds(1), std::chrono::seconds(720));
}

std::string renterdFileSizeText(std::int64_t bytes)
{
    if (bytes == 0)
        return "Zero KB";
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000;
    int unit = 0;
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

} // namespace tess
