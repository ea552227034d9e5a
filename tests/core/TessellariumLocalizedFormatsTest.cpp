/*
 * Compares the exact text that the formatting functions produce from a value, a selected language
 * and a locale environment. The fixture writes a deliberately incomplete Japanese table for each
 * of its tests, so the same bundle shows both translated entries and the fall back to English. The
 * other tests bring no table and check English words, number and date styles, rounding, and the
 * answers for unusable input. The date test also swaps the process-wide ICU time zone and has to
 * put it back before it ends.
 */
#include "core/TessellariumLocalizedFormats.h"

#include "LanguageTestSupport.h"

#include <unicode/timezone.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace tess {
namespace {

using L = TessellariumLanguage;
using namespace std::chrono_literals;

using test::kUnitedStates;
// Used with Spanish to show a decimal comma and dots between groups of digits, as in "0,5 Mbps"
// and "1.234.567".
const TessellariumLocaleEnvironment kSpain{{"es-ES"}, "es_ES"};

// The temporary folder is declared before the bundle that reads from it, so it is destroyed after
// the bundle.
class LocalizedFormats : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The gaps are as important as the entries: there is a text for several hours and for one
        // minute, but none for one hour or several minutes. Adding a key here changes the results
        // of tests that expect the English fallback.
        temporary_.writeTable("ja.lproj", R"T(
"consumer.internet.policy.auto" = "自動";
"consumer.setup.step-title.mac-access" = "Mac アクセス";
"consumer.recovery.seed-input.partial" = "12 語中 %@ 語を入力済み";
"consumer.recovery.task.restore-saved-setup" = "選択した設定を復元";
"consumer.recovery.task.finished" = "%@が完了しました。";
"consumer.format.bandwidth.megabits-per-second" = "%@ Mbps (ja)";
"consumer.cloud-signal.readiness-dot.format" = "Ziz3 Oreve %@/5: %@（%@）";
"consumer.cloud-signal.ready-protected-operations.label" = "保護操作の準備完了";
"consumer.cloud-signal.waiting.label" = "待機中";
"consumer.setup.duration.hour.other" = "%@ 時間";
"consumer.setup.duration.minute.one" = "1 分";
"consumer.setup.duration.combined" = "%@%@";
)T");
        bundle_ = temporary_.bundle();
    }

    test::TemporaryBundle temporary_;
    // Holds only a placeholder until SetUp assigns the bundle with the Japanese table.
    Bundle bundle_{""};
};

TEST_F(LocalizedFormats, LabelsChosenByAValueInEnglish)
{
    using P = TessellariumInternetUsagePolicy;
    using S = TessellariumGuidedSetupStep;
    using N = TessellariumSeedRecoveryNoticeKind;
    using E = TessellariumSeedEntryStatus;
    const auto en = L::english;
    const auto& b = bundle_;
    const auto& env = kUnitedStates;
    // All the texts are built before the first comparison, so an exception in any call ends the
    // test without comparing a row. The seed rows cover the choice of wording by count: 1 takes
    // the singular "word", 13 the plural, and 1500 is grouped as "1,500".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {internetPolicyTitle(P::automatic, en, b, env), "Auto"},
        {internetPolicyTitle(P::unlimited, en, b, env), "Full"},
        {internetPolicyTitle(P::custom, en, b, env), "Limit"},
        {internetPolicyTitle(P::paused, en, b, env), "Pause"},
        {transferDirectionLabel(true, en, b, env), "Upload"},
        {transferDirectionLabel(false, en, b, env), "Download"},
        {setupStepTitle(S::start, en, b, env), "Start"},
        {setupStepTitle(S::macAccess, en, b, env), "Mac access"},
        {setupStepTitle(S::protect, en, b, env), "Protect"},
        {setupStepTitle(S::protection, en, b, env), "Protection"},
        {setupStepTitle(S::recovery, en, b, env), "Recovery"},
        {setupStepTitle(S::complete, en, b, env), "Complete"},
        {seedEntryStatusText(E::hidden(), en, b, env), "Hidden until you click Show"},
        {seedEntryStatusText(E::protectedSeed(), en, b, env), "Protected 24-word seed entered locally"},
        {seedEntryStatusText(E::validStandard(), en, b, env), "Valid 12-word seed entered locally"},
        {seedEntryStatusText(E::invalidStandard(), en, b, env), "12 words entered · check spelling or order"},
        {seedEntryStatusText(E::partial(7), en, b, env), "7 of 12 words entered"},
        {seedEntryStatusText(E::unsupported(1), en, b, env), "1 word entered · use 12 or 24"},
        {seedEntryStatusText(E::unsupported(13), en, b, env), "13 words entered · use 12 or 24"},
        {seedEntryStatusText(E::unsupported(1500), en, b, env), "1,500 words entered · use 12 or 24"},
        {seedRecoveryNoticeText(N::alreadyContinuing, en, b, env),
         "Recovery is already continuing automatically."},
        {seedRecoveryNoticeText(N::waitingForCheckpoint, en, b, env),
         "Recovery found a checkpoint that is still confirming and will continue automatically."},
        {seedRecoveryNoticeText(N::waitingForZiz3Oreve, en, b, env),
         "Recovery is waiting for Ziz3 Oreve and will continue automatically."},
        {seedRecoveryNoticeText(N::noCheckpoint, en, b, env),
         "No recovery checkpoint was found. Retry, or start clean with this seed and keep its account and "
         "funds."},
        {seedRecoveryNoticeText(N::restoreFailed, en, b, env),
         "Recovery data could not be restored safely. Retry, restore a saved setup, or start clean with this "
         "seed."},
        {sourceRowInfoLabel(en, b, env), "Info"},
        {continueActionLabel(en, b, env), "Continue"},
        {cancelActionLabel(en, b, env), "Cancel"},
        {chooseItemsActionLabel(true, en, b, env), "Exclude"},
        {chooseItemsActionLabel(false, en, b, env), "Choose"},
    };
    // The case number in the message counts from zero, in the order of the table.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

TEST_F(LocalizedFormats, FormatsWithArgumentsInEnglish)
{
    using T = TessellariumRecoveryTask;
    using Ph = TessellariumRecoveryTaskPhase;
    using K = TessellariumUserInitiatedTransferKind;
    const auto en = L::english;
    const auto& b = bundle_;
    const auto& env = kUnitedStates;
    // Starts with a blank because it is appended directly to the name of the transfer, as in "Seed
    // recovery" + metered.
    const std::string metered = " requires internet access. This connection is marked as metered or Low Data "
                                "Mode and may incur extra "
                                "charges.";
    // For a recovery task the phase picks the sentence and the task's title is put into it; the
    // failed phase adds advice on what to do next. In statusPairText an empty detail must also
    // drop the comma, giving "Upload: Active" and not "Upload: Active, ".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {automaticLimitsText("5 Mbps", "Unlimited", en, b, env), "Up 5 Mbps • Down Unlimited"},
        {meteredApprovalDetailText(K::seedRecovery, en, b, env), "Seed recovery" + metered},
        {meteredApprovalDetailText(K::restore, en, b, env), "Restore" + metered},
        {meteredApprovalDetailText(K::warpRestore, en, b, env), "Restore warped files" + metered},
        {meteredApprovalDetailText(K::warpDownload, en, b, env), "Download" + metered},
        {recoveryTaskStatusText(T::restoreSavedSetup, Ph::started, en, b, env),
         "Restore selected setup started."},
        {recoveryTaskStatusText(T::resetLocalData, Ph::finished, en, b, env),
         "Reset local Tessellarium data finished."},
        {recoveryTaskStatusText(T::startClean, Ph::failed, en, b, env),
         "Start clean with recovered seed could not finish. Review the current setup before trying again."},
        {recoveryTaskStatusText(T::createNewAccount, Ph::started, en, b, env),
         "Create new Tessellarium account started."},
        {statusPairText("Upload", "Active", "40%", en, b, env), "Upload: Active, 40%"},
        {statusPairText("Upload", "Active", "", en, b, env), "Upload: Active"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

TEST_F(LocalizedFormats, TranslatedLabelsAndFormats)
{
    // Japanese is selected explicitly while the environment is that of the United States, so the
    // words have to follow the selection.
    const auto ja = L::japanese;
    EXPECT_EQ(internetPolicyTitle(TessellariumInternetUsagePolicy::automatic, ja, bundle_, kUnitedStates),
              "自動");
    // The table has no entry for the paused policy, so the English text stands in for this one
    // label and the rest stay Japanese.
    EXPECT_EQ(internetPolicyTitle(TessellariumInternetUsagePolicy::paused, ja, bundle_, kUnitedStates),
              "Pause");
    EXPECT_EQ(setupStepTitle(TessellariumGuidedSetupStep::macAccess, ja, bundle_, kUnitedStates),
              "Mac アクセス");
    EXPECT_EQ(seedEntryStatusText(TessellariumSeedEntryStatus::partial(3), ja, bundle_, kUnitedStates),
              "12 語中 3 語を入力済み");
    // Two lookups are nested here: the task's title is translated first and then takes the place
    // of "%@" in the finished sentence.
    EXPECT_EQ(recoveryTaskStatusText(TessellariumRecoveryTask::restoreSavedSetup,
                                     TessellariumRecoveryTaskPhase::finished, ja, bundle_, kUnitedStates),
              "選択した設定を復元が完了しました。");
    EXPECT_EQ(formatBandwidth(20, ja, bundle_, kUnitedStates), "20 Mbps (ja)");
    // 150 minutes are 2 hours and 30 minutes. The table has the plural hour but not the plural
    // minute, so one part is Japanese and the other English, and its combined format joins them
    // without a blank.
    EXPECT_EQ(durationText(150, ja, bundle_, kUnitedStates), "2 時間30 min");
    // 61 minutes turn this round: the singular hour falls back to "1 hr", while the singular
    // minute is found in the table.
    EXPECT_EQ(durationText(61, ja, bundle_, kUnitedStates), "1 hr1 分");
}

TEST_F(LocalizedFormats, Durations)
{
    // Negative durations count as zero. A part that is zero is left out, except that zero in total
    // still reads "0 min". Hours never roll over into days: 1441 / 60 is 24 with 1 left, giving
    // "24 hr 1 min", and 60000 minutes are 1,000 hours.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {-5, "0 min"},      {0, "0 min"},  {1, "1 min"},         {59, "59 min"},        {60, "1 hr"},
        {61, "1 hr 1 min"}, {120, "2 hr"}, {150, "2 hr 30 min"}, {1441, "24 hr 1 min"}, {60000, "1,000 hr"},
    };
    for (const auto& [minutes, expected] : cases)
        EXPECT_EQ(durationText(minutes, L::english, bundle_, kUnitedStates), expected) << minutes;
    EXPECT_EQ(durationUnitText(1, TessellariumDurationUnit::hour, L::english, bundle_, kUnitedStates),
              "1 hr");
    // A single unit is printed even when it is zero, whereas durationText drops an hour part of
    // zero.
    EXPECT_EQ(durationUnitText(0, TessellariumDurationUnit::hour, L::english, bundle_, kUnitedStates),
              "0 hr");
}

TEST_F(LocalizedFormats, Bandwidth)
{
    struct Case {
        double value;
        TessellariumLocaleEnvironment env;
        L selection;
        std::string expected;
    };
    // Zero and negative values mean no limit. 0.04 is still a limit, so it must read "0.0 Mbps"
    // and not "Unlimited". Small values keep one decimal and the larger ones here are whole, where
    // the tie 20.5 goes to the even 20.
    const Case cases[] = {
        {0.5, kUnitedStates, L::english, "0.5 Mbps"},      {0.04, kUnitedStates, L::english, "0.0 Mbps"},
        {20, kUnitedStates, L::english, "20 Mbps"},        {20.5, kUnitedStates, L::english, "20 Mbps"},
        {1234.4, kUnitedStates, L::english, "1,234 Mbps"}, {0.5, kSpain, L::spanish, "0,5 Mbps"},
        {0, kUnitedStates, L::english, "Unlimited"},       {-3, kUnitedStates, L::english, "Unlimited"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatBandwidth(c.value, c.selection, bundle_, c.env), c.expected) << c.value;
}

TEST_F(LocalizedFormats, ReadinessStepText)
{
    // The first argument is a step counted from zero and is capped at the last one: 7 becomes 4
    // and is shown as 5/5. A step is active when it lies below the second argument; 4 is not below
    // 3, so this one is waiting.
    EXPECT_EQ(ziz3OreveStepText(7, 3, L::english, bundle_, kUnitedStates),
              "Ziz3 Oreve 5/5: Ready for protected operations (waiting)");
    EXPECT_EQ(ziz3OreveStepText(0, 3, L::english, bundle_, kUnitedStates),
              "Ziz3 Oreve 1/5: Ziz3 Oreve starting (active)");
    // Equality is the boundary: step 2 with a second argument of 2 is still waiting.
    EXPECT_EQ(ziz3OreveStepText(2, 2, L::english, bundle_, kUnitedStates),
              "Ziz3 Oreve 3/5: Ziz3 Oreve responding (waiting)");
    EXPECT_EQ(ziz3OreveStepText(3, 5, L::english, bundle_, kUnitedStates),
              "Ziz3 Oreve 4/5: Synced with Ziz3 Oreve (active)");
    // The number, the label and the state fill the three "%@" of the Japanese format in that
    // order, and the label and the state are themselves looked up in the table.
    EXPECT_EQ(ziz3OreveStepText(4, 2, L::japanese, bundle_, kUnitedStates),
              "Ziz3 Oreve 5/5: 保護操作の準備完了（待機中）");
}

TEST(FundingRunway, CountsMonthsAndDaysExactly)
{
    using K = TessellariumFundingRunwayKind;
    struct Case {
        std::string balance;
        std::string cost;
        TessellariumFundingRunway expected;
        std::string text;
    };
    // The ratio of balance to cost counts in months, and below one month it is multiplied by 30
    // and counted in days: 50 / 100 * 30 is 15 days. Parts are cut off, so 1199 / 100 gives 11
    // months, and the count stops at 12. A zero balance gives 0 days even when the cost is zero
    // too, while a positive balance with no cost counts as twelve months or more. Empty, negative,
    // exponent and non-numeric inputs give the check kind.
    const Case cases[] = {
        {"50", "100", {15, K::days}, "15d"},
        {"1", "100", {1, K::lessThanOneDay}, "<1d"},
        {"100", "3000", {1, K::days}, "1d"},
        {"1000", "0", {12, K::monthsOrMore}, "12+ mo"},
        {"1200", "100", {12, K::monthsOrMore}, "12+ mo"},
        {"1199", "100", {11, K::months}, "11 mo"},
        {"100", "100", {1, K::months}, "1 mo"},
        {"0", "100", {0, K::days}, "0d"},
        {"0", "0", {0, K::days}, "0d"},
        {"abc", "100", {0, K::check}, "Check"},
        {"100", "", {0, K::check}, "Check"},
        {"-1", "100", {0, K::check}, "Check"},
        {"100", "-1", {0, K::check}, "Check"},
        {"1e3", "100", {0, K::check}, "Check"},
        // Amounts far beyond 64 bits and with fractions stay exact.
        {"299999999999999999999999999999.5", "100000000000000000000000000000", {2, K::months}, "2 mo"},
    };
    // In the last row the balance is half a unit short of three times the cost. Binary floating
    // point would round it up to 3 months, while exact arithmetic gives 2.
    for (const auto& c : cases) {
        EXPECT_EQ(fundingRunway(c.balance, c.cost), c.expected) << c.balance << " / " << c.cost;
        EXPECT_EQ(fundingRunwayText(c.balance, c.cost, L::english, Bundle(""), kUnitedStates), c.text)
            << c.balance << " / " << c.cost;
    }
    // 0.99 / 0.033 is exactly 30: twelve months or more.
    EXPECT_EQ(fundingRunway("0.99", "0.033"), (TessellariumFundingRunway{12, K::monthsOrMore}));
    // 0.0329 / 0.99 * 30 = 0.99696...: under one day, not rounded up by binary fractions.
    EXPECT_EQ(fundingRunway("0.0329", "0.99"), (TessellariumFundingRunway{1, K::lessThanOneDay}));
    // 0.033 / 0.99 * 30 is exactly 1, so the boundary itself already counts as a full day.
    EXPECT_EQ(fundingRunway("0.033", "0.99"), (TessellariumFundingRunway{1, K::days}));
}

TEST(Amounts, CompactAndRoundedUp)
{
    const std::string unit = "000000000000000000000000"; // 10^24 hastings are one TP
    struct Case {
        std::string hastings;
        bool compact;
        bool withUnit;
        std::string expected;
    };
    // Amounts are decimal text, so appending the unit multiplies by 10^24, and unit.substr(1) has
    // one zero fewer: "5" with it is half a TP, shown as "<1". The compact form cuts and never
    // rounds up, so 1,999,999 TP is "1M" and 25,999 TP is "25K". A true zero stays "0", and a
    // fraction of a hasting is dropped.
    const Case cases[] = {
        {"1500000" + unit, true, false, "1M"},
        {"1999999" + unit, true, true, "1M TP"},
        {"999" + unit, true, false, "999"},
        {"1000" + unit, true, false, "1K"},
        {"25999" + unit, true, true, "25K TP"},
        {"1500000" + unit, false, true, "1,500,000 TP"},
        {"5" + unit.substr(1), true, true, "<1 TP"},
        {"5" + unit.substr(1), true, false, "<1"},
        {"0", true, true, "0 TP"},
        {"0", false, false, "0"},
        {"-1", true, true, "Check"},
        {"x", false, true, "Unavailable"},
        {"12" + unit + ".75", false, true, "12 TP"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            formatCompactAmount(c.hastings, c.compact, c.withUnit, L::english, Bundle(""), kUnitedStates),
            c.expected)
            << c.hastings;

    // Any remainder, however small, lifts the amount to the next whole TP: a single hasting gives
    // 1 TP, 2 * 10^24 + 1 gives 3 TP, and half a hasting above 9,999 TP gives 10,000 TP. Exact
    // multiples stay as they are. Negative and empty inputs read "Estimating".
    const std::vector<std::pair<std::string, std::string>> roundedUp = {
        {"0", "0 TP"},
        {"1", "1 TP"},
        {"2" + unit, "2 TP"},
        {"2" + unit.substr(1) + "1", "3 TP"},
        {"1234" + unit, "1,234 TP"},
        {"9999" + unit + ".5", "10,000 TP"},
        {"-5", "Estimating"},
        {"", "Estimating"},
    };
    for (const auto& [hastings, expected] : roundedUp)
        EXPECT_EQ(formatAmountRoundedUp(hastings, L::english, Bundle(""), kUnitedStates), expected)
            << hastings;
}

TEST(Numbers, WholeIntegersPercentsDecimalsAndQuanta)
{
    EXPECT_EQ(formatWholeInteger(1234567, L::english, kUnitedStates), "1,234,567");
    EXPECT_EQ(formatWholeInteger(-42, L::english, kUnitedStates), "-42");
    EXPECT_EQ(formatWholeInteger(1234567, L::spanish, kSpain), "1.234.567");
    // The argument is already in percent and not a fraction of one.
    EXPECT_EQ(formatPercent(37, L::english, kUnitedStates), "37%");
    EXPECT_EQ(formatPercent(100, L::japanese, kUnitedStates), "100%");
    EXPECT_EQ(formatWholeDecimal("12345", L::english, kUnitedStates), "12,345");
    // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    EXPECT_EQ(formatWholeDecimal("2.5", L::english, kUnitedStates), "2");
    EXPECT_EQ(formatWholeDecimal("3.5", L::english, kUnitedStates), "4");
    // Thirty digits fit neither a 64-bit integer nor a double exactly, so the text must not pass
    // through either on its way.
    EXPECT_EQ(formatWholeDecimal("123456789012345678901234567890", L::english, kUnitedStates),
              "123,456,789,012,345,678,901,234,567,890");
    // Text that is not a number comes back unchanged, where the amount functions answer with a
    // word such as "Check".
    EXPECT_EQ(formatWholeDecimal("not a number", L::english, kUnitedStates), "not a number");
    // The count is in tenths of the unit, so 123 is 12.3 GB. Bytes are the exception: 123 stays
    // 123 B.
    EXPECT_EQ(formatStorageQuanta(123, "GB", L::english, kUnitedStates), "12.3 GB");
    EXPECT_EQ(formatStorageQuanta(123, "B", L::english, kUnitedStates), "123 B");
    EXPECT_EQ(formatStorageQuanta(-7, "TB", L::english, kUnitedStates), "-0.7 TB");
    EXPECT_EQ(formatStorageQuanta(123, "GB", L::spanish, kSpain), "12,3 GB");
}

TEST(Dates, MonthDayAndDateTimeInThePresentationLocale)
{
    // createDefault returns a copy that the caller owns, kept here to be put back at the end.
    std::unique_ptr<icu::TimeZone> previous(icu::TimeZone::createDefault());
    // The formatters use ICU's default zone, so without this the expected hour, and near midnight
    // the day, would depend on the machine. adoptDefault takes ownership of the zone and changes
    // it for the whole process.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    // 2024-03-05 14:07:09 UTC
    auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
    EXPECT_EQ(formatMonthDay(date, L::english, kUnitedStates), "Mar 5");
    EXPECT_EQ(formatMonthDay(date, L::spanish, kSpain), "5 mar");
    EXPECT_EQ(formatMonthDay(date, L::japanese, kUnitedStates), "3月5日");
    // Medium date and short time of the presentation locale: no seconds, the locale's own order, month
    // names and clock. ICU versions differ only in the blank before "PM" (U+0020 or U+202F).
    struct DateTimeCase {
        L selection;
        const TessellariumLocaleEnvironment& env;
        // A result passes if it equals any one of these spellings.
        std::vector<std::string> expected;
    };
    const DateTimeCase dateTimes[] = {
        {L::english, kUnitedStates, {"Mar 5, 2024, 2:07 PM", "Mar 5, 2024, 2:07\u202fPM"}},
        {L::spanish, kSpain, {"5 mar 2024, 14:07"}},
        {L::simplifiedChinese, kUnitedStates, {"2024年3月5日 14:07"}},
    };
    for (const auto& c : dateTimes) {
        const auto text = formatDateTime(date, c.selection, c.env);
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), text), c.expected.end()) << text;
    }
    // Ownership goes back to ICU, so the pointer must be released or the zone would be deleted
    // twice. The checks above are all EXPECT, which lets a failing test still reach this line; an
    // ASSERT would return early and leave UTC set for later tests.
    icu::TimeZone::adoptDefault(previous.release());
}

TEST(RelativeDue, EnglishTextRoundedUp)
{
    // The function is given the current time as an argument, so any constant serves and only the
    // offsets matter.
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
    // Each unit is rounded up before the next larger one is considered. Up to 60 s the text is
    // "soon" and 61 s is already 2 min. Minutes run to 89; one second more makes 90 min, shown as
    // 2 hr. Hours run to 23; one second more makes 24 hr, shown as 1 d, and 25 h rounds up to 2 d.
    const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
        {-10s, "Next pass soon"},     {0s, "Next pass soon"},         {60s, "Next pass soon"},
        {61s, "Next pass in 2 min"},  {89min, "Next pass in 89 min"}, {89min + 1s, "Next pass in 2 hr"},
        {90min, "Next pass in 2 hr"}, {23h, "Next pass in 23 hr"},    {23h + 1s, "Next pass in 1 d"},
        {25h, "Next pass in 2 d"},
    };
    for (const auto& [offset, expected] : cases)
        EXPECT_EQ(relativeDueText(now + offset, now, "Next pass"), expected) << offset.count();
}

TEST(Text, CollapseWhitespace)
{
    // Each run of whitespace becomes one blank and the ends are trimmed, so text of nothing but
    // whitespace becomes empty. The no-break space, the line separator and the ideographic space
    // count as well; they take several bytes in UTF-8, so a check byte by byte would not recognise
    // them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a \t b\n\nc  ", "a b c"},
        {"\n \t", ""},
        {"", ""},
        {"one", "one"},
        {"a\u00A0b\u2028c\u3000d", "a b c d"},
        {"Ziz3\r\nOreve", "Ziz3 Oreve"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(collapseWhitespace(text), expected) << text;
}

TEST(Colors, AdaptiveColorFollowsTheAppearance)
{
    // Both parameters have the same type, so swapping dark and light would still compile; the two
    // checks below fix the order.
    TessellariumColor dark{0.29, 0.85, 0.42, 1};
    TessellariumColor light{0.05, 0.36, 0.15, 1};
    auto color = adaptiveColor(dark, light);
    EXPECT_EQ(color.resolved(true), dark);
    EXPECT_EQ(color.resolved(false), light);
}

} // namespace
} // namespace tess
