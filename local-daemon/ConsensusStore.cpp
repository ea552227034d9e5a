#include "local-daemon/ConsensusStore.h"

#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStore.h"
#include "platform/chainstore/ChainStoreWriter.h"

namespace tess::localdaemon {

namespace {

// Blocks appended per commit: every commit syncs the file twice, so a long catch-up commits in batches.
constexpr std::size_t kBatchSize = 1000;

chainstore::StoredBlock storedBlockOf(const ChainBlock& block)
{
    chainstore::StoredBlock stored;
    stored.header = block.header;
    stored.block = chainstore::encodeEmptyV2Block(block.header, block.height);
    stored.supplement = chainstore::encodeEmptyBlockSupplement();
    // The consensus state is opaque to every reader of the file; the block's index stands in for it.
    stored.state = std::to_string(block.height) + ":" + chainstore::toHex(block.id);
    return stored;
}

} // namespace

std::string chainIndexText(const chainstore::ChainIndex& index)
{
    return std::to_string(index.height) + "::" + chainstore::toHex(index.id);
}

ConsensusStore::ConsensusStore(const std::filesystem::path& file, const SharedChain& chain,
                               const ChainBlock& checkpoint)
{
    chainstore::ChainDB::Options options;
    // The storage daemon waits for the lock without end; a bounded wait turns a second daemon on the
    // same folder into a clear start-up failure instead of a hang.
    options.lockTimeout = std::chrono::seconds(30);
    db_ = chainstore::ChainDB::open(file, options);
    writer_ = std::make_unique<chainstore::ChainStoreWriter>(*db_);
    if (auto tip = writer_->tip()) {
        tip_ = *tip;
        const auto ours = chain.blockAt(tip_.height);
        if (!ours || ours->id != tip_.id)
            throw std::runtime_error(
                "consensus database does not follow the network folder's chain (its tip " +
                chainIndexText(tip_) + " is not on it)");
    } else {
        tip_ = writer_->putBlock(checkpoint.height, storedBlockOf(checkpoint));
        writer_->setTip(checkpoint.height);
        db_->flush();
    }
}

ConsensusStore::~ConsensusStore()
{
    try {
        db_->flush();
    } catch (...) {
        // The next start appends what is missing again.
    }
    writer_.reset();
    db_->close();
}

std::size_t ConsensusStore::sync(const SharedChain& chain)
{
    std::size_t added = 0;
    std::size_t pending = 0;
    for (;;) {
        const auto next = chain.blockAt(tip_.height + 1);
        if (!next)
            break;
        tip_ = writer_->appendBlock(storedBlockOf(*next));
        ++added;
        if (++pending == kBatchSize) {
            db_->flush();
            pending = 0;
        }
    }
    if (pending > 0)
        db_->flush();
    return added;
}

bool ConsensusStore::canContinueFrom(const chainstore::ChainIndex& cursor)
{
    chainstore::ChainStore store(*db_);
    const auto best = store.bestIndex(cursor.height);
    return best && best->id == cursor.id && store.hasFullBlock(cursor.id);
}

} // namespace tess::localdaemon
