/*
 * Holds one database handle and one lazily begun transaction, so callers that go through the same
 * handle share their pending changes until a flush or close.
 */
#include "platform/chainstore/ChainDB.h"

#include "platform/bbolt/BoltDB.h"

namespace tess::chainstore {

std::unique_ptr<ChainDB> ChainDB::open(const std::filesystem::path& path, Options options)
{
    bbolt::BoltOptions boltOptions;
    boltOptions.readOnly = options.readOnly;
    boltOptions.noFreelistSync = options.noFreelistSync;
    boltOptions.noGrowSync = options.noGrowSync;
    boltOptions.lockTimeout = options.lockTimeout;
    std::unique_ptr<ChainDB> handle(new ChainDB());
    handle->db_ = bbolt::BoltDB::open(path, boltOptions);
    handle->readOnly_ = options.readOnly;
    return handle;
}

ChainDB::~ChainDB()
{
    try {
        close();
    } catch (...) {
        // Closing only rolls back and releases the file; nothing is lost when it fails.
    }
}

bbolt::BoltTx& ChainDB::tx()
{
    // The returned reference is good only until flush() or close(), since both destroy the
    // transaction behind it.
    if (!tx_ || !tx_->isOpen()) {
        tx_ = db_->begin(!readOnly_);
    }
    return *tx_;
}

void ChainDB::flush()
{
    if (tx_ && tx_->isOpen() && tx_->writable()) {
        tx_->commit();
    }
    tx_.reset();
}

void ChainDB::close()
{
    // The transaction has to end before the database closes. Both pointers are cleared, so the
    // destructor's call after an explicit close does nothing.
    if (tx_) {
        tx_->rollback();
        tx_.reset();
    }
    if (db_) {
        db_->close();
        db_.reset();
    }
}

} // namespace tess::chainstore
