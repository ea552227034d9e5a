/*
 * Checks the sentinel file that closes the shared Zira folder to changes. No file means open; an
 * empty regular file of mode 0600 with one link and the user's own ownership means closed;
 * anything else is refused and left as it is. The paths are derived from a container folder,
 * inspection sorts what lies there into one of three states, the admission check throws unless the
 * state is absent, and closing and opening make and remove the file. The launch's variant does the
 * same while holding two locks, and its test runs on a manual clock so that the lock timeouts cost
 * no real time.
 */
#include "warp-shared/TessellariumWarpSharedFreshMutationAdmission.h"

#include "platform/TimeSource.h"
#include "platform/base/Paths.h"
#include "tests/support/FileModes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using State = TessellariumWarpSharedWriteBoundarySentinelState;
using AdmissionPaths = TessellariumWarpSharedFreshMutationAdmissionPaths;

constexpr const char* kInspectedUnsafely = "The shared Zira write boundary could not be inspected safely.";
constexpr const char* kNotExact = "The shared Zira write boundary is not the exact managed sentinel.";

// Checks the kind here and returns the sentence for the caller to compare. A call that does not
// throw yields "no refusal", which matches none of the expected sentences, so a missing refusal
// fails the test too. Exceptions of other types pass through and fail it as well.
template <class Call>
std::string admissionRefusal(Call call, TessellariumWarpSharedFreshMutationAdmissionError::Kind kind)
{
    try {
        call();
    } catch (const TessellariumWarpSharedFreshMutationAdmissionError& error) {
        EXPECT_EQ(error.kind(), kind);
        return error.what();
    }
    return "no refusal";
}

std::string unavailable(const std::function<void()>& call)
{
    return admissionRefusal(call, TessellariumWarpSharedFreshMutationAdmissionError::Kind::unavailable);
}

// The mode is set explicitly because a newly created file gets its mode from the umask, commonly
// 0644, which would not be exact.
void makeExactSentinel(const fs::path& file)
{
    std::ofstream{file};
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// lstat describes a link itself, not its target, so the comparisons before and after also hold for
// the case where the sentinel's name is a link.
struct stat statusOf(const fs::path& file)
{
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0);
    return status;
}

TEST(TessellariumWarpSharedFreshMutationAdmission, PathsComeFromTheContainerAlone)
{
    test::TemporaryDirectory root;
    // Redirects the home lookup into the temporary folder for this scope, so that the make()
    // without an argument resolves beneath it.
    test::ScopedEnvironmentVariable home("TESSELLARIUM_HOME", root.path().c_str());
    const auto zira = root.path() / "group.io.quorvatel.Tessellarium" / "Zira";
    const auto paths = AdmissionPaths::make();
    EXPECT_EQ(paths.barrierFileURL, zira / ".fresh-installation-file-provider-writeback.freeze");
    EXPECT_EQ(paths.rootMutationLockFileURL, zira / "warp-mutation.lock");
    EXPECT_EQ(paths.cachedItemsMutationLockFileURL, zira / "warp-cached-items.lock");
    EXPECT_EQ(paths, AdmissionPaths::make(paths::appGroupContainer()));
    // Without a container there is no boundary, whatever folder another lookup would fall back to.
    EXPECT_EQ(unavailable([] { (void)AdmissionPaths::make(fs::path()); }),
              "The shared Zira write boundary is unavailable.");
}

TEST(TessellariumWarpSharedFreshMutationAdmission, ClosingAndOpeningMakeAndRemoveTheExactSentinel)
{
    test::TemporaryDirectory container;
    const auto paths = AdmissionPaths::make(container.path());
    const auto& sentinel = paths.barrierFileURL;
    // Not even the Zira folder exists yet: a missing parent counts as absent just as a missing
    // file does.
    EXPECT_EQ(inspectWriteBoundarySentinel(sentinel), State::absent);
    EXPECT_NO_THROW(checkFreshMutationAdmission(paths));

    closeSharedWarpWriteBoundary(paths);
    EXPECT_EQ(inspectWriteBoundarySentinel(sentinel), State::exactSentinel);
    EXPECT_EQ(test::modeOf(sentinel), 0600u);
    // Closing also had to make the Zira folder, open to its owner alone.
    EXPECT_EQ(test::modeOf(sentinel.parent_path()), 0700u);
    // The kind is closed, not unavailable, so a caller can tell a deliberate closure from a
    // boundary that could not be judged.
    EXPECT_EQ(admissionRefusal([&] { checkFreshMutationAdmission(paths); },
                               TessellariumWarpSharedFreshMutationAdmissionError::Kind::closed),
              "Fresh Installation is preserving Zira state.");

    // Closing again writes nothing: the same file, untouched.
    const auto before = statusOf(sentinel);
    int synchronized = 0;
    // The optional argument takes the place of the folder flush. The counter staying at 0 shows
    // that a call that changes nothing does not flush either.
    closeSharedWarpWriteBoundary(paths, [&](const fs::path&) { synchronized += 1; });
    const auto after = statusOf(sentinel);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The change time moves with every write or metadata change, so together with the inode it
    // rules out both a replaced and a rewritten file.
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(synchronized, 0);

    openSharedWarpWriteBoundary(paths);
    EXPECT_EQ(inspectWriteBoundarySentinel(sentinel), State::absent);
    EXPECT_NO_THROW(checkFreshMutationAdmission(paths));
    // The boundary is open already, so there is nothing to remove and nothing to flush.
    openSharedWarpWriteBoundary(paths, [&](const fs::path&) { synchronized += 1; });
    EXPECT_EQ(synchronized, 0);
}

// A new directory entry is sure to survive a crash only once its folder has been flushed, so
// closing has to report a failed flush. Opening may ignore one: if the removal were lost, the
// sentinel would be back and the boundary closed, which stops changes rather than letting them
// through.
TEST(TessellariumWarpSharedFreshMutationAdmission, OnlyClosingNeedsTheFolderFlushed)
{
    test::TemporaryDirectory container;
    const auto paths = AdmissionPaths::make(container.path());
    const auto failing = [](const fs::path&) {
        throw TessellariumWarpSharedPOSIXError(EIO,
                                               "The shared Zira state directory could not be synchronized.");
    };
    try {
        closeSharedWarpWriteBoundary(paths, failing);
        ADD_FAILURE() << "closed";
    } catch (const TessellariumWarpSharedPOSIXError& error) {
        EXPECT_EQ(error.code().value(), EIO);
        EXPECT_STREQ(error.what(), "The shared Zira state directory could not be synchronized.");
    }
    // The sentinel itself was made: opening removes it even though its removal cannot be flushed.
    ASSERT_EQ(inspectWriteBoundarySentinel(paths.barrierFileURL), State::exactSentinel);
    EXPECT_NO_THROW(openSharedWarpWriteBoundary(paths, failing));
    EXPECT_EQ(inspectWriteBoundarySentinel(paths.barrierFileURL), State::absent);
}

TEST(TessellariumWarpSharedFreshMutationAdmission, AnythingButTheExactSentinelIsUnsafeAndLeftAlone)
{
    // Each form breaks the exact sentinel in one respect, such as type, link count, size, mode or
    // owner, so that a dropped check in the inspection shows up as one named case.
    const struct {
        const char* form;
        std::function<void(const fs::path&)> make;
        // Only a privileged user can give a file away.
        bool needsPrivilege = false;
    } cases[] = {
        {"a link to an exact sentinel",
         [](const fs::path& file) {
             // The target is itself an exact sentinel, so only the link can be the reason for the
             // refusal; an inspection that followed links would accept it.
             makeExactSentinel(file.string() + ".target");
             fs::create_symlink(file.string() + ".target", file);
         }},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
        {"a hard-linked file",
         [](const fs::path& file) {
             makeExactSentinel(file);
             // The second name raises the link count to 2 while content, mode and owner stay
             // exact.
             fs::create_hard_link(file, file.string() + ".second");
         }},
        {"a file that is not empty",
         [](const fs::path& file) {
             makeExactSentinel(file);
             std::ofstream(file) << "x";
         }},
        {"a file of mode 0644",
         [](const fs::path& file) {
             makeExactSentinel(file);
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
         }},
        {"a file of mode 0400",
         [](const fs::path& file) {
             makeExactSentinel(file);
             // Narrower than 0600 and still refused: the mode must be equal, not merely private.
             fs::permissions(file, fs::perms::owner_read);
         }},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a file of another owner",
         [](const fs::path& file) {
             makeExactSentinel(file);
             ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        // Without root the lchown in that case would fail, so the case is passed over and the
        // others still run.
        if (c.needsPrivilege && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(c.form);
        test::TemporaryDirectory container;
        const auto paths = AdmissionPaths::make(container.path());
        // Closing normally makes this folder; here the item is planted by hand, so the folder must
        // exist first.
        fs::create_directories(paths.barrierFileURL.parent_path());
        c.make(paths.barrierFileURL);
        const auto before = statusOf(paths.barrierFileURL);

        EXPECT_EQ(inspectWriteBoundarySentinel(paths.barrierFileURL), State::unexpected);
        // The admission check words its refusal differently from closing and opening, though all
        // three meet the same unexpected state.
        EXPECT_EQ(unavailable([&] { checkFreshMutationAdmission(paths); }), kInspectedUnsafely);
        EXPECT_EQ(unavailable([&] { closeSharedWarpWriteBoundary(paths); }), kNotExact);
        // Opening must refuse as well, or it would delete an item that is not the sentinel.
        EXPECT_EQ(unavailable([&] { openSharedWarpWriteBoundary(paths); }), kNotExact);
        // Never repaired: the same item, unchanged.
        const auto after = statusOf(paths.barrierFileURL);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

TEST(TessellariumWarpSharedFreshMutationAdmission, ASentinelThatCannotBeLookedAtIsUnsafe)
{
    test::TemporaryDirectory container;
    // The Zira folder's name is taken by a file: lstat fails with ENOTDIR, not ENOENT.
    std::ofstream(container.path() / "Zira") << "x";
    const auto paths = AdmissionPaths::make(container.path());
    // Only a definite "no such file" counts as open. Any other lstat error leaves the question
    // undecided, and that is treated as unsafe.
    EXPECT_EQ(inspectWriteBoundarySentinel(paths.barrierFileURL), State::unexpected);
    EXPECT_EQ(unavailable([&] { checkFreshMutationAdmission(paths); }), kInspectedUnsafely);
}

TEST(TessellariumWarpSharedFreshMutationAdmission, TheFolderFlushNamesWhatFailed)
{
    test::TemporaryDirectory folder;
    try {
        // The function takes the sentinel's path and flushes the folder around it, so it is
        // "missing" that cannot be opened here. The last check passes although "file" does not
        // exist, because its folder does.
        synchronizeWarpStateDirectory(folder.path() / "missing" / "file");
        ADD_FAILURE() << "flushed";
    } catch (const TessellariumWarpSharedPOSIXError& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_STREQ(error.what(), "The shared Zira state directory could not be opened safely.");
    }
    EXPECT_NO_THROW(synchronizeWarpStateDirectory(folder.path() / "file"));
}

TEST(TessellariumWarpSharedFreshMutationAdmission, TheLaunchChangesTheBoundaryOnlyWithBothLocks)
{
    test::TemporaryDirectory container;
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    const auto paths = AdmissionPaths::make(container.path());
    // Lock waits measured on this source follow the virtual clock installed above.
    const auto waiting = TessellariumWarpSharedLockWaiting::ofTimeSource();
    // Closed and opened again, each under both locks, which are free again afterwards.
    setSharedWarpWriteBoundaryOpen(false, paths, waiting);
    EXPECT_EQ(inspectWriteBoundarySentinel(paths.barrierFileURL), State::exactSentinel);
    // Both locks are looked at after the change, since one left held would block the next change
    // until its timeout.
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());
    EXPECT_TRUE(warpCachedItemsLockSemaphore()->isAvailable());
    setSharedWarpWriteBoundaryOpen(true, paths, waiting);
    EXPECT_EQ(inspectWriteBoundarySentinel(paths.barrierFileURL), State::absent);
    // Either lock held elsewhere: after its 5 s the change is refused and the sentinel stays as it was.
    for (const bool holdsCachedItems : {false, true}) {
        SCOPED_TRACE(holdsCachedItems ? "cached-items lock held" : "mutation lock held");
        // Nobody holds the lock at this point, so a wait of zero seconds is enough. The variable
        // must live to the end of the round, because the lock has to stay held during the attempt
        // below.
        auto held = holdsCachedItems ? acquireWarpCachedItemsLock(std::chrono::seconds(0),
                                                                  paths.barrierFileURL.parent_path(), waiting)
                                     : acquireWarpMutationLock(std::chrono::seconds(0),
                                                               paths.barrierFileURL.parent_path(), waiting);
        const auto before = clock->now();
        try {
            setSharedWarpWriteBoundaryOpen(false, paths, waiting);
            ADD_FAILURE() << "closed without both locks";
        } catch (const TessellariumWarpSharedPOSIXError& error) {
            EXPECT_STREQ(error.what(),
                         "Another Tessellarium file change is still finishing. Please try again.");
        }
        // Virtual time: the refusal may come only after the full wait, not at the first failed
        // try.
        EXPECT_GE(clock->now() - before, std::chrono::seconds(5));
        EXPECT_EQ(inspectWriteBoundarySentinel(paths.barrierFileURL), State::absent);
        // The lock taken first is given back when the second cannot be had.
        EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable() || !holdsCachedItems);
    }
    // An unexpected sentinel is refused under the locks and left in place.
    std::ofstream(paths.barrierFileURL) << "not ours";
    EXPECT_EQ(unavailable([&] { setSharedWarpWriteBoundaryOpen(true, paths, waiting); }), kNotExact);
    EXPECT_EQ(inspectWriteBoundarySentinel(paths.barrierFileURL), State::unexpected);
    // The refusal leaves through an exception, and the mutation lock must be released on that path
    // too.
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());
}

} // namespace
} // namespace tess
