/*
 * Creates the chain store's buckets and writes blocks, their states and the best chain's entries
 * into the handle's shared transaction. A block is stored under its ID, and the height entry
 * points to that ID. The tip is a separate key, moved by setTip and appendBlock but not by
 * putBlock. A cached copy of the tip follows these writes and is dropped when one may have made it
 * stale.
 */
#include "platform/chainstore/ChainStoreWriter.h"

#include "platform/bbolt/BoltDB.h"
#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStoreError.h"

namespace tess::chainstore {

using namespace layout;

namespace {

std::string_view idKey(const BlockID& id)
{
    return {reinterpret_cast<const char*>(id.data()), id.size()};
}

} // namespace

ChainStoreWriter::ChainStoreWriter(ChainDB& db, std::string_view network) : db_(db)
{
    if (db_.readOnly()) {
        throw ChainStoreError(ChainStoreError::Kind::readOnly);
    }
    bbolt::BoltTx& tx = db_.tx();
    // A database with a change log gets no new layout; the check at the end then rejects it as
    // legacy. No tip key is written, which is how an empty chain is recognised later.
    if (tx.bucket(kVersionBucket) == nullptr && tx.bucket(kChangeLogBucket) == nullptr) {
        tx.createBucket(kVersionBucket)
            .put(kVersionBucket, std::string(1, static_cast<char>(kChainStoreVersion)));
        tx.createBucket(kNetworkBucket).put(kNetworkBucket, network);
        for (auto name : {kMainChainBucket, kStatesBucket, kBlocksBucket}) {
            tx.createBucketIfNotExists(name);
        }
    }
    // Validates what is there (or what was just made).
    ChainStore check(db_, network);
}

ChainIndex ChainStoreWriter::putBlock(std::uint64_t height, const StoredBlock& block)
{
    bbolt::BoltTx& tx = db_.tx();
    const BlockID id = block.header.id();
    std::string entry;
    entry.push_back(3);
    entry.push_back(1);
    entry += block.header.encode();
    // Without block bytes both trailing flags are 0 and any supplement given is ignored. This is
    // the same form that pruneBlock writes.
    if (block.block.empty()) {
        entry.push_back(0);
        entry.push_back(0);
    } else {
        entry.push_back(1);
        entry += block.block;
        entry.push_back(1);
        entry += block.supplement;
    }
    tx.bucket(kBlocksBucket)->put(idKey(id), entry);
    tx.bucket(kStatesBucket)->put(idKey(id), std::string(1, '\x02') + block.state);
    // Replacing the block at a height redirects only this entry; the earlier block and its state
    // stay stored under their own ID.
    tx.bucket(kMainChainBucket)->put(heightKey(height), idKey(id));
    if (tip_ && tip_->height == height) {
        tipKnown_ = false; // the tip's block changed under it
    }
    return {height, id};
}

void ChainStoreWriter::setTip(std::uint64_t height)
{
    ChainStore store(db_);
    if (!store.bestIndex(height)) {
        throw ChainStoreError(ChainStoreError::Kind::missingTip,
                              "no block at height " + std::to_string(height));
    }
    db_.tx().bucket(kMainChainBucket)->put(kHeightKey, heightKey(height));
    tipKnown_ = false;
}

std::optional<ChainIndex> ChainStoreWriter::tip()
{
    // An empty chain is cached as well: `tip_` is then none while `tipKnown_` is true, so the flag
    // and not the optional tells whether to read.
    if (!tipKnown_) {
        tip_ = db_.tx().bucket(kMainChainBucket)->get(kHeightKey) ? std::optional(ChainStore(db_).tip())
                                                                  : std::nullopt;
        tipKnown_ = true;
    }
    return tip_;
}

ChainIndex ChainStoreWriter::appendBlock(const StoredBlock& block)
{
    const auto current = tip();
    // A tip at height 41 gives 42; an empty chain starts at 0.
    const std::uint64_t height = current ? current->height + 1 : 0;
    const ChainIndex index = putBlock(height, block);
    db_.tx().bucket(kMainChainBucket)->put(kHeightKey, heightKey(height));
    // The cache is updated after the writes, so a write that throws leaves the previous tip in it.
    tip_ = index;
    tipKnown_ = true;
    return index;
}

StoredBlock ChainStoreWriter::syntheticBlock(const std::optional<ChainIndex>& parent, std::uint64_t height,
                                             std::uint64_t timestamp, std::string_view state)
{
    StoredBlock block;
    if (parent) {
        block.header.parentID = parent->id;
    }
    // Parent, nonce and timestamp must be set before the commitment, which hashes them, and the
    // block encoding then copies the finished header. The state is not part of the header, so it
    // has no effect on the block's ID.
    block.header.nonce = height;
    block.header.timestamp = timestamp;
    // A commitment that differs per height and parent, so every synthetic block has its own ID.
    block.header.commitment = blake2b256(block.header.encode());
    block.block = encodeEmptyV2Block(block.header, height);
    block.supplement = encodeEmptyBlockSupplement();
    block.state.assign(state);
    return block;
}

} // namespace tess::chainstore
