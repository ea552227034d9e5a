// The status icon's three layers as the tray draws them: protection (built by the shell), the storage
// network's activity and the internet permission, and the major-fault reason laid over them.
#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "tests/support/UploadReadyLiveState.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tess;

namespace {

using Tray = TessellariumTrayStatusPresentation;
using Layer = Tray::IconLayerPresentation;
using L = Layer::LayerState;
using C = Layer::ColorRole;

// Returns a new value on each call, so what one table row changes in its daemon can't reach the
// next row.
RenterdLiveState readyDaemon()
{
    RenterdLiveState daemon;
    test::makeUploadReady(daemon);
    return daemon;
}

// Sets only the path status; the other fields keep their defaults. The second test relies on this
// starting point reading as allowed and green.
TessellariumInternetUsageState connected()
{
    TessellariumInternetUsageState internet;
    internet.pathStatus = TessellariumNetworkPathStatus::satisfied;
    return internet;
}

} // namespace

// Each row starts from the same ready daemon and satisfied link, then changes as little as its
// case needs. The row that changes nothing expects the "Checking protection" warning, so every
// other row also shows its condition winning over that one.
TEST(TrayIconLayersTest, TheStorageNetworkLayerTakesTheFirstCaseThatApplies)
{
    // Checks the shared starting point first. Were it not upload-ready, rows such as "not ready
    // for uploads" could pass without their own change being the cause.
    ASSERT_TRUE(readyDaemon().isUploadReady());
    struct Case {
        const char* name;
        std::function<void(RenterdLiveState&, TessellariumInternetUsageState&, Tray&)> arrange;
        L state;
        C color;
        double fill;
        bool active;
        // Null when the text carries a speed; the loop then checks only how the text begins.
        const char* meaning;
    };
    const std::vector<Case> cases{
        {"an operation on a ready daemon", [](auto&, auto&, Tray& t) { t.isOperationInProgress = true; },
         L::active, C::teal, 0.58, true, "Activity: Backing up."},
        {"an operation waits for a daemon that is not ready",
         [](RenterdLiveState& d, auto&, Tray& t) {
             t.isOperationInProgress = true;
             // The same change without an operation gives "Preparing" at 0.45 further down. Here
             // the operation wins and keeps its 0.58 fill, but turns yellow and says it waits.
             d.goodContractCount = 0;
         },
         L::active, C::yellow, 0.58, true, "Activity: Backing up, waiting to continue."},
        {"scheduled backups paused", [](auto&, auto&, Tray& t) { t.isAutonomousBackupPaused = true; }, L::paused,
         C::yellow, 0.72, false, "Automatic backups: Paused."},
        {"a metered link holds transfers back",
         [](auto&, TessellariumInternetUsageState& i, auto&) { i.isExpensive = true; }, L::idle, C::gray, 1, false,
         "Ziz3 Oreve: Paused by internet setting."},
        {"no internet",
         [](auto&, TessellariumInternetUsageState& i, auto&) {
             i.pathStatus = TessellariumNetworkPathStatus::unsatisfied;
         },
         L::majorFault, C::red, 1, false, "Ziz3 Oreve: Waiting for internet."},
        {"uploading slowly", [](RenterdLiveState& d, auto&, auto&) {
             d.isAwaitingUploadFinalization = true;
             d.networkUploadSpeedMegabitsPerSecond = 12;
         },
         L::active, C::teal, 0.38, true, nullptr},
        {"uploading fast", [](RenterdLiveState& d, auto&, auto&) {
             // Differs from the slow row only in speed, so the rise in fill from 0.38 at 12 to
             // 0.92 at 200 comes from speed alone.
             d.isAwaitingUploadFinalization = true;
             d.networkUploadSpeedMegabitsPerSecond = 200;
         },
         L::active, C::teal, 0.92, true, nullptr},
        {"protection not checked yet", [](auto&, auto&, auto&) {}, L::warning, C::yellow, 0.58, false,
         "Ziz3 Oreve: Checking protection."},
        {"not ready for uploads", [](RenterdLiveState& d, auto&, auto&) { d.goodContractCount = 0; }, L::warning,
         C::yellow, 0.45, false, "Ziz3 Oreve: Preparing."},
        {"offline with an error",
         [](RenterdLiveState& d, auto&, auto&) {
             d.isProcessRunning = false;
             // The expected meaning is just "Offline.", so this text must not show up in the
             // layer.
             d.lastErrorDescription = "The storage daemon stopped unexpectedly.";
         },
         L::majorFault, C::red, 0.35, false, "Ziz3 Oreve: Offline."},
        {"starting", [](RenterdLiveState& d, auto&, auto&) { d.isApiResponsive = false; }, L::warning, C::yellow,
         0.35, false, "Ziz3 Oreve: Starting."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto daemon = readyDaemon();
        auto internet = connected();
        Tray tray;
        // Set before the row's change is applied. The operation rows expect it inside their
        // meaning, while the others expect it to stay out.
        tray.title = "Backing up";
        c.arrange(daemon, internet, tray);
        const auto layer = Tray::ziz3OreveActivityLayer(daemon, internet, tray);
        EXPECT_EQ(layer.role, Layer::Role::ziz3OreveActivity);
        EXPECT_EQ(layer.state, c.state);
        EXPECT_EQ(layer.colorRole, c.color);
        EXPECT_DOUBLE_EQ(layer.fillFraction, c.fill);
        EXPECT_EQ(layer.isActive, c.active);
        if (c.meaning)
            EXPECT_EQ(layer.meaning, c.meaning);
        else
            EXPECT_TRUE(layer.meaning.starts_with("Ziz3 Oreve: Uploading at ")) << layer.meaning;
    }
}

TEST(TrayIconLayersTest, TheInternetLayerSaysTheShortLabelAndAMajorFaultNamesItsTitle)
{
    auto internet = connected();
    auto layer = Tray::networkPermissionLayer(internet);
    EXPECT_EQ(layer.state, L::allowed);
    EXPECT_EQ(layer.colorRole, C::green);
    EXPECT_EQ(layer.meaning, "Internet: " + internet.shortStatusLabel() + ".");
    internet.isExpensive = true;
    layer = Tray::networkPermissionLayer(internet);
    EXPECT_EQ(layer.state, L::blockedMetered);
    EXPECT_EQ(layer.colorRole, C::red);
    EXPECT_EQ(layer.meaning, "Internet: Metered.");
    // The link is still marked expensive here, so this also shows that offline wins over metered.
    internet.pathStatus = TessellariumNetworkPathStatus::unsatisfied;
    EXPECT_EQ(Tray::networkPermissionLayer(internet).meaning, "Internet: Offline.");
    EXPECT_EQ(Tray::networkPermissionLayer(internet).state, L::majorFault);

    // A major fault whose layers all look well gets a red storage-network layer with its title; one
    // whose internet layer already is a major fault keeps its layers.
    Tray fault;
    fault.state = Tray::State::majorFault;
    fault.title = "Backup issue";
    const Layer healthy{Layer::Role::protectionHealth, L::healthy, C::green, 1, false, "Protection: ok."};
    // Built from a fresh connected state, because the local one is unsatisfied by now and would
    // give a major-fault layer.
    const Layer network = Tray::networkPermissionLayer(connected());
    const Layer storage{Layer::Role::ziz3OreveActivity, L::healthy, C::green, 1, false, "Ziz3 Oreve: Connected."};
    const auto laid = Tray::applyMajorFaultLayer({healthy, storage, network}, fault);
    // Stops the test here on a wrong count, since the lines below index into the result.
    ASSERT_EQ(laid.size(), 3u);
    EXPECT_EQ(laid[0], healthy);
    // The storage layer keeps its role and its place in the middle; its state, color and meaning
    // change. The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(laid[1], (Layer{Layer::Role::ziz3OreveActivity, L::majorFault, C::red, 1, false,
                              "Ziz3 Oreve: Backup issue."}));
    EXPECT_EQ(laid[2], network);
    // Uses the unsatisfied state left from above, so this layer is already a major fault and the
    // storage layer must stay healthy, with the fault's title nowhere.
    const auto offline = Tray::networkPermissionLayer(internet);
    EXPECT_EQ(Tray::applyMajorFaultLayer({healthy, storage, offline}, fault),
              (std::vector<Layer>{healthy, storage, offline}));
}
