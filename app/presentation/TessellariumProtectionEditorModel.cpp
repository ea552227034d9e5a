/*
 * Supplies the wording, counts and actions of an editor for what a backup protects and what its
 * scans skip. The static methods compute titles, filters, states and totals from a selection
 * passed in and touch no members. The actions hand edits to the engine, which holds the selection,
 * and then store a result line or just announce a change. Both ways raise the revision counter
 * that a view watches, and the new state is in place before it rises. Folder choices arrive later
 * through the chooser's completion, which leads back into the add methods.
 */
#include "app/presentation/TessellariumProtectionEditorModel.h"

#include "engine/controller/BackupEngineController.h"
#include "engine/runs/BackupEngineProtectionSelection.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "core/IcuText.h"
#include "platform/base/Paths.h"

#include <unicode/coll.h>
#include <unicode/stsearch.h>

#include <algorithm>

namespace tess {

namespace {

using EditorPreset = BackupEngineProtectionSourcePreset;
using EditorExclusionPreset = BackupEngineSourceExclusionPreset;
using EditorExclusion = BackupEngineOptionalSourceExclusion;

// Strips whitespace from both ends and keeps it inside: "  a b " has its first kept character at 2
// and its last at 4, so 3 characters remain, "a b". Text of nothing but whitespace gives an empty
// string.
std::string editorTrimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// A case-insensitive substring test of the kind people expect from a search field: letters compare
// without case, accents still count.
bool containsIgnoringCase(const std::string& candidate, const std::string& query)
{
    // An empty query has to match here, because ICU's indexOf reports -1 for an empty needle. The
    // filters rely on this to show everything while the search field is blank.
    if (query.empty())
        return true;
    auto haystack = icutext::toUnicode(candidate);
    const auto needle = icutext::toUnicode(query);
    // toLower changes a string in place, so the const needle is copied first. indexOf gives a
    // position or -1, and a match at the very start is 0, hence the >= 0.
    return haystack.toLower().indexOf(icu::UnicodeString(needle).toLower()) >= 0;
}

// Characters as people count them are approximated by code points.
std::size_t characterCount(const std::string& text)
{
    // countChar32 counts a character outside the basic plane once, although UTF-16 stores it in
    // two units. A separate combining accent counts as a character of its own.
    return static_cast<std::size_t>(icutext::toUnicode(text).countChar32());
}

std::string lastCharacters(const std::string& text, std::size_t count)
{
    const auto unicode = icutext::toUnicode(text);
    const int32_t total = unicode.countChar32();
    // Turns a count of code points into an index of UTF-16 units, so the cut never lands inside a
    // surrogate pair. With 50 code points and a count of 34 it moves 16 forward. A count above the
    // total gives a negative move, which ICU pins at 0, and the whole text is returned.
    const int32_t start = unicode.moveIndex32(0, total - static_cast<int32_t>(count));
    return icutext::toUtf8(icu::UnicodeString(unicode, start));
}

// The name after the last slash, ignoring trailing slashes: "/Users/me/" gives "me". The root
// gives an empty string, which folderTitle and customPathTitle test for to fall back to the path
// itself.
std::string lastPathComponent(const std::string& path)
{
    std::string trimmedPath = path;
    // Stops at one character, so "/" survives for the root test below and back() is never called
    // on an empty string.
    while (trimmedPath.size() > 1 && trimmedPath.back() == '/')
        trimmedPath.pop_back();
    if (trimmedPath == "/")
        return {};
    const auto slash = trimmedPath.rfind('/');
    return slash == std::string::npos ? trimmedPath : trimmedPath.substr(slash + 1);
}

// The exclusions that make up a preset, from which presetRows derives its state.
// olderConfiguredExclusions takes the members from exclusions(preset) instead, so the two must
// agree: an exclusion listed only here would be counted twice, one known only there would not be
// counted at all. The lists are function statics, so the returned reference stays valid after the
// call.
const std::vector<EditorExclusion>& presetMembers(EditorExclusionPreset preset)
{
    static const std::vector<EditorExclusion> systemData{EditorExclusion::tessellariumData,
                                                         EditorExclusion::systemAndApplications,
                                                         EditorExclusion::nestedMountedVolumes};
    static const std::vector<EditorExclusion> temporaryFiles{EditorExclusion::cachesLogsTemporaryTrash};
    static const std::vector<EditorExclusion> downloads{EditorExclusion::downloads};
    switch (preset) {
    case EditorExclusionPreset::systemData:
        return systemData;
    case EditorExclusionPreset::temporaryFiles:
        return temporaryFiles;
    case EditorExclusionPreset::downloads:
        return downloads;
    }
    // Reached only by a value outside the enumerators, as each of the three cases returns.
    return systemData;
}

constexpr EditorExclusionPreset kExclusionPresets[] = {EditorExclusionPreset::systemData,
                                                       EditorExclusionPreset::temporaryFiles,
                                                       EditorExclusionPreset::downloads};

} // namespace

// The engine is kept by reference and must outlive the model. The log and the chooser may both be
// empty; each use tests them first.
TessellariumProtectionEditorModel::TessellariumProtectionEditorModel(BackupEngineController& engine, Log log,
                                                                     std::shared_ptr<TessellariumItemChooser> chooser)
    : engine_(engine), log_(std::move(log)), chooser_(std::move(chooser))
{
}

// Replaces the line and its attention flag together, so an old warning flag can't stay on a new
// text. The revision rises last, when both are stored.
void TessellariumProtectionEditorModel::setMessage(std::optional<std::string> message, bool needsAttention)
{
    message_ = std::move(message);
    needsAttention_ = needsAttention;
    changed();
}

void TessellariumProtectionEditorModel::clearMessage()
{
    setMessage(std::nullopt, false);
}

// ---- Protected items ----

std::size_t TessellariumProtectionEditorModel::protectedItemCount(std::size_t folderCount, bool commonDocumentsEnabled)
{
    // Common Documents counts as a single item however many folders it covers: 3 folders with it
    // enabled make 4.
    return folderCount + (commonDocumentsEnabled ? 1 : 0);
}

std::string TessellariumProtectionEditorModel::itemCountFormat(std::size_t count)
{
    // The placeholder stays in the result, and the caller puts the number in. Zero takes the
    // plural form.
    return count == 1 ? "%@ item" : "%@ items";
}

std::string TessellariumProtectionEditorModel::searchQuery(const std::string& searchText)
{
    return editorTrimmed(searchText);
}

std::vector<BackupEngineSourceFolder>
TessellariumProtectionEditorModel::filteredSourceFolders(const std::vector<BackupEngineSourceFolder>& folders,
                                                         const std::string& searchText)
{
    // Trimmed once for all folders. A search of only spaces becomes empty and keeps the full list;
    // matches stay in their given order.
    const auto query = searchQuery(searchText);
    std::vector<BackupEngineSourceFolder> visible;
    for (const auto& folder : folders)
        if (query.empty() || containsIgnoringCase(lastPathComponent(folder.path), query) ||
            containsIgnoringCase(folder.path, query))
            visible.push_back(folder);
    return visible;
}

bool TessellariumProtectionEditorModel::isCommonDocumentsShown(bool enabled, const std::string& searchText)
{
    // The English name is what gets searched, so "common doc" finds the row and a blank search
    // shows it whenever it is enabled.
    return enabled && containsIgnoringCase("Common Documents", searchQuery(searchText));
}

std::string TessellariumProtectionEditorModel::emptyListText(std::size_t itemCount)
{
    // Expects the number of items before filtering: above zero, an empty list can only be the
    // search's doing.
    return itemCount > 0 ? "No protected items match this search" : "Choose a quick option or folder";
}

// Names a folder after the quick option it stands for, if that preset is selected, and otherwise
// after its last path component. The same root folder is "My Mac" with the preset and "/" without
// it.
std::string TessellariumProtectionEditorModel::folderTitle(const BackupEngineSourceFolder& folder,
                                                           const BackupEngineProtectionSourceSelection& selection,
                                                           const std::string& homePath)
{
    const auto normalized = resolvedPathText(folder.path);
    if (selection.presets.contains(EditorPreset::myMacFiles) && normalized == "/")
        return "My Mac";
    // The home path stored with the selection goes before the caller's. It is compared as plain
    // text with the resolved path, so it needs the same form, without a trailing slash for
    // example.
    const auto home = selection.presetHomePath.value_or(homePath);
    if (selection.presets.contains(EditorPreset::allPersonalFiles) && normalized == home)
        return "My Mac User";
    const auto last = lastPathComponent(folder.path);
    return last.empty() ? normalized : last;
}

// Uses the same two preset tests as folderTitle, in the same order; change them together, or a
// row's title and help will describe different things.
std::string TessellariumProtectionEditorModel::folderDetail(const BackupEngineSourceFolder& folder,
                                                            const BackupEngineProtectionSourceSelection& selection,
                                                            const std::string& homePath)
{
    const auto normalized = resolvedPathText(folder.path);
    if (selection.presets.contains(EditorPreset::myMacFiles) && normalized == "/")
        return "Startup disk / \u00b7 all extensions; skips macOS and apps.";
    const auto home = selection.presetHomePath.value_or(homePath);
    if (selection.presets.contains(EditorPreset::allPersonalFiles) && normalized == home)
        return "Home ~/ \u00b7 all extensions; skips temporary files.";
    // Paths of up to 56 characters are shown whole, longer ones by their last component only.
    if (characterCount(normalized) < 57)
        return normalized;
    return "Protected folder: " + lastPathComponent(folder.path);
}

std::string TessellariumProtectionEditorModel::shortenedPath(const std::string& path)
{
    if (characterCount(path) < 43)
        return path;
    // A path of 43 characters, the shortest that is cut, comes out as 37: three dots and the final
    // 34.
    return "..." + lastCharacters(path, 34);
}

// ---- Quick options ----

std::vector<TessellariumProtectionEditorModel::QuickOption>
TessellariumProtectionEditorModel::quickOptions(const BackupEngineProtectionSourceSelection& selection)
{
    std::vector<QuickOption> options{
        {EditorPreset::commonDocuments, "Common Documents", "Everyday documents",
         "Desktop + Documents + Downloads \u00b7 .pdf/.docx/.xlsx"},
        {EditorPreset::myMacFiles, "My Mac", "Personal files on this Mac",
         "Startup disk / \u00b7 all extensions; skips macOS and apps."},
        {EditorPreset::allPersonalFiles, "My Mac User", "Files in your Mac user",
         "Home ~/ \u00b7 all extensions; skips temporary files."},
        {EditorPreset::chooseFolders, "Custom Folders", "Folders you choose",
         "Chosen folders \u00b7 all file types unless excluded."},
    };
    // The entries above leave isSelected at false; it is filled in here from the selection. Each
    // option is tested by itself, so several can be selected at once.
    for (auto& option : options)
        option.isSelected = selection.presets.contains(option.preset);
    return options;
}

// ---- Exclusions ----

std::vector<TessellariumProtectionEditorModel::PresetRow>
TessellariumProtectionEditorModel::presetRows(const BackupEngineProtectionSourceSelection& selection)
{
    std::vector<PresetRow> rows{
        {EditorExclusionPreset::systemData, "System files", "Exact system and Tessellarium roots",
         "Skips Tessellarium, macOS/app roots, and nested disks."},
        {EditorExclusionPreset::temporaryFiles, "Temporary files", "Folder names anywhere (case-insensitive)",
         "Skips named temporary folders in all protected items."},
        {EditorExclusionPreset::downloads, "Downloads", "Exact: /Users/<you>/Downloads/**",
         "Skips only /Users/<you>/Downloads; review first."},
    };
    for (auto& row : rows) {
        const auto& members = presetMembers(row.preset);
        // Counts how many of the preset's members are excluded now. System files has three
        // members: 0 is off, 1 or 2 is partial, 3 is on. The other two presets have one member
        // each and so are never partial.
        const auto selected = std::count_if(members.begin(), members.end(), [&](EditorExclusion exclusion) {
            return selection.optionalExclusions.contains(exclusion);
        });
        row.state = selected == static_cast<std::ptrdiff_t>(members.size()) ? PresetState::on
                    : selected > 0                                        ? PresetState::partial
                                                                          : PresetState::off;
    }
    return rows;
}

std::size_t TessellariumProtectionEditorModel::activePresetCount(const BackupEngineProtectionSourceSelection& selection)
{
    const auto rows = presetRows(selection);
    // A partial preset counts as active too, and as one, whatever the number of its members that
    // are set.
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const PresetRow& row) { return row.state != PresetState::off; }));
}

std::vector<BackupEngineOptionalSourceExclusion>
TessellariumProtectionEditorModel::olderConfiguredExclusions(const BackupEngineProtectionSourceSelection& selection)
{
    // The engine's display order for the chosen presets, keeping the configured exclusions that no
    // exclusion preset stands for.
    std::set<EditorExclusion> inPresets;
    // Collects every exclusion that a preset covers. merge moves the entries out of each temporary
    // set, and one already present is simply left behind.
    for (const auto preset : {BackupEngineSourceExclusionPreset::systemData, BackupEngineSourceExclusionPreset::temporaryFiles,
                              BackupEngineSourceExclusionPreset::downloads})
        inPresets.merge(exclusions(preset));
    std::vector<EditorExclusion> older;
    // Walking the display order fixes the order of the result and also limits it: a configured
    // exclusion that the order for these presets doesn't contain is not listed, nor counted by
    // exclusionCount.
    for (const auto exclusion : optionalExclusionDisplayOrder(selection.presets))
        if (selection.optionalExclusions.contains(exclusion) && !inPresets.contains(exclusion))
            older.push_back(exclusion);
    return older;
}

std::size_t TessellariumProtectionEditorModel::exclusionCount(const BackupEngineProtectionSourceSelection& selection)
{
    // The four groups don't overlap as long as both member lists agree. A partly set System files,
    // one older exclusion, two custom paths and one extension make 1 + 1 + 2 + 1 = 5.
    return activePresetCount(selection) + olderConfiguredExclusions(selection).size() +
           selection.customExclusionPaths.size() + selection.customExcludedFileExtensions.size();
}

std::string TessellariumProtectionEditorModel::exclusionSummaryFormat(std::size_t count)
{
    // One exclusion has its own text: the languages that agree a count with its noun need the one form.
    return count < 1 ? "None" : count == 1 ? "1 selected" : "%@ selected";
}

std::string TessellariumProtectionEditorModel::exclusionScopeLabel(BackupEngineOptionalSourceExclusion exclusion)
{
    // There is no default case, so a compiler that checks enum switches can point out an exclusion
    // added without a label. The empty text below serves values outside the enum.
    switch (exclusion) {
    case EditorExclusion::systemAndApplications:
        return "Root paths";
    case EditorExclusion::userLibraryAndAppData:
        return "Home paths";
    case EditorExclusion::cachesLogsTemporaryTrash:
    case EditorExclusion::timeMachineBackups:
    case EditorExclusion::developerBuildData:
        return "Any folder";
    case EditorExclusion::nestedMountedVolumes:
        return "Mounted disk";
    case EditorExclusion::tessellariumData:
        return "Tessellarium paths";
    case EditorExclusion::downloads:
        return "Home path";
    case EditorExclusion::virtualMachines:
    case EditorExclusion::largeGeneratedFiles:
        return "File extension";
    case EditorExclusion::cloudOnlyPlaceholders:
        return "File state";
    }
    return {};
}

std::vector<std::string> TessellariumProtectionEditorModel::splitExtensionInput(const std::string& input)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : input) {
        if (c == ',' || c == ';' || c == ' ' || c == '\n' || c == '\t') {
            // exchange hands over the finished piece and leaves an empty one to go on with.
            // Separators in a row find it empty and add nothing: "tmp, .log;iso" gives "tmp",
            // ".log" and "iso", with the dot kept.
            if (!piece.empty())
                pieces.push_back(std::exchange(piece, {}));
        } else {
            piece += c;
        }
    }
    // The last piece has no separator after it and would be lost without this step.
    if (!piece.empty())
        pieces.push_back(piece);
    return pieces;
}

std::string TessellariumProtectionEditorModel::customPathTitle(const std::string& path)
{
    const auto last = lastPathComponent(path);
    return last.empty() ? path : last;
}

// ---- Actions ----

void TessellariumProtectionEditorModel::selectQuickOption(BackupEngineProtectionSourcePreset preset, bool isSelected)
{
    // Custom Folders is not switched on or off here: it opens the chooser whatever isSelected
    // says, and the work goes on in addChosenProtectedFolders. The completion holds a bare this,
    // so the model must live until the chooser is done. A cancelled choice leaves the result line
    // as it was.
    if (preset == EditorPreset::chooseFolders) {
        if (chooser_)
            chooser_->chooseItems(true, [this](std::vector<std::filesystem::path> urls) {
                addChosenProtectedFolders(urls);
            });
        return;
    }
    // isSelected is the state before the click, so its opposite is what the engine is asked for.
    // Only Common Documents turns a refusal into a message; any other outcome clears the line.
    const bool accepted = engine_.applyProtectionSourceSelection(preset, !isSelected);
    if (preset == EditorPreset::commonDocuments && !accepted)
        setMessage("Common Documents needs iCloud Drive. Enable iCloud Drive on this Mac, then try again.", true);
    else
        setMessage(std::nullopt, false);
}

void TessellariumProtectionEditorModel::addChosenProtectedFolders(const std::vector<std::filesystem::path>& urls)
{
    // The edit goes in first and updateSourceFolders follows, the same pair as in
    // removeProtectedFolder. An empty list still runs both, but clears the line instead of
    // reporting an update.
    engine_.addSourceFoldersInEditor(urls);
    engine_.updateSourceFolders();
    setMessage(urls.empty() ? std::nullopt : std::optional<std::string>("Protected locations updated."), false);
}

void TessellariumProtectionEditorModel::removeProtectedFolder(const BackupEngineSourceFolder& folder)
{
    engine_.removeSourceFolderInEditor(folder.id);
    engine_.updateSourceFolders();
}

void TessellariumProtectionEditorModel::excludeFileOrFolder()
{
    // Without a chooser the request does nothing. As with folders, the completion uses this and
    // may run later.
    if (chooser_)
        chooser_->chooseExclusionItems([this](std::vector<std::filesystem::path> urls) {
            addChosenCustomExclusions(urls);
        });
}

void TessellariumProtectionEditorModel::addChosenCustomExclusions(const std::vector<std::filesystem::path>& urls)
{
    // On failure the editor shows a general sentence, and the exception's own text goes only to
    // the log. The return keeps the success line below from replacing the warning.
    try {
        engine_.addCustomExclusions(urls);
    } catch (const std::exception& error) {
        setMessage("Tessellarium could not add this exclusion. Check the selected path and try again.", true);
        // Calling an empty std::function throws, so the log is tested before use.
        if (log_)
            log_(kLogSource, "error", std::string("Custom path exclusion failed: ") + error.what());
        return;
    }
    setMessage(urls.size() == 1 ? std::string("Custom exclusion added.")
                                : "Added " + std::to_string(urls.size()) + " custom exclusions.",
               false);
}

void TessellariumProtectionEditorModel::addCustomExcludedExtensions()
{
    const auto pieces = splitExtensionInput(customExclusionExtensionsInput);
    try {
        engine_.addExcludedFileExtensions(pieces);
    } catch (const std::exception& error) {
        setMessage("Tessellarium could not add these file extensions. Check the entries and try again.", true);
        if (log_)
            log_(kLogSource, "error", std::string("Custom extension exclusion failed: ") + error.what());
        return;
    }
    // Cleared only after the engine took the pieces, so a rejected entry stays in the field to be
    // corrected. It also comes before setMessage, whose revision then covers both the field and
    // the line. The count below uses pieces, which holds its own copies.
    customExclusionExtensionsInput.clear();
    setMessage(pieces.size() == 1 ? std::string("File extension excluded.")
                                  : std::to_string(pieces.size()) + " file extensions excluded.",
               false);
}

void TessellariumProtectionEditorModel::removeCustomExclusionPath(const std::string& path)
{
    engine_.removeCustomExclusionPath(path);
    // Raises the revision without touching the result line, so an earlier message stays visible.
    changed();
}

void TessellariumProtectionEditorModel::removeCustomExcludedFileExtension(const std::string& extension)
{
    engine_.removeExcludedFileExtension(extension);
    changed();
}

void TessellariumProtectionEditorModel::toggleExclusionPreset(BackupEngineSourceExclusionPreset preset)
{
    const auto rows = presetRows(engine_.protectionSourceSelection().get());
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const PresetRow& r) { return r.preset == preset; });
    // Only a preset that is fully on gets switched off. A partial one is completed first: with 1
    // of 3 members set, one click asks for on, and the next, once all 3 are set, for off. A preset
    // without a row is switched on.
    engine_.setSourceExclusionPreset(preset, row == rows.end() || row->state != PresetState::on);
    changed();
}

void TessellariumProtectionEditorModel::removeOlderExclusion(BackupEngineOptionalSourceExclusion exclusion)
{
    // Older exclusions can only be taken away here; nothing in this model switches one on by
    // itself.
    engine_.setOptionalSourceExclusion(exclusion, false);
    changed();
}

void TessellariumProtectionEditorModel::showExclusionPresetDetails(BackupEngineSourceExclusionPreset preset)
{
    // Asking for the preset that is already open closes it, and asking for another replaces it, so
    // at most one is open. An empty optional equals no preset, so the first request opens.
    expandedExclusionPreset = expandedExclusionPreset == preset ? std::nullopt : std::optional(preset);
    changed();
}

} // namespace tess
