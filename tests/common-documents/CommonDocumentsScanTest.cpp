/*
 * Exercises the scan step of the document backup against real files in a temporary folder, one
 * fresh folder per test. Small helpers write fixtures, run the asynchronous scan to its end and
 * flatten the result into names and reasons that can be compared whole. The scan result then feeds
 * the unchanged checks, which compare a recorded file with what is on disk at that moment. The
 * last test leaves the scan aside and checks how the default source folders are derived from the
 * environment. Tests share no state, but within a test the fixtures must be complete before the
 * scan starts.
 */
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace tess;
namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;

namespace scan_test {

// Creates the parent folders first, since a stream does not. The temporary stream is closed at the
// end of its statement, so the text is on disk before the caller scans.
void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file of that size that takes no room (a hole).
void writeSparse(const fs::path& path, std::uint64_t size)
{
    fs::create_directories(path.parent_path());
    // The file has to exist before it can be resized, so it is created empty and closed first.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// Runs a scan to completion on the calling thread. Without a token it makes a new one, so only a
// test that wants to cancel has to pass its own.
TessellariumCommonDocumentsBackupScanResult scan(const std::vector<fs::path>& roots,
                                                 CommonDocumentsCancellation token = nullptr)
{
    if (!token)
        token = std::make_shared<TessellariumCommonDocumentsBackupCancellationToken>();
    return test::runSync(FileIO::scanSources(roots, token));
}

// Keeps the order of the result, so comparing the returned list checks the sort order as well as
// the selection.
std::vector<std::string> selectedNames(const TessellariumCommonDocumentsBackupScanResult& result, const fs::path& root)
{
    std::vector<std::string> names;
    for (const auto& file : result.selectedFiles)
        names.push_back(fs::path(file.absolutePath).lexically_relative(root).string());
    return names;
}

// The map sorts by path, so the order of skipped files is not checked here. Two entries for one
// path would collapse into one, which is why tests also compare the skipped count.
std::map<std::string, std::string> skippedReasons(const TessellariumCommonDocumentsBackupScanResult& result,
                                                  const fs::path& root)
{
    std::map<std::string, std::string> reasons;
    for (const auto& skipped : result.skippedFiles)
        reasons[fs::path(skipped.absolutePath).lexically_relative(root).string()] = skipped.reason;
    return reasons;
}

// Turns the outcome of the work into text: "none" for a normal return, "cancelled", or the
// sentence of a backup error. Other exceptions pass through and fail the test.
std::string failureOf(const std::function<void()>& work)
{
    try {
        work();
        return "none";
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const BackupEngineError& e) {
        return e.sentence();
    }
}

} // namespace scan_test

using namespace scan_test;

TEST(CommonDocumentsScan, SelectsTheListedTypesWithinTheDocumentLimit)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path() / "Documents";
    // The limit is inclusive: a document of exactly this size is selected, and one byte more is
    // skipped as singleFileLimit.
    writeSparse(root / "exact.pdf", kCommonDocumentsSingleFileLimitBytes);
    writeSparse(root / "over.pdf", kCommonDocumentsSingleFileLimitBytes + 1);
    writeText(root / "REPORT.PDF", "report");
    writeText(root / "README", "readme");
    writeText(root / "archive.tar.gz", "archive");
    writeText(root / "target.bin", "t");
    // The link has a listed extension and points to a regular file, yet it is reported as
    // notRegularFile, so the scan judges the link itself. Its target is listed separately, for its
    // own type.
    fs::create_symlink(root / "target.bin", root / "notes.txt");
    writeText(root / ".notes.txt", "hidden");
    writeText(root / ".hidden" / "inside.txt", "hidden");
    // Linux has no packages: a folder named like a document is an ordinary folder.
    writeText(root / "Deck.key" / "inner.md", "slides");
    // A pipe with a document extension must be turned down by its file type, because opening one
    // for reading can block until a writer appears.
    ASSERT_EQ(::mkfifo((root / "pipe.csv").c_str(), 0600), 0);

    const auto result = scan({root});
    // The order ignores case: exact.pdf comes before REPORT.PDF, whereas a plain byte comparison
    // would put the capital R first. The upper-case extension is accepted too.
    EXPECT_EQ(selectedNames(result, root), (std::vector<std::string>{"Deck.key/inner.md", "exact.pdf", "REPORT.PDF"}));
    EXPECT_EQ(skippedReasons(result, root), (std::map<std::string, std::string>{
                                                {"README", "unsupportedFileType"},
                                                {"archive.tar.gz", "unsupportedFileType"},
                                                {"notes.txt", "notRegularFile"},
                                                {"over.pdf", "singleFileLimit"},
                                                {"pipe.csv", "notRegularFile"},
                                                {"target.bin", "unsupportedFileType"},
                                            }));
    // Nine is the three selected plus the six skipped. The two hidden documents and the folder
    // Deck.key appear in neither list and are not counted.
    EXPECT_EQ(result.scannedFileCount, 9);
    EXPECT_EQ(result.skippedFileCount, 6);
}

TEST(CommonDocumentsScan, TheSnapshotBudgetStopsOnlyWhatNoLongerFits)
{
    test::TemporaryDirectory folder;
    const fs::path large = folder.path() / "Desktop";
    const fs::path small = folder.path() / "Download";
    // Twenty documents at the document limit fill the snapshot exactly.
    for (int i = 0; i < 20; ++i)
        writeSparse(large / ("part" + std::to_string(i) + ".pdf"), kCommonDocumentsSingleFileLimitBytes);
    static_assert(20 * kCommonDocumentsSingleFileLimitBytes == kCommonDocumentsSnapshotBudgetBytes);
    writeText(small / "one.txt", "1");
    // An empty document needs no room, so it is still selected when the budget has no byte left,
    // while one.txt with its single byte is not.
    writeText(small / "empty.txt", "");

    // Desktop has to use up the budget before Download is reached. In the other order one.txt
    // would take a byte and the twentieth PDF would no longer fit.
    const auto result = scan({large, small});
    // The 21 are the twenty PDFs and empty.txt. Running out of budget therefore skips single files
    // and does not end the scan.
    EXPECT_EQ(result.selectedFiles.size(), 21u);
    EXPECT_EQ(skippedReasons(result, folder.path()),
              (std::map<std::string, std::string>{{"Download/one.txt", "snapshotBudgetLimit"}}));
    std::uint64_t total = 0;
    for (const auto& file : result.selectedFiles)
        total += file.fileSize;
    EXPECT_EQ(total, kCommonDocumentsSnapshotBudgetBytes);
}

TEST(CommonDocumentsScan, ListsTwoHundredSkippedDocumentsAndCountsThemAll)
{
    test::TemporaryDirectory folder;
    for (int i = 0; i < 201; ++i)
        writeText(folder.path() / ("f" + std::to_string(i) + ".bin"), "");
    // All 201 files are skipped for their type. The list stops growing at its limit while the
    // count goes on, so the count and the list size may differ.
    const auto result = scan({folder.path()});
    EXPECT_EQ(result.skippedFileCount, 201);
    EXPECT_EQ(result.skippedFiles.size(), kCommonDocumentsListedSkippedFileLimit);
    EXPECT_TRUE(result.selectedFiles.empty());
}

TEST(CommonDocumentsScan, EveryListedExtensionIsADocumentType)
{
    test::TemporaryDirectory folder;
    const std::vector<std::string> listed{"txt", "rtf",  "md",   "markdown", "pdf", "doc",     "docx", "pages",
                                          "odt", "xls",  "xlsx", "numbers",  "csv", "tsv",     "ppt",  "pptx",
                                          "key", "keynote", "json", "xml",   "yaml", "yml"};
    // Comparing whole sets fails for a missing extension as well as for an extra one, so a new
    // document type has to be added to this list too.
    EXPECT_EQ(commonDocumentsFileExtensions(), (std::set<std::string, std::less<>>(listed.begin(), listed.end())));
    for (const auto& extension : listed)
        writeText(folder.path() / ("d." + extension), "x");
    // Near misses: one letter too many, one too few, an unlisted type, a dot with nothing after
    // it, and a bare name that equals an extension but has no dot.
    for (const auto& other : {"d.pdfx", "d.tx", "d.zip", "d.", "pdf"})
        writeText(folder.path() / other, "x");
    const auto result = scan({folder.path()});
    EXPECT_EQ(result.selectedFiles.size(), listed.size());
    EXPECT_EQ(result.skippedFileCount, 5);
}

TEST(CommonDocumentsScan, RecordsMetadataAndTheContentIdentityInFileBrowserOrder)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    writeText(root / "a10.txt", "ten");
    writeText(root / "a2.txt", "two");
    writeText(root / "B.txt", "hello");
    // The first entry is the access time, the second the modification time. The odd nanoseconds
    // show up any rounding to seconds or microseconds on the way to the record.
    const timespec times[2] = {{1'600'000'000, 0}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "B.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ::chmod((root / "B.txt").c_str(), 0640);
    // Some file systems refuse user attributes, so the result is remembered and the attribute
    // checks below run only if the call worked.
    const bool hasAttributes = ::setxattr((root / "B.txt").c_str(), "user.tag", "red", 3, 0) == 0;

    const auto result = scan({root});
    // Digits compare as numbers, so a2 comes before a10, and case is ignored, so B comes last.
    // This has to be an assertion that ends the test, because the next line relies on B being at
    // index 2.
    ASSERT_EQ(selectedNames(result, root), (std::vector<std::string>{"a2.txt", "a10.txt", "B.txt"}));
    const auto& b = result.selectedFiles[2];
    EXPECT_EQ(b.fileSize, 5u);
    EXPECT_EQ(b.kind, "file");
    EXPECT_EQ(b.modificationTimeNanoseconds, 1'700'000'000'123'456'789);
    EXPECT_EQ(b.posixPermissions, 0640);
    EXPECT_EQ(b.ownerUserID, ::getuid());
    EXPECT_EQ(b.bsdFlags, 0u);
    ASSERT_TRUE(b.statusChangeTimeNanoseconds.has_value());
    // Not every file system reports a birth time. The identity then holds "nil" in that place, so
    // the number of fields stays the same.
    const std::string birth = b.birthTimeNanoseconds ? std::to_string(*b.birthTimeNanoseconds) : "nil";
    // The identity joins path, kind, size, modification, birth and status change time; here the
    // size is 5 for "hello". The status change time cannot be set by a program, so its expected
    // value is taken from the record.
    EXPECT_EQ(b.contentIdentity, b.absolutePath + "|file|5|1700000000123456789|" + birth + "|" +
                                     std::to_string(*b.statusChangeTimeNanoseconds));
    EXPECT_EQ(b.creationDate.has_value(), b.birthTimeNanoseconds.has_value());
    EXPECT_EQ(b.modificationDate, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                                      std::chrono::nanoseconds(123'456'789));
    if (hasAttributes) {
        ASSERT_EQ(b.extendedAttributes.size(), 1u);
        EXPECT_EQ(b.extendedAttributes[0].name, "user.tag");
        // The Base64 form of the three bytes "red" set above.
        EXPECT_EQ(b.extendedAttributes[0].base64Value, "cmVk");
    }
}

TEST(CommonDocumentsScan, AChangedOrDeletedDocumentIsToldApart)
{
    test::TemporaryDirectory folder;
    writeText(folder.path() / "a.txt", "one");
    writeText(folder.path() / "b.txt", "two");
    const auto result = scan({folder.path()});
    ASSERT_EQ(result.selectedFiles.size(), 2u);
    const auto& a = result.selectedFiles[0];
    const auto& b = result.selectedFiles[1];
    EXPECT_EQ(failureOf([&] { FileIO::verifyContentIdentityUnchanged(a); }), "none");

    // Only the modification time is set; size and contents stay as they were. The check must
    // therefore notice a change in metadata alone.
    const timespec touched[2] = {{0, UTIME_OMIT}, {1'500'000'000, 1}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.absolutePath.c_str(), touched, 0), 0);
    EXPECT_EQ(failureOf([&] { FileIO::verifyContentIdentityUnchanged(a); }),
              "The file changed while Tessellarium was backing it up: " + a.absolutePath);
    // A deleted document gives the same sentence as a changed one, not a separate error for a
    // missing file.
    fs::remove(b.absolutePath);
    EXPECT_EQ(failureOf([&] { FileIO::verifyContentIdentityUnchanged(b); }),
              "The file changed while Tessellarium was backing it up: " + b.absolutePath);
    // Both documents now differ from their records, and the error names a, the first in the list.
    EXPECT_EQ(failureOf([&] {
                  test::runSync(FileIO::verifySourcesUnchanged(
                      result.selectedFiles, std::make_shared<TessellariumCommonDocumentsBackupCancellationToken>()));
              }),
              "The file changed while Tessellarium was backing it up: " + a.absolutePath);
}

TEST(CommonDocumentsScan, AMissingOrUnreadableSourceFailsTheWholeScan)
{
    test::TemporaryDirectory folder;
    const fs::path missing = folder.path() / "gone";
    EXPECT_EQ(failureOf([&] { scan({missing}); }),
              "The file changed while Tessellarium was backing it up: " + missing.string());
    // A privileged process can read the locked folder anyway, so the second half would not fail as
    // expected. The check of the missing source above has already run by then.
    if (::geteuid() == 0)
        GTEST_SKIP() << "Folder permissions do not stop a privileged process.";
    const fs::path root = folder.path() / "Documents";
    writeText(root / "locked" / "x.txt", "x");
    fs::permissions(root / "locked", fs::perms::none);
    // The error names the selected source, not the locked folder inside it, and one unreadable
    // subfolder is enough to give up the whole scan.
    EXPECT_EQ(failureOf([&] { scan({root}); }),
              "Common Documents scan failed. The selected source could not be read completely: " + root.string() +
                  ". Permission denied. No snapshot was published.");
}

TEST(CommonDocumentsScan, ACancelledTokenStopsTheScanAndTheUnchangedCheck)
{
    test::TemporaryDirectory folder;
    writeText(folder.path() / "a.txt", "one");
    auto token = std::make_shared<TessellariumCommonDocumentsBackupCancellationToken>();
    token->cancel();
    EXPECT_EQ(failureOf([&] { scan({folder.path()}, token); }), "cancelled");
    // With nothing to check, the final check still stops it.
    EXPECT_EQ(failureOf([&] { test::runSync(FileIO::verifySourcesUnchanged({}, token)); }), "cancelled");
    // No sources at all is valid input: the scan returns an empty result and does not throw.
    EXPECT_TRUE(scan({}).selectedFiles.empty());
}

TEST(CommonDocumentsScan, TheDefaultSourcesAreTheUsersDocumentDesktopAndDownloadFolders)
{
    test::TemporaryDirectory folder;
    const fs::path home = folder.path() / "home";
    const fs::path config = folder.path() / "config";
    // Desktop is given another name, Download points to the home folder itself, and Documents has
    // no line. The expected sources show the three outcomes: the renamed folder, no source, and
    // the usual name under HOME.
    writeText(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                         "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "Schreibtisch");
    // The usual name of a folder the user directories name otherwise is no source.
    fs::create_directories(home / "Desktop");
    test::ScopedEnvironmentVariable homeVariable("HOME", home.c_str());
    test::ScopedEnvironmentVariable configVariable("XDG_CONFIG_HOME", config.c_str());
    {
        test::ScopedEnvironmentVariable hooks("TESSELLARIUM_ENABLE_MCP", nullptr);
        EXPECT_EQ(TessellariumCommonDocumentsBackupController::defaultSourceRoots(),
                  (std::vector<fs::path>{home / "Documents", home / "Schreibtisch"}));
    }
    // With this variable set to 1 the list is empty although the folders still exist, so the
    // outcome depends on the variable and not on the disk.
    test::ScopedEnvironmentVariable hooks("TESSELLARIUM_ENABLE_MCP", "1");
    EXPECT_TRUE(TessellariumCommonDocumentsBackupController::defaultSourceRoots().empty());
}
