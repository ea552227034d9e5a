/*
 * Pins the exact sentences shown for a materialization state. The phase chooses the sentence, the
 * path fills it in or is replaced by a general phrase when blank, and the two preparing phases add
 * the account counts when both are known.
 */
#include "warp-shared/TessellariumWarpMaterializationStatusTexts.h"

#include <gtest/gtest.h>

using namespace tess;

namespace materialization_texts_test {

using Phase = TessellariumWarpSharedMaterializationPhase;

// Also sets an error text, a progress fraction and a warp ID. None of them belongs in a sentence,
// so a text that began to use one would no longer match.
TessellariumWarpSharedMaterializationState stateIn(Phase phase, std::optional<std::string> path,
                                                   std::optional<std::int64_t> ready = 1,
                                                   std::optional<std::int64_t> required = 3)
{
    TessellariumWarpSharedMaterializationState state;
    state.phase = phase;
    state.relativePath = std::move(path);
    state.readyAccountCount = ready;
    state.requiredAccountCount = required;
    state.errorDescription = "ignored";
    state.progressFraction = 0.5;
    state.warpID = "w";
    return state;
}

TEST(TessellariumWarpMaterializationStatusTextsTest, EachPhaseHasItsSentenceAndOnlyThePreparingOnesShowCounts)
{
    const std::string path = "/Users/ann/Plans.pdf";
    // Each state carries the counts 1 and 3, yet "(1/3 ready)" appears in the last two rows alone.
    // The other phases must ignore counts even when they are present.
    const std::vector<std::pair<Phase, std::string>> table = {
        {Phase::opening, "Opening /Users/ann/Plans.pdf."},
        {Phase::openComplete, "Opened /Users/ann/Plans.pdf."},
        {Phase::openFailed, "Tessellarium could not open /Users/ann/Plans.pdf. Try again."},
        {Phase::updating, "Saving /Users/ann/Plans.pdf to Tessellarium."},
        {Phase::updateComplete, "/Users/ann/Plans.pdf is stored in Tessellarium."},
        {Phase::updateQueued, "Tessellarium will upload /Users/ann/Plans.pdf, then remove its local copy."},
        {Phase::updateFailed,
         "Tessellarium could not save changes to /Users/ann/Plans.pdf. Copy your changes to "
         "another file, then try again."},
        {Phase::preparingZiz3Oreve, "Preparing Ziz3 Oreve to open /Users/ann/Plans.pdf (1/3 ready)."},
        {Phase::stillPreparingZiz3Oreve,
         "Ziz3 Oreve is still preparing to open /Users/ann/Plans.pdf (1/3 ready)."},
    };
    // Ties the table to the phase list: a phase added without a sentence here fails at once.
    ASSERT_EQ(table.size(), allWarpSharedMaterializationPhases().size());
    for (const auto& [phase, sentence] : table)
        EXPECT_EQ(materializationProgressText(stateIn(phase, path)), sentence) << rawValue(phase);
}

TEST(TessellariumWarpMaterializationStatusTextsTest,
     ABlankPathIsTheSelectedItemAndAMissingCountEndsTheSentence)
{
    // Blank covers more than ASCII: a no-break space and a line separator count as white space
    // too.
    for (const std::optional<std::string>& blank :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t\n"),
          std::optional<std::string>("\u00a0\u2028")})
        EXPECT_EQ(materializationProgressText(stateIn(Phase::opening, blank)),
                  "Opening the selected Zira item.");
    // Trimming serves the blank test alone. The spaces around " /a b " remain, which gives two
    // spaces after "Opening" and one before the full stop.
    EXPECT_EQ(materializationProgressText(stateIn(Phase::opening, " /a b ")), "Opening  /a b .")
        << "a path that is not blank is shown untrimmed";
    // One missing count is enough to drop the whole bracket. Here the ready count is absent, and
    // in the next check the required one.
    EXPECT_EQ(materializationProgressText(
                  stateIn(Phase::preparingZiz3Oreve, "/Users/ann/Plans.pdf", std::nullopt, 3)),
              "Preparing Ziz3 Oreve to open /Users/ann/Plans.pdf.");
    EXPECT_EQ(
        materializationProgressText(stateIn(Phase::stillPreparingZiz3Oreve, std::nullopt, 2, std::nullopt)),
        "Ziz3 Oreve is still preparing to open the selected Zira item.");
    // Zero is a known count and is shown as 0/12; treating it as absent would hide that no account
    // is ready yet.
    EXPECT_EQ(materializationProgressText(stateIn(Phase::preparingZiz3Oreve, "/p", 0, 12)),
              "Preparing Ziz3 Oreve to open /p (0/12 ready).");
}

} // namespace materialization_texts_test
