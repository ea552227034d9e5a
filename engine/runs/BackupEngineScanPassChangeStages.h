#pragma once

#include "engine/runs/BackupEngineRunResults.h"
#include "engine/runs/BackupEngineScanPassFeed.h"

#include <memory>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineScanPassCompletion;
class BackupEngineScanPassPackageFeed;

// Everything a scan pass does after its manifest sync: change baseline, source scan, upload gate,
// packages fed through the feed window, completion. It keeps the feed environment installed for those
// steps (the daemon's, once the composition root installs it).
class BackupEngineScanPassChangeStages {
public:
    // What the change stages need: what their steps need of the engine, the package feed and the
    // completion.
    struct Needs {
        BackupEngineScanPassEngineNeeds engine;
        BackupEngineScanPassPackageFeed& packageFeed;
        BackupEngineScanPassCompletion& completion;
    };

    explicit BackupEngineScanPassChangeStages(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineScanPassChangeStages(const BackupEngineScanPassChangeStages&) = delete;
    BackupEngineScanPassChangeStages& operator=(const BackupEngineScanPassChangeStages&) = delete;

    QCoro::Task<BackupEngineScanPassResult> run(BackupEngineScanPassFrame& frame);

    // What the steps are given of the engine: a step run on its own takes it.
    const BackupEngineScanPassEngineNeeds& engine() const { return needs_.engine; }
    // What those steps need of the daemon, of Zira and of the feeding step; safe defaults until the
    // composition root installs the daemon's.
    const std::shared_ptr<BackupEngineScanPassFeedEnvironment>& feedEnvironment() const
    {
        return feedEnvironment_;
    }
    void setFeedEnvironment(std::shared_ptr<BackupEngineScanPassFeedEnvironment> environment)
    {
        feedEnvironment_ = std::move(environment);
    }

private:
    Needs needs_;
    std::shared_ptr<BackupEngineScanPassFeedEnvironment> feedEnvironment_ =
        std::make_shared<BackupEngineScanPassFeedEnvironment>();
};

} // namespace tess
