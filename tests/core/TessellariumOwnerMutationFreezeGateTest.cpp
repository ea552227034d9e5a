/*
 * Tests the gate that refuses changes to owner state while a freeze marker exists, and the hook
 * through which an authorization is verified. A gate is built from an optional marker path, looks
 * for the marker then, and can later be switched on with activate(). Both routes are checked,
 * along with the error that a refused change raises and the default place of the marker. The
 * authorization part works on one shared verifier, which its test sets and has to clear again so
 * that no later test inherits it.
 */
#include "core/TessellariumOwnerMutationFreezeGate.h"

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tess;
namespace fs = std::filesystem;

TEST(OwnerMutationFreezeGate, ActiveWheneverTheMarkerIsNotProvablyAbsent)
{
    test::TemporaryDirectory temporary;
    struct Case {
        const char* name;
        // Sets up one state inside a fresh folder and returns the path handed to the gate. An
        // empty optional stands for a marker location that could not be determined.
        std::function<std::optional<fs::path>(const fs::path&)> prepare;
        bool active;
    };
    const Case cases[] = {
        {"no marker",
         [](const fs::path& dir) { return dir / TessellariumOwnerMutationFreezeGate::kMarkerFileName; },
         false},
        {"marker file",
         [](const fs::path& dir) {
             auto marker = dir / TessellariumOwnerMutationFreezeGate::kMarkerFileName;
             std::ofstream(marker) << "{}";
             return marker;
         },
         true},
        {"empty folder of that name",
         [](const fs::path& dir) {
             auto marker = dir / TessellariumOwnerMutationFreezeGate::kMarkerFileName;
             // Whatever holds the name counts, so a directory freezes just as a regular file does.
             fs::create_directory(marker);
             return marker;
         },
         true},
        {"dangling symbolic link",
         [](const fs::path& dir) {
             auto marker = dir / TessellariumOwnerMutationFreezeGate::kMarkerFileName;
             // The target does not exist, so a check that follows links, such as fs::exists, would
             // answer false and miss this marker.
             fs::create_symlink(dir / "nowhere", marker);
             return marker;
         },
         true},
        {"settings folder is a plain file, so the marker cannot be examined",
         [](const fs::path& dir) {
             // A lookup below a plain file fails with ENOTDIR, which std::filesystem reports as
             // simply not found. The gate has to read it as frozen instead.
             std::ofstream(dir / "Tessellarium") << "x";
             return dir / "Tessellarium" / TessellariumOwnerMutationFreezeGate::kMarkerFileName;
         },
         true},
        {"location unknown", [](const fs::path&) { return std::optional<fs::path>(); }, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder, "0" to "5", so a marker left by one cannot freeze the
        // next.
        const fs::path dir = temporary.path() / std::to_string(index++);
        fs::create_directories(dir);
        TessellariumOwnerMutationFreezeGate gate(c.prepare(dir));
        EXPECT_EQ(gate.isActive(), c.active) << c.name;
    }
}

TEST(OwnerMutationFreezeGate, RefusalNamesTheActionAndTheStage)
{
    test::TemporaryDirectory temporary;
    const auto marker = temporary.path() / TessellariumOwnerMutationFreezeGate::kMarkerFileName;
    TessellariumOwnerMutationFreezeGate gate(marker);
    // The same call is refused further down, so letting it pass first shows that the refusal comes
    // from activate().
    EXPECT_NO_THROW(gate.ensureMutationAllowed("Maintaining storage"));

    gate.activate();
    try {
        gate.ensureMutationAllowed("Maintaining storage");
        // Without this a call that throws nothing would skip the catch block and the test would
        // pass.
        FAIL() << "an active freeze allowed a mutation";
    } catch (const BackupEngineError& error) {
        EXPECT_TRUE(error.isStageFailed("Fresh Installation owner freeze"));
        // The action text opens the sentence, so callers must pass a phrase that can stand as its
        // subject.
        EXPECT_EQ(error.message(), "Maintaining storage is unavailable while the exact Fresh Installation "
                                   "transaction preserves owner "
                                   "state.");
    }
}

TEST(OwnerMutationFreezeGate, RemovingTheMarkerLaterDoesNotLiftTheFreeze)
{
    test::TemporaryDirectory temporary;
    const auto marker = temporary.path() / TessellariumOwnerMutationFreezeGate::kMarkerFileName;
    std::ofstream(marker) << "{}";
    TessellariumOwnerMutationFreezeGate gate(marker);
    // Nothing has queried the gate yet, so it must have noted the marker during construction and
    // kept that finding.
    fs::remove(marker);
    EXPECT_TRUE(gate.isActive());
    EXPECT_THROW(gate.ensureMutationAllowed("Writing"), BackupEngineError);
}

TEST(OwnerMutationFreezeGate, DefaultMarkerLiesBesideTheSettingsFile)
{
    test::TemporaryDirectory temporary;
    // Set before the call, so that the path is derived from the temporary folder and not from the
    // environment of whoever runs the tests.
    test::ScopedEnvironmentVariable home("TESSELLARIUM_HOME", temporary.path().c_str());
    EXPECT_EQ(TessellariumOwnerMutationFreezeGate::defaultMarkerPath(),
              temporary.path() / "Tessellarium" / ".FreshInstallationOwnerMutationFreeze.json");
}

TEST(FreshInstallationAuthorization, WithoutAnInstalledVerifierEveryAuthorizationIsRefused)
{
    // The verifier outlives single tests, so it is cleared explicitly instead of being assumed
    // absent.
    setFreshInstallationOwnerMutationAuthorizationVerifier(nullptr);
    try {
        verifyFreshInstallationOwnerMutationAuthorization({std::string(64, 'a'), 1});
        FAIL() << "an authorization passed with nobody to verify it";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.stageTitle(), "Fresh Installation owner freeze");
    }

    std::vector<std::pair<std::string, std::int64_t>> seen;
    setFreshInstallationOwnerMutationAuthorizationVerifier(
        [&](const std::string& nonce, std::int64_t generation) { seen.emplace_back(nonce, generation); });
    verifyFreshInstallationOwnerMutationAuthorization({std::string(64, 'b'), 7});
    // Cleared before the assertions: the lambda refers to the local vector, and a failed ASSERT
    // returns early, which would leave a dangling reference installed.
    setFreshInstallationOwnerMutationAuthorizationVerifier(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(std::string(64, 'b'), std::int64_t{7}));
}
