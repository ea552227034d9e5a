/*
 * Runs the settings store against real files in a temporary home: typed reads, migration of legacy
 * values, writes, the freeze, repair of unreadable files, and the seed-recovery and Fresh
 * Installation restores. The fixture builds a gate and a store over one folder, and tests alter
 * the file directly to act as another process or as damage. Faults injected at named write steps
 * show what a failed write leaves behind. Results are read both through the store and by decoding
 * the file again, because the two have to agree after success and after failure.
 */
#include "core/TessellariumSettingsStore.h"

#include "core/TessellariumAuthoritativeFilePersistence.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "platform/UserDefaults.h"
#include "platform/base/Crypto.h"
#include "tests/core/AuthoritativeFaultInjection.h"
#include "tests/support/FileModes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

using namespace tess;
using plist::Value;
namespace fs = std::filesystem;
using PersistenceKind = TessellariumAuthoritativeFilePersistenceError::Kind;
using test::modeOf;
using test::ScopedFaultInjector;

namespace {

// One text serves two routes: setValue() and removeValue() record it as the latest error, while
// clearAll() and the surface methods throw it as a stage failure.
constexpr const char* kFrozen =
    "Settings cannot change while a Fresh Installation transaction or an uninspectable "
    "retained authority preserves owner state.";

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, so a test
// expecting content fails on the comparison.
std::string readRaw(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives nullopt when f returns normally. An exception of another type is not caught here and fails
// the test.
template <class F> std::optional<PersistenceKind> persistenceKindThrownBy(F&& f)
{
    try {
        f();
    } catch (const TessellariumAuthoritativeFilePersistenceError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Gives the stage title and message of a stage failure. Both a normal return and a
// BackupEngineError of another kind give nullopt, so a comparison with an expected pair fails in
// either case.
template <class F> std::optional<std::pair<std::string, std::string>> stageFailureOf(F&& f)
{
    try {
        f();
    } catch (const BackupEngineError& error) {
        if (error.kind() == BackupEngineError::Kind::stageFailed)
            return std::make_pair(error.stageTitle(), error.message());
    }
    return std::nullopt;
}

// The order of the members matters, since they are initialized from top to bottom: the temporary
// folder must exist before the environment variable points to it, and the paths below are built
// from it.
class SettingsStoreTest : public ::testing::Test {
protected:
    test::TemporaryDirectory home;
    test::ScopedEnvironmentVariable root{"TESSELLARIUM_HOME", home.path().c_str()};
    fs::path folder = home.path() / "Tessellarium";
    fs::path settingsFile = folder / "Settings.plist";
    fs::path marker = folder / ".FreshInstallationOwnerMutationFreeze.json";
    // Lies outside the settings folder, so removing that folder leaves it alone. The test and the
    // store share this one object, which lets a test see directly which keys a migration has
    // cleared.
    std::shared_ptr<UserDefaults> legacy =
        std::make_shared<UserDefaults>("legacy", home.path() / "legacy.plist");
    // Held by the fixture because the store keeps consulting it: activating it later changes what
    // an existing store answers.
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> gate;

    // The missing location selects the default file under TESSELLARIUM_HOME. A second call
    // destroys the gate of the first, so a store made earlier must not be used after it.
    std::unique_ptr<TessellariumSettingsStore> makeStore()
    {
        // The settings file lies at the default location, so the store also consults this gate.
        gate = std::make_unique<TessellariumOwnerMutationFreezeGate>(marker);
        return std::make_unique<TessellariumSettingsStore>(legacy, std::nullopt, *gate);
    }

    // Has to run before makeStore() if the gate is to find the marker, because the gate looks for
    // it while being built.
    void placeMarker()
    {
        fs::create_directories(folder);
        std::ofstream(marker) << "{}";
    }

    // The modes are set explicitly because those given at creation depend on the umask. 0700 and
    // 0600 are what the store itself uses. An existing file is rewritten in place, without the
    // store being told.
    void writeSettingsRaw(std::string_view bytes, mode_t mode = 0600)
    {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        std::ofstream(settingsFile, std::ios::binary) << bytes;
        ::chmod(settingsFile.c_str(), mode);
    }

    void writeSettings(const plist::Dictionary& values, mode_t mode = 0600)
    {
        const auto bytes = plist::encodeBinary(Value(values));
        writeSettingsRaw(std::string(bytes.begin(), bytes.end()), mode);
    }

    // Decodes what is on disk, past anything the store remembers and past its fallback to legacy
    // values.
    plist::Dictionary fileValues()
    {
        const std::string raw = readRaw(settingsFile);
        return TessellariumSettingsStore::decodeSettingsDictionary(
            TessellariumSettingsStore::Bytes(raw.begin(), raw.end()));
    }

    // Finds files whose names carry ".tessellarium-", as the evidence copies of unreadable
    // settings do. An empty result shows that a write left no such file behind. Sorted because
    // directory iteration has no defined order.
    std::vector<std::string> companionNames()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const auto name = entry.path().filename().string();
            if (name.find(".tessellarium-") != std::string::npos)
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Takes the keys from the surface itself, so the set stays exact when the surface changes. The
    // value true is arbitrary.
    static plist::Dictionary handoffValues()
    {
        plist::Dictionary values;
        for (const auto& key : setupHandoffSettingsSurface().keysToSet)
            values.emplace(key, Value(true));
        return values;
    }

    // Each value contains its own key, so a value stored under the wrong key would show in the
    // comparison.
    static plist::Dictionary appConfigurationValues()
    {
        plist::Dictionary values;
        for (const auto& key : appConfigurationSettingsKeys())
            values.emplace(key, Value("restored " + key));
        return values;
    }
};

} // namespace

TEST_F(SettingsStoreTest, AuthoritativeKeysAreTheTwentyEight)
{
    // Adding or dropping an authoritative key breaks these counts, so both forms have to be
    // changed together with them.
    EXPECT_EQ(TessellariumSettingsStore::authoritativeSettingsKeyList().size(), 28u);
    EXPECT_EQ(TessellariumSettingsStore::authoritativeSettingsKeys().size(), 28u);
    EXPECT_EQ(TessellariumSettingsStore::defaultSettingsURL(), settingsFile);
}

TEST_F(SettingsStoreTest, WithoutAFileReadsGiveNothingAndTheFirstWriteCreatesAPrivateBinaryPlist)
{
    auto store = makeStore();
    // An absent key reads as false or 0 in the typed calls. A caller that must tell absence from a
    // stored false or 0 has to use object().
    EXPECT_FALSE(store->object("TessellariumInternetUsagePolicy").has_value());
    EXPECT_FALSE(store->boolean("TessellariumGuidedSetupCompletedV1"));
    EXPECT_EQ(store->integer("TessellariumCustomUploadMegabitsPerSecond"), 0);
    EXPECT_TRUE(store->synchronize());
    // Neither reads nor synchronize() may create the file, so the first setValue() below is what
    // brings it and its modes into being.
    EXPECT_FALSE(fs::exists(settingsFile));

    store->setValue(Value("paused"), "TessellariumInternetUsagePolicy");
    store->setValue(Value(plist::Array{Value("/Users/owner/Documents")}), "SavedSourceDirectoryPaths");
    // A date joins the text and the array so that three different kinds of value have to survive
    // the encoding.
    store->setValue(Value(plist::dateFrom(std::chrono::system_clock::now())),
                    "TessellariumRenterdConsensusNextAutomaticSizeCheckAt.v1");
    EXPECT_FALSE(store->latestPersistenceErrorDescription().has_value())
        << *store->latestPersistenceErrorDescription();
    EXPECT_EQ(modeOf(settingsFile), 0600);
    EXPECT_EQ(modeOf(folder), 0700);
    // These eight bytes open a binary property list; the XML form would start differently.
    EXPECT_EQ(readRaw(settingsFile).substr(0, 8), "bplist00");
    EXPECT_TRUE(companionNames().empty());

    // Checked by libplist's own converter and by an independent reader.
    const auto converted = home.path() / "converted.xml";
    EXPECT_EQ(
        std::system(("plistutil -i '" + settingsFile.string() + "' -o '" + converted.string() + "'").c_str()),
        0);
    EXPECT_NE(readRaw(converted).find("<string>paused</string>"), std::string::npos);
    // This second reader is optional and skipped where python3 or its plistlib is missing, whereas
    // plistutil above is required for the test to pass.
    if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") == 0) {
        const std::string check =
            "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
            "sys.exit(0 if d['TessellariumInternetUsagePolicy']=='paused' and "
            "d['SavedSourceDirectoryPaths']==['/Users/owner/Documents'] else 1)\" '" +
            settingsFile.string() + "'";
        EXPECT_EQ(std::system(check.c_str()), 0);
    }

    // A new store has seen none of the earlier calls, so these values must come from the disk.
    auto reopened = makeStore();
    EXPECT_EQ(reopened->string("TessellariumInternetUsagePolicy"), "paused");
    EXPECT_EQ(reopened->stringArray("SavedSourceDirectoryPaths"),
              (std::vector<std::string>{"/Users/owner/Documents"}));
}

TEST_F(SettingsStoreTest, TypedReadsFollowTheValueKind)
{
    // None of these keys is an authoritative one, and they are still read from the file.
    writeSettings({{"text", Value("true")},
                   {"number", Value(20)},
                   {"real", Value(2.75)},
                   {"flag", Value(true)},
                   {"blob", Value(plist::Data{1, 2})}});
    auto store = makeStore();
    EXPECT_FALSE(store->boolean("text")) << "text never reads as a Boolean";
    EXPECT_EQ(store->integer("text"), 0);
    EXPECT_EQ(store->integer("number"), 20);
    EXPECT_EQ(store->doubleValue("number"), 20.0);
    // The fraction is dropped and not rounded: 2.75 reads as 2.
    EXPECT_EQ(store->integer("real"), 2);
    EXPECT_TRUE(store->boolean("number"));
    EXPECT_EQ(store->integer("flag"), 1);
    EXPECT_EQ(store->data("blob"), (plist::Data{1, 2}));
    // Text and data are not converted: the number 20 does not read as "20", nor the text as bytes.
    EXPECT_FALSE(store->string("number").has_value());
    EXPECT_FALSE(store->data("text").has_value());
}

TEST_F(SettingsStoreTest, ALegacyValueIsReturnedAndMovedIntoTheFile)
{
    ASSERT_TRUE(legacy->set(Value("custom"), "TessellariumInternetUsagePolicy"));
    auto store = makeStore();
    // The read itself triggers the move. After this one call the file holds the value and the
    // legacy key is gone, which the next two lines check.
    EXPECT_EQ(store->string("TessellariumInternetUsagePolicy"), "custom");
    EXPECT_EQ(fileValues().at("TessellariumInternetUsagePolicy"), Value("custom"));
    EXPECT_FALSE(legacy->object("TessellariumInternetUsagePolicy").has_value());
}

TEST_F(SettingsStoreTest, WithTheFreezeMarkerALegacyValueIsReturnedButNothingMoves)
{
    ASSERT_TRUE(legacy->set(Value("custom"), "TessellariumInternetUsagePolicy"));
    placeMarker();
    auto store = makeStore();
    EXPECT_EQ(store->string("TessellariumInternetUsagePolicy"), "custom");
    // The value is returned without being written anywhere, so the legacy copy remains the sole
    // one and must not be cleared.
    EXPECT_FALSE(fs::exists(settingsFile));
    EXPECT_EQ(legacy->string("TessellariumInternetUsagePolicy"), "custom");
    // A frozen migration answers false and does not throw, and it leaves the legacy keys in place.
    EXPECT_FALSE(store->migrateLegacyValues(TessellariumSettingsStore::authoritativeSettingsKeys()));
    EXPECT_EQ(legacy->string("TessellariumInternetUsagePolicy"), "custom");
}

TEST_F(SettingsStoreTest, MigrationKeepsTheFilesValuesAndClearsTheLegacyKeys)
{
    writeSettings({{"TessellariumRedundancyPreset.v1", Value("file")}});
    // The same key exists on both sides with different values. The file's value wins, and the
    // legacy one is dropped without being copied.
    ASSERT_TRUE(legacy->set(Value("legacy"), "TessellariumRedundancyPreset.v1"));
    ASSERT_TRUE(legacy->set(Value(50), "TessellariumCustomDownloadMegabitsPerSecond"));
    ASSERT_TRUE(legacy->set(Value("unrelated"), "SomeOtherKey"));
    auto store = makeStore();
    std::lock_guard guard(store->lock());
    EXPECT_TRUE(store->migrateLegacyValues(TessellariumSettingsStore::authoritativeSettingsKeys()));
    EXPECT_EQ(fileValues(), (plist::Dictionary{{"TessellariumRedundancyPreset.v1", Value("file")},
                                               {"TessellariumCustomDownloadMegabitsPerSecond", Value(50)}}));
    // Keys outside the requested set stay, since the legacy defaults can hold entries that are no
    // settings of this store.
    EXPECT_EQ(legacy->dictionaryRepresentation(), (plist::Dictionary{{"SomeOtherKey", Value("unrelated")}}));
}

TEST_F(SettingsStoreTest, ALegacyValueThatIsNoSettingsValueIsNeitherReturnedNorMoved)
{
    // A legacy file written elsewhere whose "TessellariumWarpDeviceID" text is not UTF-8: a valid file
    // with the value's bytes swapped.
    plist::Dictionary valid{{"TessellariumWarpDeviceID", Value("ab")}, {"ok", Value(1)}};
    auto encoded = plist::encodeBinary(Value(valid));
    const std::string needle = "Rab"; // ASCII string marker 0x52 followed by "ab"
    auto found = std::search(encoded.begin(), encoded.end(), needle.begin(), needle.end());
    ASSERT_NE(found, encoded.end());
    // The marker byte still announces two characters, so the file stays well formed. The byte 0xff
    // never occurs in UTF-8, so the text itself is invalid.
    found[1] = 0xff;
    found[2] = 0xff;
    {
        std::ofstream out(legacy->file(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(encoded.data()),
                  static_cast<std::streamsize>(encoded.size()));
    }
    // Proves that the legacy defaults still hand out the altered value. Otherwise the store could
    // return nothing merely because nothing was there.
    ASSERT_TRUE(legacy->object("TessellariumWarpDeviceID").has_value());

    auto store = makeStore();
    EXPECT_FALSE(store->object("TessellariumWarpDeviceID").has_value());
    std::lock_guard guard(store->lock());
    // Succeeds although no value was moved: an invalid value counts as dealt with, and its legacy
    // key is cleared so that it is not met again.
    EXPECT_TRUE(store->migrateLegacyValues({"TessellariumWarpDeviceID"}));
    EXPECT_FALSE(fs::exists(settingsFile)) << "nothing was moved, so nothing was written";
    EXPECT_FALSE(legacy->object("TessellariumWarpDeviceID").has_value());
}

TEST_F(SettingsStoreTest, TheFreezeBlocksEveryChange)
{
    writeSettings({{"TessellariumInternetUsagePolicy", Value("automatic")}});
    // Raw bytes are compared at the end, not decoded values, so a needless rewrite with a
    // different encoding would be noticed too.
    const std::string before = readRaw(settingsFile);
    placeMarker();
    auto store = makeStore();
    EXPECT_FALSE(store->isWritable());

    store->setValue(Value("paused"), "TessellariumInternetUsagePolicy");
    EXPECT_EQ(store->latestPersistenceErrorDescription(), kFrozen);
    store->removeValue("TessellariumInternetUsagePolicy");
    EXPECT_EQ(store->latestPersistenceErrorDescription(), kFrozen);
    // Unlike the two calls above, which record the refusal, clearAll() throws it, so the caller
    // cannot take the settings for cleared.
    EXPECT_EQ(
        stageFailureOf([&] { store->clearAll(TessellariumSettingsStore::authoritativeSettingsKeys()); }),
        std::make_pair(std::string("Fresh Installation owner freeze"), std::string(kFrozen)));
    EXPECT_EQ(readRaw(settingsFile), before);
    EXPECT_EQ(store->string("TessellariumInternetUsagePolicy"), "automatic");
}

TEST_F(SettingsStoreTest, AnActiveGateBlocksTheStoreAtTheDefaultLocationOnly)
{
    auto store = makeStore();
    EXPECT_TRUE(store->isWritable());
    // No marker file exists here, so the refusal comes from the gate object alone.
    gate->activate();
    EXPECT_FALSE(store->isWritable());
    store->setValue(Value(1), "TessellariumGuidedSetupVersion");
    EXPECT_EQ(store->latestPersistenceErrorDescription(), kFrozen);

    // Gets the same activated gate, but the location differs from the default one and so the gate
    // has no say.
    TessellariumSettingsStore elsewhere(legacy, home.path() / "Other" / "Settings.plist", *gate);
    EXPECT_TRUE(elsewhere.isWritable()) << "a store elsewhere looks only at the marker beside its file";
}

TEST_F(SettingsStoreTest, ApplyAndPersistRefusesEmptyKeysAndInvalidValuesRecordingNothing)
{
    auto store = makeStore();
    std::lock_guard guard(store->lock());
    const struct {
        const char* name;
        plist::Dictionary values;
        std::set<std::string> removals;
    } cases[] = {
        {"empty key", {{"", Value(1)}}, {}},
        {"invalid value", {{"k", Value(std::string("\xff"))}}, {}},
        {"empty removal", {}, {""}},
    };
    for (const auto& c : cases) {
        // Bad input is refused by throwing, and the latest error stays empty because that record
        // belongs to calls such as setValue().
        EXPECT_EQ(
            persistenceKindThrownBy([&] { store->applyAndPersist(c.values, c.removals, false, nullptr); }),
            PersistenceKind::candidateUnreadable)
            << c.name;
        EXPECT_FALSE(store->latestPersistenceErrorDescription().has_value()) << c.name;
    }
    store->setValue(Value(std::string("\xff")), "");
    // The message inserts the key, so an empty key leaves two spaces in a row.
    EXPECT_EQ(store->latestPersistenceErrorDescription(), "The value for  is not a valid settings value.");
    store->setValue(Value(3), "");
    // The successful write also clears the error recorded by the call before it.
    EXPECT_FALSE(store->latestPersistenceErrorDescription().has_value()) << "setValue accepts any key";
}

TEST_F(SettingsStoreTest, AnUndecodableFileIsPreservedAndOnlyARepairWriteReplacesIt)
{
    writeSettingsRaw("definitely not a property list");
    auto store = makeStore();
    // An ordinary write may not replace bytes that cannot be decoded, since that would destroy
    // whatever they still hold.
    store->setValue(Value("x"), "TessellariumWarpDeviceID");
    EXPECT_EQ(store->latestPersistenceErrorDescription(),
              "Settings.plist is unreadable or unsafe and was preserved unchanged.");
    EXPECT_EQ(readRaw(settingsFile), "definitely not a property list");
    EXPECT_FALSE(store->synchronize());

    {
        std::lock_guard guard(store->lock());
        // The third argument, true, permits the repair: the unreadable bytes are kept in a
        // companion file and a new file takes their place, holding nothing but the values given
        // here.
        store->applyAndPersist({{"TessellariumWarpDeviceID", Value("x")}}, {}, true, nullptr);
    }
    EXPECT_EQ(fileValues(), (plist::Dictionary{{"TessellariumWarpDeviceID", Value("x")}}));
    // The name ends in the SHA-256 of the preserved bytes, so it can be checked against the
    // content, and the same bytes lead to the same name.
    const auto evidence = folder / (".Settings.plist.tessellarium-unreadable-" +
                                    crypto::sha256Hex(crypto::bytesOf("definitely not a property list")));
    EXPECT_EQ(readRaw(evidence), "definitely not a property list");
    EXPECT_EQ(modeOf(evidence), 0600);
    // The same call answered false while the file was unreadable, so its result follows the state
    // of the file on disk.
    EXPECT_TRUE(store->synchronize());
}

TEST_F(SettingsStoreTest, AFailedRepairWritePutsTheUnreadableBytesBack)
{
    writeSettingsRaw("garbage");
    auto store = makeStore();
    // The first write is the evidence copy; the second is the replacement that fails.
    ScopedFaultInjector fault(AuthoritativeWriteStep::readBack, 2);
    {
        std::lock_guard guard(store->lock());
        EXPECT_EQ(persistenceKindThrownBy([&] {
                      store->applyAndPersist({{"TessellariumWarpDeviceID", Value("x")}}, {}, true, nullptr);
                  }),
                  PersistenceKind::persistedMismatch);
    }
    // Reading back happens after the rename, so the new content was already in place and had to be
    // exchanged for the old bytes. An ordinary write that fails at this step keeps its new value
    // instead.
    EXPECT_EQ(readRaw(settingsFile), "garbage");
    EXPECT_TRUE(companionNames().empty()) << "the evidence made for the attempt is withdrawn";
}

TEST_F(SettingsStoreTest, AGroupReadableFileIsReadAndMadeOwnerOnly)
{
    // Mode 0644 lets others read the file. That is corrected during the read and not treated as a
    // reason to refuse it, so no error is recorded.
    writeSettings({{"TessellariumGuidedSetupCompletedV1", Value(true)}}, 0644);
    auto store = makeStore();
    EXPECT_TRUE(store->boolean("TessellariumGuidedSetupCompletedV1"));
    EXPECT_EQ(modeOf(settingsFile), 0600);
    EXPECT_FALSE(store->latestPersistenceErrorDescription().has_value());
}

TEST_F(SettingsStoreTest, UnsafeFilesAreNeverReadNorReplaced)
{
    const auto elsewhere = home.path() / "elsewhere.plist";
    {
        // The link's target is a valid settings file holding k, so if nothing is read below, the
        // reason is the link and not the content.
        auto bytes = plist::encodeBinary(Value(plist::Dictionary{{"k", Value(1)}}));
        std::ofstream(elsewhere, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    fs::create_symlink(elsewhere, settingsFile);
    auto store = makeStore();
    EXPECT_FALSE(store->object("k").has_value());
    store->setValue(Value(2), "k");
    EXPECT_EQ(store->latestPersistenceErrorDescription(),
              "Settings.plist is unreadable or unsafe and was preserved unchanged.");
    std::lock_guard guard(store->lock());
    // Even a write that permits repair is refused. Repair covers content that cannot be decoded,
    // not a file of the wrong type.
    EXPECT_EQ(persistenceKindThrownBy([&] {
                  store->applyAndPersist({{"k", Value(3)}}, {}, true, nullptr);
              }),
              PersistenceKind::existingAuthorityUnreadable);
    // The link is still a link: no regular file was renamed over it, and no evidence copy was made
    // of its target.
    EXPECT_TRUE(fs::is_symlink(settingsFile));
    EXPECT_TRUE(companionNames().empty());
}

TEST_F(SettingsStoreTest, AFileChangedBehindTheStoreIsNotOverwrittenUntilReload)
{
    auto store = makeStore();
    store->setValue(Value("one"), "TessellariumWarpDeviceID");
    // Acts as another process: the file now differs from what the store wrote last, and the store
    // has not been told.
    writeSettings({{"TessellariumWarpDeviceID", Value("other process")}});

    store->setValue(Value("two"), "TessellariumWarpDeviceID");
    // The write has to fail here, otherwise "two" would silently overwrite the other process's
    // value.
    EXPECT_NE(store->latestPersistenceErrorDescription(), std::nullopt);
    EXPECT_EQ(fileValues().at("TessellariumWarpDeviceID"), Value("other process"));
    EXPECT_TRUE(companionNames().empty());

    // Takes the file's present content as the new basis, after which the same write that was just
    // refused succeeds.
    store->reload();
    EXPECT_EQ(store->string("TessellariumWarpDeviceID"), "other process");
    store->setValue(Value("two"), "TessellariumWarpDeviceID");
    EXPECT_FALSE(store->latestPersistenceErrorDescription().has_value());
    EXPECT_EQ(fileValues().at("TessellariumWarpDeviceID"), Value("two"));
}

TEST_F(SettingsStoreTest, AWriteThatFailsAfterItsRenameDoesNotLeaveTheStoreStuck)
{
    // Both steps come after the rename, so the new value is on disk even though the write reports
    // failure.
    for (const auto step : {AuthoritativeWriteStep::syncParentFolder, AuthoritativeWriteStep::readBack}) {
        // Each round starts from an empty folder and a new store, so nothing from the previous
        // step carries over.
        fs::remove_all(folder);
        auto store = makeStore();
        store->setValue(Value(1), "TessellariumGuidedSetupVersion");
        {
            // The injector lives to the end of this block, so the write of 3 further down runs
            // without a fault.
            ScopedFaultInjector fault(step);
            store->setValue(Value(2), "TessellariumGuidedSetupVersion");
        }
        EXPECT_TRUE(store->latestPersistenceErrorDescription().has_value())
            << "the failure is still reported";
        EXPECT_EQ(fileValues().at("TessellariumGuidedSetupVersion"), Value(2));
        // If the store still took 1 for the file's content, it would see the 2 as a foreign change
        // and refuse each further write until reload().
        EXPECT_EQ(store->integer("TessellariumGuidedSetupVersion"), 2)
            << "the store reads what the file holds";

        store->setValue(Value(3), "TessellariumGuidedSetupVersion");
        EXPECT_FALSE(store->latestPersistenceErrorDescription().has_value())
            << "a later write succeeds: " << store->latestPersistenceErrorDescription().value_or("");
        EXPECT_EQ(fileValues().at("TessellariumGuidedSetupVersion"), Value(3));
        EXPECT_TRUE(companionNames().empty());
    }
}

TEST_F(SettingsStoreTest, FailuresBeforeTheRenameChangeNothingAndLeaveNoTemporaryFile)
{
    // The last of these steps is the rename itself. When it fails the target is still the old
    // file, so value 1 must remain both on disk and in the store.
    for (const auto step :
         {AuthoritativeWriteStep::createTemporaryFile, AuthoritativeWriteStep::writeBytes,
          AuthoritativeWriteStep::syncTemporaryFile, AuthoritativeWriteStep::closeTemporaryFile,
          AuthoritativeWriteStep::replaceTarget}) {
        fs::remove_all(folder);
        auto store = makeStore();
        store->setValue(Value(1), "TessellariumGuidedSetupVersion");
        {
            ScopedFaultInjector fault(step);
            store->setValue(Value(2), "TessellariumGuidedSetupVersion");
        }
        EXPECT_TRUE(store->latestPersistenceErrorDescription().has_value());
        EXPECT_EQ(fileValues().at("TessellariumGuidedSetupVersion"), Value(1));
        EXPECT_EQ(store->integer("TessellariumGuidedSetupVersion"), 1);
        EXPECT_TRUE(companionNames().empty());
    }
}

TEST_F(SettingsStoreTest, ClearAllRemovesTheFileItsPreviousCopyAndTheLegacyKeys)
{
    auto store = makeStore();
    store->setValue(Value("x"), "TessellariumWarpDeviceID");
    const auto previous = TessellariumAuthoritativeFilePersistence::previousCopyURL(settingsFile);
    // Planted directly as a previous copy. Its content is no property list, which shows that
    // clearing does not depend on being able to decode it.
    TessellariumAuthoritativeFilePersistence::writeAuthoritativeFile({'o', 'l', 'd'}, previous, 0600,
                                                                     std::nullopt, nullptr);
    ASSERT_TRUE(legacy->set(Value("y"), "TessellariumRedundancyPreset.v1"));
    ASSERT_TRUE(legacy->set(Value("z"), "Unrelated"));

    store->clearAll(TessellariumSettingsStore::authoritativeSettingsKeys());
    EXPECT_FALSE(fs::exists(settingsFile));
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_EQ(legacy->dictionaryRepresentation(), (plist::Dictionary{{"Unrelated", Value("z")}}));
    // The value is neither remembered from before the clearing nor found again in the legacy
    // defaults.
    EXPECT_FALSE(store->object("TessellariumWarpDeviceID").has_value());
}

TEST_F(SettingsStoreTest, SetupSurfacesMustMatchExactly)
{
    auto store = makeStore();
    const auto& handoff = setupHandoffSettingsSurface();
    // Copies of the surface's set, one with a key fewer and one with a key more. Both must be
    // refused, so neither a subset nor a superset passes for the exact surface.
    auto missingRemoval = handoff.keysToRemove;
    missingRemoval.erase(missingRemoval.begin());
    auto extraRemoval = handoff.keysToRemove;
    extraRemoval.insert("TessellariumGuidedSetupVersion");
    plist::Dictionary completion;
    for (const auto& key : setupCompletionSettingsSurface().keysToSet)
        completion.emplace(key, Value(true));
    auto completionStillSubmitting = completion;
    // emplace adds nothing when the key is already present, so this case differs from a valid
    // completion only while the flag is not among the keys to set.
    completionStillSubmitting.emplace("TessellariumGuidedSetupSeedRecoverySubmittedV1", Value(true));

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* stage;
    };
    const Case cases[] = {
        {"hand-off missing a removal",
         [&] { store->applySetupHandoffSurface(handoffValues(), missingRemoval); },
         "Seed recovery setup handoff"},
        {"hand-off with an extra removal",
         [&] { store->applySetupHandoffSurface(handoffValues(), extraRemoval); },
         "Seed recovery setup handoff"},
        {"completion still setting the submitted flag",
         [&] {
             store->applySetupCompletionSurface(completionStillSubmitting,
                                                setupCompletionSettingsSurface().keysToRemove);
         },
         "Seed recovery setup completion"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            stageFailureOf(c.call),
            std::make_pair(std::string(c.stage),
                           std::string("The Setup transition did not provide its exact seed-free settings "
                                       "surface.")))
            << c.name;
        // No file appears, so the surface is checked before anything is written.
        EXPECT_FALSE(fs::exists(settingsFile)) << c.name;
    }

    // This key is one the hand-off removes, so its absence afterwards shows that removals take
    // effect in the same call as the new values.
    store->setValue(Value("seed"), "TessellariumGuidedSetupVerifiedSeedRecordKindV1");
    store->applySetupHandoffSurface(handoffValues(), handoff.keysToRemove);
    auto expected = handoffValues();
    EXPECT_EQ(fileValues(), expected);
    store->applySetupCompletionSurface(completion, setupCompletionSettingsSurface().keysToRemove);
    // Exactly the completion values remain. Whatever the hand-off had set must therefore be set
    // again or removed by the completion surface.
    EXPECT_EQ(fileValues(), completion);
}

TEST_F(SettingsStoreTest, AppConfigurationRestoreNeedsAllNineKeysAndRepairsAnUnreadableFile)
{
    writeSettingsRaw("corrupt");
    auto store = makeStore();
    std::lock_guard guard(store->lock());
    auto eight = appConfigurationValues();
    // Eight keys of nine are refused before the file is touched, so the corrupt bytes are still
    // there and no repair has begun.
    eight.erase(eight.begin());
    EXPECT_EQ(
        stageFailureOf([&] { store->restoreAppConfigurationSettings(eight); }),
        std::make_pair(
            std::string("Seed recovery settings restore"),
            std::string("Seed recovery did not provide the exact app-configuration settings surface.")));
    EXPECT_EQ(readRaw(settingsFile), "corrupt");

    // With all nine keys the restore goes ahead as a repair: it replaces the unreadable file and
    // keeps the old bytes under their hash.
    store->restoreAppConfigurationSettings(appConfigurationValues());
    EXPECT_EQ(fileValues(), appConfigurationValues());
    EXPECT_EQ(readRaw(folder / (".Settings.plist.tessellarium-unreadable-" +
                                crypto::sha256Hex(crypto::bytesOf("corrupt")))),
              "corrupt");
}

TEST_F(SettingsStoreTest, EverySurfaceReportsTheFreezeFirst)
{
    placeMarker();
    auto store = makeStore();
    // The empty arguments would also fail the check for an exact surface. Getting the freeze text
    // shows that the freeze is tested first. applyValues() reports under the general freeze stage,
    // the other three under their own.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Seed recovery setup handoff", [&] { store->applySetupHandoffSurface({}, {}); }},
        {"Seed recovery setup completion", [&] { store->applySetupCompletionSurface({}, {}); }},
        {"Fresh Installation owner freeze",
         [&] {
             store->applyValues({{"k", Value(1)}});
         }},
        {"Seed recovery settings restore", [&] { store->restoreAppConfigurationSettings({}); }},
    };
    for (const auto& [stage, call] : cases)
        EXPECT_EQ(stageFailureOf(call), std::make_pair(std::string(stage), std::string(kFrozen))) << stage;
    EXPECT_FALSE(fs::exists(settingsFile));
}

// Installs a verifier that accepts one nonce and generation, counts its calls and can refuse at a
// chosen one. By setting failOnCheck, a test picks the point within a restore at which permission
// is withdrawn.
class FreshInstallationRestoreTest : public SettingsStoreTest {
protected:
    const TessellariumFreshInstallationOwnerMutationAuthorization authorization{std::string(64, 'c'), 3};
    int checks = 0;
    int failOnCheck = 0; // 0: never fail

    void SetUp() override
    {
        setFreshInstallationOwnerMutationAuthorizationVerifier(
            [this](const std::string& nonce, std::int64_t generation) {
                // Counted before the comparison, so the first call is number 1 and a failOnCheck
                // of 0 never matches. Refused calls count as well.
                ++checks;
                if (nonce != authorization.transactionNonce ||
                    generation != authorization.expectedConfirmedRecoveryGeneration || checks == failOnCheck)
                    throw BackupEngineError::stageFailed(
                        "Fresh Installation owner freeze",
                        "The Fresh Installation owner-freeze capability did not match.");
            });
    }
    // The lambda holds a pointer to this fixture, so it must be uninstalled before the fixture is
    // destroyed.
    void TearDown() override { setFreshInstallationOwnerMutationAuthorizationVerifier(nullptr); }
};

TEST_F(FreshInstallationRestoreTest, OnlyAllowListedKeysAreRestoredAndTheFreezeDoesNotStopThem)
{
    writeSettings({{"TessellariumRedundancyPreset.v1", Value("standard")}});
    placeMarker();
    auto store = makeStore();
    EXPECT_EQ(
        stageFailureOf([&] {
            // The authorization is valid here. The key alone is the reason for the refusal, and
            // the stored "standard" stays.
            store->restoreFreshInstallationSetting(Value("maximum"), "TessellariumRedundancyPreset.v1",
                                                   authorization);
        }),
        std::make_pair(std::string("Fresh Installation settings restore"),
                       std::string("The requested settings field is not in the exact restore allowlist.")));

    store->restoreFreshInstallationSetting(Value("device-1"), "TessellariumWarpDeviceID", authorization);
    EXPECT_EQ(fileValues(), (plist::Dictionary{{"TessellariumRedundancyPreset.v1", Value("standard")},
                                               {"TessellariumWarpDeviceID", Value("device-1")}}));
    // One check comes from the refused call above, which stopped at the allow-list, and four from
    // the complete restore: 1 + 4 = 5.
    EXPECT_EQ(checks, 5) << "checked before the allow-list, before and during the write, and once after";

    const TessellariumFreshInstallationOwnerMutationAuthorization wrong{std::string(64, 'd'), 3};
    EXPECT_TRUE(stageFailureOf([&] {
        // The nonce differs, so the very first check throws and the stored device stays.
        store->restoreFreshInstallationSetting(Value("device-2"), "TessellariumWarpDeviceID", wrong);
    }));
    EXPECT_EQ(fileValues().at("TessellariumWarpDeviceID"), Value("device-1"));
}

TEST_F(FreshInstallationRestoreTest, ARefusalJustBeforeTheReplacementLeavesTheFileAlone)
{
    auto store = makeStore();
    store->setValue(Value("before"), "TessellariumWarpDeviceID");
    failOnCheck = 3; // the check made after the temporary file is complete
    EXPECT_TRUE(stageFailureOf([&] {
        store->restoreFreshInstallationSetting(Value("after"), "TessellariumWarpDeviceID", authorization);
    }));
    // The finished temporary file is discarded and never renamed, so both the old value and a
    // clean folder remain.
    EXPECT_EQ(fileValues().at("TessellariumWarpDeviceID"), Value("before"));
    EXPECT_TRUE(companionNames().empty());
}

TEST_F(FreshInstallationRestoreTest, ARefusalAfterTheWriteKeepsTheStoreInLineWithTheFile)
{
    auto store = makeStore();
    store->setValue(Value("before"), "TessellariumWarpDeviceID");
    failOnCheck = 4; // the last check, after the file was replaced
    EXPECT_TRUE(stageFailureOf([&] {
        store->restoreFreshInstallationSetting(Value("after"), "TessellariumWarpDeviceID", authorization);
    }));
    // The refusal is reported to the caller, but the replacement is not undone, so file and store
    // both hold the new value.
    EXPECT_EQ(fileValues().at("TessellariumWarpDeviceID"), Value("after"));
    EXPECT_EQ(store->string("TessellariumWarpDeviceID"), "after");

    // Shows that the store took the replaced file as its basis. Otherwise this write would be
    // refused as if another process had changed the file.
    store->setValue(Value("later"), "TessellariumWarpDeviceID");
    EXPECT_FALSE(store->latestPersistenceErrorDescription().has_value());
    EXPECT_EQ(fileValues().at("TessellariumWarpDeviceID"), Value("later"));
}
