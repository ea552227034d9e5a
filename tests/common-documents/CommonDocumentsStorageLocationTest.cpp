/*
 * Tests how a storage location picks the folder that holds backups and the folders a backup reads
 * from. Most tests lay out a temporary computer, build a freeze gate on its marker path and ask a
 * Location for roots, comparing either the answer or the refusal text. Three inputs steer the
 * answers: which folders exist on disk, whether the freeze marker is present, and the TESSELLARIUM
 * environment variables. Those variables belong to the whole process, so the tests set them
 * through scoped objects that must outlive the calls they influence.
 */
#include "common-documents/TessellariumCommonDocumentsStorageLocation.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace tess;
namespace fs = std::filesystem;
using Mode = TessellariumCommonDocumentsBackupStorageMode;
using Location = TessellariumCommonDocumentsStorageLocation;

namespace storage_location_test {

// Turns a refusal into one comparable string, "stage title: message". When the run yields no
// BackupEngineError the result is the fixed text "no stage failure", so a caller can also compare
// against that text to assert that a call was accepted.
std::string refusalOf(const std::function<void()>& run)
{
    const auto error = test::errorOf<BackupEngineError>(test::failureOf(run));
    return error ? error->stageTitle() + ": " + error->message() : "no stage failure";
}

// A user's places in a temporary folder, and a freeze gate whose marker the test may lay.
struct Computer {
    // Must stay the first member: the paths below are initialised from folder.path(), and members
    // are initialised in declaration order.
    test::TemporaryDirectory folder;
    // These four are only names. Nothing is created on disk until a test does so, which lets each
    // test choose what exists.
    fs::path container = folder.path() / "Tessellarium-CloudDocuments";
    fs::path drive = folder.path() / "CloudDrive";
    fs::path testRoot = folder.path() / "TestData";
    fs::path marker = folder.path() / "freeze-marker";
    // Roots handed to the callback that the first test passes to its Location; the other tests
    // leave it empty.
    std::vector<fs::path> moved;

    // A flag set to false leaves that place at its default, which differs from a place that is
    // given but missing on disk. The test root is filled in either way.
    TessellariumCommonDocumentsStoragePlaces places(bool hasContainer, bool hasDrive) const
    {
        TessellariumCommonDocumentsStoragePlaces p;
        if (hasContainer)
            p.cloudContainer = container;
        if (hasDrive)
            p.cloudDriveFolder = drive;
        p.canonicalTestRoot = testRoot;
        return p;
    }
};

} // namespace storage_location_test

namespace storage_location_test {

TEST(CommonDocumentsStorageLocation, TheStorageFolderIsTheContainersUnlessOnlyTheCloudDriveHoldsOne)
{
    test::ScopedEnvironmentVariable hooks("TESSELLARIUM_ENABLE_MCP", nullptr);
    struct Case {
        const char* name;
        // The two "has" flags decide which places the Location is told about, the three "Exists"
        // flags what is really on disk, and the last one is passed to resolveStorageRoot as its
        // create argument.
        bool hasContainer, hasDrive, driveFolderExists, containerRootExists, driveRootExists, create;
        std::optional<Mode> mode; // none: refused
    };
    // Rows three and four share one layout, a container without a root beside a drive that has
    // one. Looking up answers with the drive, where the data lies, while creating answers with the
    // container and reports one move. The last two rows are refused alike, whether the drive is
    // named but missing or not named at all, and asking to create does not help.
    const std::vector<Case> cases = {
        {"drive only, looked up", false, true, true, false, false, false, Mode::userICloudDriveFallback},
        {"drive only, created", false, true, true, false, false, true, Mode::userICloudDriveFallback},
        {"container, earlier data in the drive", true, true, true, false, true, false, Mode::userICloudDriveFallback},
        {"container, earlier data moved by a backup", true, true, true, false, true, true, Mode::appUbiquityContainer},
        {"container, nothing yet", true, true, true, false, false, false, Mode::appUbiquityContainer},
        {"container root present", true, true, true, true, true, false, Mode::appUbiquityContainer},
        {"no container, no drive folder", false, true, false, false, false, false, std::nullopt},
        {"no container, no drive folder, created", false, false, false, false, false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new computer for each row, so folders and recorded moves from one row cannot satisfy
        // the next.
        Computer computer;
        if (c.driveFolderExists)
            fs::create_directories(computer.drive);
        if (c.containerRootExists)
            fs::create_directories(computer.container / ".Tessellarium");
        if (c.driveRootExists)
            fs::create_directories(computer.drive / ".Tessellarium");
        TessellariumOwnerMutationFreezeGate gate(computer.marker);
        Location location(computer.places(c.hasContainer, c.hasDrive), {}, gate, {},
                          [&](const fs::path& root) { computer.moved.push_back(root); });
        if (!c.mode) {
            // The create flag is passed on here too: with neither a container nor an existing
            // drive folder, both kinds of request must fail with the same words.
            EXPECT_EQ(refusalOf([&] { location.resolveStorageRoot(c.create); }),
                      "Common Documents: iCloud Drive folder is not available.");
            continue;
        }
        const auto resolved = location.resolveStorageRoot(c.create);
        EXPECT_EQ(resolved.mode, *c.mode);
        const fs::path expected =
            (*c.mode == Mode::appUbiquityContainer ? computer.container : computer.drive) / ".Tessellarium";
        EXPECT_EQ(resolved.root, expected);
        // After a create the root must exist. After a lookup it must exist only if the row laid it
        // out, which proves that looking up makes no folder: "container, nothing yet" returns a
        // path that is still absent.
        EXPECT_EQ(fs::is_directory(expected), c.create || (*c.mode == Mode::appUbiquityContainer ? c.containerRootExists
                                                                                                 : c.driveRootExists));
        // Only a backup that made the container's folder brings earlier data into it.
        EXPECT_EQ(computer.moved.size(), c.create && *c.mode == Mode::appUbiquityContainer ? 1u : 0u);
    }
}

TEST(CommonDocumentsStorageLocation, DuringTheOwnerFreezeOnlyLookingUpSucceeds)
{
    test::ScopedEnvironmentVariable hooks("TESSELLARIUM_ENABLE_MCP", nullptr);
    Computer computer;
    // The gate counts as active once a marker file holding an empty JSON object lies at its path.
    // The assertion below stops the test if that does not hold, since the refusal would then mean
    // nothing.
    test::writeFileBytes(computer.marker, std::string_view("{}"));
    TessellariumOwnerMutationFreezeGate gate(computer.marker);
    ASSERT_TRUE(gate.isActive());
    Location location(computer.places(true, false), {}, gate, {});
    // The container was never created, yet the lookup still names the root inside it, because a
    // lookup needs no write.
    EXPECT_EQ(location.resolveStorageRoot(false).root, computer.container / ".Tessellarium");
    EXPECT_EQ(refusalOf([&] { location.resolveStorageRoot(true); }),
              "Fresh Installation owner freeze: Creating Common Documents storage is unavailable while the exact Fresh "
              "Installation transaction preserves owner state.");
    // Covers both calls above: the lookup created nothing, and the refused create stopped before
    // making even the parent folder.
    EXPECT_FALSE(fs::exists(computer.container));
}

TEST(CommonDocumentsStorageLocation, ATestProcessReachesOnlyItsCampaignRootUnlessAllowedTheOwners)
{
    Computer computer;
    TessellariumOwnerMutationFreezeGate gate(computer.marker);
    const fs::path campaign = computer.testRoot / "campaign-1";
    struct Case {
        const char* name;
        const char* hooks;
        // None would mean the variable is absent, whereas an empty string means it is set to
        // nothing; the row "empty" relies on that difference.
        std::optional<std::string> campaignVariable;
        const char* allowOwner;
        std::optional<fs::path> expectedCampaign;
        bool ownerAllowed;
    };
    // The dotted row shows that paths are normalised before comparison: TestData/x/../campaign-1
    // becomes TestData/campaign-1. The sibling row begins with the same characters as the test
    // root ("TestData-other/c"), so a plain string prefix test would wrongly accept it; whole path
    // components must match. The test root itself is no campaign either.
    const std::vector<Case> cases = {
        {"a campaign inside the test root", "1", campaign.string(), nullptr, campaign, false},
        {"the same through dots", "1", (computer.testRoot / "x" / ".." / "campaign-1").string(), "1", campaign, true},
        {"the test root itself", "1", computer.testRoot.string(), nullptr, std::nullopt, false},
        {"a sibling of the test root", "1", computer.testRoot.string() + "-other/c", nullptr, std::nullopt, false},
        {"empty", "1", std::string(), nullptr, std::nullopt, false},
        {"without the test hooks", nullptr, campaign.string(), "1", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three variables are set before the isolation is read from them and stay set while
        // the Location is used, then end with the iteration.
        test::ScopedEnvironmentVariable hooks("TESSELLARIUM_ENABLE_MCP", c.hooks);
        test::ScopedEnvironmentVariable root("TESSELLARIUM_MCP_COMMON_DOCUMENTS_ROOT",
                                             c.campaignVariable ? c.campaignVariable->c_str() : nullptr);
        test::ScopedEnvironmentVariable owner("TESSELLARIUM_MCP_ALLOW_OWNER_COMMON_DOCUMENTS", c.allowOwner);
        const auto isolation = TessellariumCommonDocumentsTestIsolation::fromEnvironment(computer.testRoot);
        EXPECT_EQ(isolation.mcpCampaignStorageRootURL, c.expectedCampaign);
        EXPECT_EQ(isolation.mcpMayUseOwnerStorage, c.ownerAllowed);

        Location location(computer.places(true, false), isolation, gate, {});
        if (c.expectedCampaign) {
            // The campaign root wins even where owner storage is allowed.
            EXPECT_EQ(location.resolveStorageRoot(true), (TessellariumCommonDocumentsResolvedStorageRoot{campaign, Mode::mcpTestStorage}));
            EXPECT_TRUE(fs::is_directory(campaign));
            // The container was supplied as well, but a campaign root must hide the owner's places
            // from this list.
            EXPECT_EQ(location.knownStorageRoots(campaign), std::vector<fs::path>{campaign});
        } else if (c.hooks && !c.ownerAllowed) {
            // Even a lookup is refused here, although the container is available: with the hooks
            // on, no campaign and no permission, there is no fallback to the owner's storage.
            EXPECT_EQ(refusalOf([&] { location.resolveStorageRoot(false); }),
                      "Common Documents MCP isolation: The scoped test process has no campaign-owned Common Documents "
                      "storage root.");
        } else {
            // Reached by the row without hooks, where the campaign variable is set but ignored and
            // the ordinary choice of the container applies.
            EXPECT_EQ(location.resolveStorageRoot(false).mode, Mode::appUbiquityContainer);
        }
    }
}

TEST(CommonDocumentsStorageLocation, UnderTheTestHooksSourcesMustLieStrictlyBelowTheTestRoot)
{
    Computer computer;
    TessellariumOwnerMutationFreezeGate gate(computer.marker);
    Location location(computer.places(true, false), {}, gate, {});
    {
        // The inner block ends this setting before the hooks are switched on below. Without hooks,
        // giving no sources at all is acceptable.
        test::ScopedEnvironmentVariable hooks("TESSELLARIUM_ENABLE_MCP", nullptr);
        EXPECT_TRUE(Location::canRunWithSourceRoots(std::nullopt));
        EXPECT_NO_THROW(location.validateMCPSourceRoots(std::nullopt));
    }
    test::ScopedEnvironmentVariable hooks("TESSELLARIUM_ENABLE_MCP", "1");
    EXPECT_FALSE(Location::canRunWithSourceRoots(std::nullopt));
    // An empty list counts the same as no list, so a caller cannot get past the requirement by
    // passing one.
    EXPECT_FALSE(Location::canRunWithSourceRoots(std::vector<fs::path>{}));
    EXPECT_TRUE(Location::canRunWithSourceRoots(std::vector<fs::path>{computer.testRoot / "docs"}));

    const std::string missing = "Common Documents MCP isolation: MCP tests must provide a synthetic Common Documents "
                                "source below the canonical test root.";
    EXPECT_EQ(refusalOf([&] { location.validateMCPSourceRoots(std::nullopt); }), missing);
    EXPECT_EQ(refusalOf([&] { location.validateMCPSourceRoots(std::vector<std::string>{}); }), missing);
    const std::string outside =
        "Common Documents MCP isolation: MCP Common Documents sources must stay below " + computer.testRoot.string() + ".";
    struct Case {
        std::string path;
        bool accepted;
    };
    // "docs" is never created, so acceptance depends on the path alone. Dots are resolved first,
    // which accepts a/../docs. The root itself, its parent, a relative path and
    // "TestDataSibling/docs", which shares only leading characters, are all refused.
    const std::vector<Case> cases = {
        {(computer.testRoot / "docs").string(), true},
        {(computer.testRoot / "a" / ".." / "docs").string(), true},
        {computer.testRoot.string(), false},
        {computer.testRoot.string() + "Sibling/docs", false},
        {(computer.testRoot / "..").string(), false},
        {"relative/docs", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(refusalOf([&] { location.validateMCPSourceRoots(std::vector<std::string>{c.path}); }),
                  c.accepted ? "no stage failure" : outside);
    }
}

TEST(CommonDocumentsStorageLocation, SourceRootsLeaveOutStorageRepeatsAndFoldersInsideOthers)
{
    test::ScopedEnvironmentVariable hooks("TESSELLARIUM_ENABLE_MCP", nullptr);
    Computer computer;
    TessellariumOwnerMutationFreezeGate gate(computer.marker);
    const fs::path home = computer.folder.path() / "home";
    for (const char* name : {"Documents", "Desktop", "Downloads", "Documents/Projects"})
        fs::create_directories(home / name);
    fs::create_directories(computer.container / ".Tessellarium" / "inside");
    // Seven candidates shrink to three. Documents/../Desktop repeats Desktop, Projects lies inside
    // Documents, Missing does not exist, and the last lies inside the storage root, where a backup
    // would read its own output.
    const std::vector<fs::path> defaults = {home / "Documents", home / "Desktop", home / "Downloads",
                                            home / "Documents" / ".." / "Desktop", home / "Documents" / "Projects",
                                            home / "Missing", computer.container / ".Tessellarium" / "inside"};
    Location location(computer.places(true, true), {}, gate, [&] { return defaults; });
    // The result comes back in path order, not in the order supplied: Documents was given first
    // but Desktop leads.
    EXPECT_EQ(location.resolveSourceRoots(computer.container / ".Tessellarium"),
              (std::vector<fs::path>{home / "Desktop", home / "Documents", home / "Downloads"}));

    // Every place of the user's storage, the given root first, each once.
    EXPECT_EQ(location.knownStorageRoots(computer.container / ".Tessellarium"),
              (std::vector<fs::path>{computer.container / ".Tessellarium", computer.drive / ".Tessellarium",
                                     computer.container / "Tessellarium" / "FreeBackups",
                                     computer.drive / "Tessellarium" / "FreeBackups"}));
    // With no default folders the answer is an empty list rather than a refusal.
    Location none(computer.places(true, false), {}, gate, [] { return std::vector<fs::path>{}; });
    EXPECT_TRUE(none.resolveSourceRoots(computer.container / ".Tessellarium").empty());
}

} // namespace storage_location_test
