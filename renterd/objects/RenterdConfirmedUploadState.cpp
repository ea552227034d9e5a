/*
 * Keeps recent confirmations in memory for one daemon address at a time. The confirm calls switch
 * to their address first, which drops what another address had confirmed, while the queries change
 * nothing and answer false for a foreign address. The caller passes in the time, so no clock is
 * read here.
 */
#include "renterd/objects/RenterdConfirmedUploadState.h"

namespace tess {

// With the 5 s lifetime, an age of 4.9 s is fresh and an age of exactly 5 s is not.
bool RenterdConfirmedUploadState::isFresh(TimePoint confirmedAt, TimePoint now)
{
    // A clock that went back says nothing about how old the confirmation is.
    return now >= confirmedAt && now - confirmedAt < kLifetime;
}

void RenterdConfirmedUploadState::useAddress(const std::string& address)
{
    if (address == address_)
        return;
    forget();
    address_ = address;
}

bool RenterdConfirmedUploadState::bucketIsConfirmed(const std::string& address, const std::string& bucket,
                                                    TimePoint now) const
{
    if (address != address_)
        return false;
    const auto found = buckets_.find(bucket);
    return found != buckets_.end() && isFresh(found->second, now);
}

void RenterdConfirmedUploadState::confirmBucket(const std::string& address, const std::string& bucket,
                                                TimePoint now)
{
    useAddress(address);
    buckets_[bucket] = now;
}

bool RenterdConfirmedUploadState::packingIsConfirmed(const std::string& address, const Packing& packing,
                                                     TimePoint now) const
{
    // After a reset packing_ holds no value and equals no packing, so the old packingConfirmedAt_
    // can stay behind unread.
    return address == address_ && packing_ == packing && isFresh(packingConfirmedAt_, now);
}

void RenterdConfirmedUploadState::confirmPacking(const std::string& address, const Packing& packing,
                                                 TimePoint now)
{
    useAddress(address);
    packing_ = packing;
    packingConfirmedAt_ = now;
}

void RenterdConfirmedUploadState::noteUploadSettingsWritten()
{
    packing_.reset();
}

void RenterdConfirmedUploadState::forget()
{
    address_.clear();
    buckets_.clear();
    packing_.reset();
}

} // namespace tess
