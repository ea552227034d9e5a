/*
 * Turns typed state, raw amounts and times into the text a person reads in the chosen presentation
 * language. Words are looked up by key or by their English text, while numbers and dates go
 * through ICU formatters built for the matching locale; a number is formatted first and then
 * inserted into a translated format. Coin amounts, dollars and storage sizes travel as decimal
 * text or Decimal, not as binary fractions. When ICU cannot format a number, the functions fall
 * back to plain digits. No state is kept between calls, so the result depends on the arguments and
 * the lookups behind them.
 */
#include "core/TessellariumLocalizedFormats.h"

#include "core/Decimal.h"
#include "core/IcuText.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumSharedConstants.h"

#include <unicode/dtptngen.h>
#include <unicode/measunit.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

namespace tess {

namespace {

using TLE = TessellariumLocaleEnvironment;

// Derives the ICU locale from the same selection that picks the words, so that digits, separators
// and month names match the language of the text around them.
icu::Locale presentationLocale(TessellariumLanguage selection, const TLE& env)
{
    return icutext::locale(TessellariumLanguage::presentationLocale(selection, env));
}

// Common end of the number formatters. The status is taken by reference because the format call
// that makes the first argument also writes to it; the body therefore sees a failure of that call
// as well as one of toString. An empty result counts as a failure, which lets callers use value_or
// for their fallback.
std::optional<std::string> finish(icu::number::FormattedNumber formatted, UErrorCode& status)
{
    auto text = formatted.toString(status);
    if (U_FAILURE(status) || text.isEmpty())
        return std::nullopt;
    return icutext::toUtf8(text);
}

// Hands the digits to ICU as text, so a value too long for a 64-bit integer or a double keeps all
// its digits. Ties go to the even neighbour: with no fraction digits "2.5" gives 2 and "3.5" gives
// 4. Text that ICU cannot read as a number gives nullopt.
std::optional<std::string> formatDecimalText(std::string_view decimal, int fractionDigits,
                                             TessellariumLanguage selection, const TLE& env)
{
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = icu::number::NumberFormatter::withLocale(presentationLocale(selection, env))
                         .precision(icu::number::Precision::fixedFraction(fractionDigits))
                         .roundingMode(UNUM_ROUND_HALFEVEN);
    return finish(formatter.formatDecimal(
                      icu::StringPiece(decimal.data(), static_cast<int32_t>(decimal.size())), status),
                  status);
}

// Whole coins in an amount of hastings, cut or raised to a whole number.
Decimal wholeCoins(const Decimal& hastings, DecimalRounding rounding)
{
    // The 0 asks for no fraction digits, so the rounding mode alone settles a part coin: 1.9 coins
    // towards zero is 1, and 1.1 coins away from zero is 2.
    return hastings.divided(hastingsPerCoin(), 0, rounding);
}

std::string keyed(std::string_view key, std::string_view english, TessellariumLanguage selection,
                  const Bundle& bundle, const TLE& env)
{
    return localizedString(key, english, selection, bundle, env);
}

// Looks up the format first and fills it afterwards, so the translation decides the wording around
// the arguments. The arguments go in as they are and must already be localised by the caller.
std::string filled(std::string_view key, std::string_view english, const std::vector<std::string>& arguments,
                   TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    return fillFormat(keyed(key, english, selection, bundle, env), arguments);
}

// Unlike keyed, this passes no key, so the English text is all the lookup has to go by. Rewording
// a literal at a call site also changes what is looked up.
std::string translated(std::string_view english, TessellariumLanguage selection, const Bundle& bundle,
                       const TLE& env)
{
    return TessellariumConsumerMainCopy::translate(english, selection, bundle, env);
}

// Formats with an explicit pattern and gives an empty string when ICU rejects the pattern or
// locale. No time zone is set, so the formatter uses ICU's default one.
std::string formatDate(std::chrono::system_clock::time_point date, const icu::UnicodeString& pattern,
                       const icu::Locale& locale)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(pattern, locale, status);
    if (U_FAILURE(status))
        return {};
    // UDate counts milliseconds since the Unix epoch, while the clock's own tick may be finer, so
    // the time is converted first.
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString out;
    formatter.format(static_cast<UDate>(milliseconds), out);
    return icutext::toUtf8(out);
}

} // namespace

std::string internetPolicyTitle(TessellariumInternetUsagePolicy policy, TessellariumLanguage selection,
                                const Bundle& bundle, const TLE& env)
{
    switch (policy) {
    case TessellariumInternetUsagePolicy::automatic:
        return keyed("consumer.internet.policy.auto", "Auto", selection, bundle, env);
    case TessellariumInternetUsagePolicy::unlimited:
        return keyed("consumer.internet.policy.full", "Full", selection, bundle, env);
    case TessellariumInternetUsagePolicy::custom:
        return keyed("consumer.internet.policy.limit", "Limit", selection, bundle, env);
    case TessellariumInternetUsagePolicy::paused:
        return keyed("consumer.internet.policy.pause", "Pause", selection, bundle, env);
    }
    // Reached only for a value outside the listed enumerators. The switch has no default label, so
    // a compiler that checks enum switches can point out a newly added policy that has no title.
    return "Auto";
}

std::string transferDirectionLabel(bool isUpload, TessellariumLanguage selection, const Bundle& bundle,
                                   const TLE& env)
{
    return isUpload ? keyed("consumer.internet.direction.upload", "Upload", selection, bundle, env)
                    : keyed("consumer.internet.direction.download", "Download", selection, bundle, env);
}

std::string setupStepTitle(TessellariumGuidedSetupStep step, TessellariumLanguage selection,
                           const Bundle& bundle, const TLE& env)
{
    switch (step) {
    case TessellariumGuidedSetupStep::start:
        return keyed("consumer.setup.step-title.start", "Start", selection, bundle, env);
    case TessellariumGuidedSetupStep::macAccess:
        return keyed("consumer.setup.step-title.mac-access", "Mac access", selection, bundle, env);
    case TessellariumGuidedSetupStep::protect:
        return keyed("consumer.setup.step-title.protect", "Protect", selection, bundle, env);
    case TessellariumGuidedSetupStep::protection:
        return keyed("consumer.setup.step-title.protection", "Protection", selection, bundle, env);
    case TessellariumGuidedSetupStep::recovery:
        return keyed("consumer.setup.step-title.recovery", "Recovery", selection, bundle, env);
    case TessellariumGuidedSetupStep::complete:
        return keyed("consumer.setup.step-title.complete", "Complete", selection, bundle, env);
    }
    return "Start";
}

// Only partial and unsupported use wordCount; the other kinds have fixed text. The unsupported
// kind has a separate entry for one word, so a count of 1 reads "1 word entered" and 15 reads "15
// words entered".
std::string seedEntryStatusText(const TessellariumSeedEntryStatus& status, TessellariumLanguage selection,
                                const Bundle& bundle, const TLE& env)
{
    using Kind = TessellariumSeedEntryStatus::Kind;
    switch (status.kind) {
    case Kind::hidden:
        return keyed("consumer.recovery.seed-input.hidden", "Hidden until you click Show", selection, bundle,
                     env);
    case Kind::protected_:
        return keyed("consumer.recovery.seed-input.protected", "Protected 24-word seed entered locally",
                     selection, bundle, env);
    case Kind::validStandard:
        return keyed("consumer.recovery.seed-input.valid-standard", "Valid 12-word seed entered locally",
                     selection, bundle, env);
    case Kind::invalidStandard:
        return keyed("consumer.recovery.seed-input.invalid-standard",
                     "12 words entered · check spelling or order", selection, bundle, env);
    case Kind::partial:
        return filled("consumer.recovery.seed-input.partial", "%@ of 12 words entered",
                      {formatWholeInteger(status.wordCount, selection, env)}, selection, bundle, env);
    case Kind::unsupported:
        if (status.wordCount == 1)
            return filled("consumer.recovery.seed-input.unsupported.one", "%@ word entered · use 12 or 24",
                          {formatWholeInteger(status.wordCount, selection, env)}, selection, bundle, env);
        return filled("consumer.recovery.seed-input.unsupported.other", "%@ words entered · use 12 or 24",
                      {formatWholeInteger(status.wordCount, selection, env)}, selection, bundle, env);
    }
    return {};
}

std::string seedRecoveryNoticeText(TessellariumSeedRecoveryNoticeKind kind, TessellariumLanguage selection,
                                   const Bundle& bundle, const TLE& env)
{
    switch (kind) {
    case TessellariumSeedRecoveryNoticeKind::alreadyContinuing:
        return keyed("consumer.recovery.notice.already-continuing",
                     "Recovery is already continuing automatically.", selection, bundle, env);
    case TessellariumSeedRecoveryNoticeKind::waitingForCheckpoint:
        return keyed("consumer.recovery.notice.waiting-for-checkpoint",
                     "Recovery found a checkpoint that is still confirming and will continue automatically.",
                     selection, bundle, env);
    case TessellariumSeedRecoveryNoticeKind::waitingForZiz3Oreve:
        return keyed("consumer.recovery.notice.waiting-for-web3-cloud",
                     "Recovery is waiting for Ziz3 Oreve and will continue automatically.", selection, bundle,
                     env);
    case TessellariumSeedRecoveryNoticeKind::noCheckpoint:
        return keyed(
            "consumer.recovery.notice.no-checkpoint",
            "No recovery checkpoint was found. Retry, or start clean with this seed and keep its account "
            "and funds.",
            selection, bundle, env);
    case TessellariumSeedRecoveryNoticeKind::restoreFailed:
        return keyed(
            "consumer.recovery.notice.restore-failed",
            "Recovery data could not be restored safely. Retry, restore a saved setup, or start clean "
            "with this seed.",
            selection, bundle, env);
    }
    // A value outside the enumerators gives empty text, where the title functions above give a
    // default title.
    return {};
}

std::string sourceRowInfoLabel(TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    return keyed("consumer.source-row.info.label", "Info", selection, bundle, env);
}

std::string continueActionLabel(TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    return keyed("consumer.setup.action.continue", "Continue", selection, bundle, env);
}

std::string cancelActionLabel(TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    return keyed("consumer.setup.action.cancel", "Cancel", selection, bundle, env);
}

// The label for the non-excluding case is looked up under a restore-browser key, so changing that
// entry also changes the text here.
std::string chooseItemsActionLabel(bool excluding, TessellariumLanguage selection, const Bundle& bundle,
                                   const TLE& env)
{
    return excluding ? keyed("consumer.sources.exclude.action", "Exclude", selection, bundle, env)
                     : keyed("consumer.restore-browser.picker.destination", "Choose", selection, bundle, env);
}

std::string automaticLimitsText(std::string_view uploadText, std::string_view downloadText,
                                TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    return filled("consumer.internet.automatic-limits", "Up %@ • Down %@",
                  {std::string(uploadText), std::string(downloadText)}, selection, bundle, env);
}

std::string meteredApprovalDetailText(TessellariumUserInitiatedTransferKind kind,
                                      TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    // The name of the operation is localised on its own and then placed in the sentence. Two of
    // the names come from entries made for other places, the restore progress label and the
    // download direction label, so an edit there shows up in this sentence too.
    std::string operation;
    switch (kind) {
    case TessellariumUserInitiatedTransferKind::seedRecovery:
        operation = keyed("consumer.internet.metered-approval.seed-recovery.label", "Seed recovery",
                          selection, bundle, env);
        break;
    case TessellariumUserInitiatedTransferKind::restore:
        operation = keyed("consumer.progress.restore.label", "Restore", selection, bundle, env);
        break;
    case TessellariumUserInitiatedTransferKind::warpRestore:
        operation = keyed("consumer.internet.metered-approval.restore-warped-files.label",
                          "Restore warped files", selection, bundle, env);
        break;
    case TessellariumUserInitiatedTransferKind::warpDownload:
        operation = keyed("consumer.internet.direction.download", "Download", selection, bundle, env);
        break;
    }
    return filled(
        "consumer.internet.metered-approval.detail-format",
        "%@ requires internet access. This connection is marked as metered or Low Data Mode and may "
        "incur extra charges.",
        {operation}, selection, bundle, env);
}

namespace {
// Both pointers refer to string literals, which live as long as the program, so the struct can be
// copied and returned freely.
struct RecoveryTaskTitle {
    const char* key;
    const char* english;
};
// The one place that ties a task to its key and English title. recoveryTaskEnglishTitle and
// recoveryTaskStatusText both read it, so the fixed English title and the translated status line
// cannot drift apart.
RecoveryTaskTitle recoveryTaskTitleOf(TessellariumRecoveryTask task)
{
    switch (task) {
    case TessellariumRecoveryTask::restoreSavedSetup:
        return {"consumer.recovery.task.restore-saved-setup", "Restore selected setup"};
    case TessellariumRecoveryTask::resetLocalData:
        return {"consumer.recovery.task.reset-local-data", "Reset local Tessellarium data"};
    case TessellariumRecoveryTask::startClean:
        return {"consumer.recovery.task.start-clean", "Start clean with recovered seed"};
    case TessellariumRecoveryTask::createNewAccount:
        return {"consumer.recovery.task.create-new-account", "Create new Tessellarium account"};
    }
    return {"consumer.recovery.task.create-new-account", "Create new Tessellarium account"};
}
} // namespace

// Ignores the presentation language on purpose of its signature: it takes no selection and returns
// the literal itself.
std::string recoveryTaskEnglishTitle(TessellariumRecoveryTask task)
{
    return recoveryTaskTitleOf(task).english;
}

// Builds the line in two lookups: the task title first, then the phase format with the title in
// it. In English, resetLocalData with finished gives "Reset local Tessellarium data finished." A
// phase outside the enumerators gives the title alone.
std::string recoveryTaskStatusText(TessellariumRecoveryTask task, TessellariumRecoveryTaskPhase phase,
                                   TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    const auto of = recoveryTaskTitleOf(task);
    const std::string title = keyed(of.key, of.english, selection, bundle, env);
    switch (phase) {
    case TessellariumRecoveryTaskPhase::started:
        return filled("consumer.recovery.task.started", "%@ started.", {title}, selection, bundle, env);
    case TessellariumRecoveryTaskPhase::finished:
        return filled("consumer.recovery.task.finished", "%@ finished.", {title}, selection, bundle, env);
    case TessellariumRecoveryTaskPhase::failed:
        return filled("consumer.recovery.task.failed",
                      "%@ could not finish. Review the current setup before trying again.", {title},
                      selection, bundle, env);
    }
    return title;
}

// A count of exactly 1 has its own complete text and needs no number formatting. Every other
// count, 0 included, takes the "other" format, so 0 minutes reads "0 min".
std::string durationUnitText(std::int64_t count, TessellariumDurationUnit unit,
                             TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    bool hour = unit == TessellariumDurationUnit::hour;
    if (count == 1)
        return hour ? keyed("consumer.setup.duration.hour.one", "1 hr", selection, bundle, env)
                    : keyed("consumer.setup.duration.minute.one", "1 min", selection, bundle, env);
    std::vector<std::string> arguments{formatWholeInteger(count, selection, env)};
    return hour ? filled("consumer.setup.duration.hour.other", "%@ hr", arguments, selection, bundle, env)
                : filled("consumer.setup.duration.minute.other", "%@ min", arguments, selection, bundle, env);
}

// Below an hour only minutes are shown, with negative input raised to 0. From 60 up, the division
// gives the hours and the remainder the minutes: 135 gives 2 and 15, so "2 hr 15 min", while 120
// leaves no remainder and reads "2 hr".
std::string durationText(std::int64_t minutes, TessellariumLanguage selection, const Bundle& bundle,
                         const TLE& env)
{
    if (minutes < 60)
        return durationUnitText(std::max<std::int64_t>(minutes, 0), TessellariumDurationUnit::minute,
                                selection, bundle, env);
    auto hourText = durationUnitText(minutes / 60, TessellariumDurationUnit::hour, selection, bundle, env);
    if (minutes % 60 == 0)
        return hourText;
    // Joining the two parts is itself a translated format, so a language can choose its own
    // separator.
    return filled(
        "consumer.setup.duration.combined", "%@ %@",
        {hourText, durationUnitText(minutes % 60, TessellariumDurationUnit::minute, selection, bundle, env)},
        selection, bundle, env);
}

std::string formatBandwidth(double megabitsPerSecond, TessellariumLanguage selection, const Bundle& bundle,
                            const TLE& env)
{
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // lands here together with zero and negative values.
    if (!(megabitsPerSecond > 0))
        return keyed("consumer.format.bandwidth.unlimited", "Unlimited", selection, bundle, env);
    // The number of digits is chosen from the value before rounding: 0.5 shows as "0.5" and 25.4
    // as "25", while 0.96 still gets one digit and shows as "1.0".
    int fractionDigits = megabitsPerSecond < 1 ? 1 : 0;
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = icu::number::NumberFormatter::withLocale(presentationLocale(selection, env))
                         .precision(icu::number::Precision::fixedFraction(fractionDigits))
                         .roundingMode(UNUM_ROUND_HALFEVEN);
    auto number = finish(formatter.formatDouble(megabitsPerSecond, status), status);
    // If ICU fails, the number is printed with the same count of fraction digits but without the
    // locale's formatting, and the unit text is still added below.
    if (!number) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, fractionDigits ? "%.1f" : "%.0f", megabitsPerSecond);
        number = buffer;
    }
    return filled("consumer.format.bandwidth.megabits-per-second", "%@ Mbps", {*number}, selection, bundle,
                  env);
}

// An empty percentText selects the two-part format, so callers without a percentage pass an empty
// string and no dangling comma appears. All the parts are inserted as given.
std::string statusPairText(std::string_view label, std::string_view value, std::string_view percentText,
                           TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    if (!percentText.empty())
        return filled("consumer.progress.accessibility.label-percent.format", "%@: %@, %@",
                      {std::string(label), std::string(value), std::string(percentText)}, selection, bundle,
                      env);
    return filled("consumer.tray.status-pair.format", "%@: %@", {std::string(label), std::string(value)},
                  selection, bundle, env);
}

std::string ziz3OreveStepText(int stepIndex, int stepsReached, TessellariumLanguage selection,
                              const Bundle& bundle, const TLE& env)
{
    static constexpr std::string_view kTitles[] = {"Ziz3 Oreve starting", "Ziz3 Oreve running",
                                                   "Ziz3 Oreve responding", "Synced with Ziz3 Oreve",
                                                   "Ready for protected operations"};
    // Keeps the table lookup in bounds and the number shown between 1 and 5, whatever index comes
    // in.
    int index = std::clamp(stepIndex, 0, 4);
    auto title = translated(kTitles[index], selection, bundle, env);
    // Steps count from 0 and stepsReached is a count, so with 3 steps reached the indexes 0, 1 and
    // 2 are active and index 3 is waiting.
    auto state = translated(stepIndex < stepsReached ? "active" : "waiting", selection, bundle, env);
    return localizedFormattedString("Ziz3 Oreve %@/5: %@ (%@)", selection, bundle,
                                    {std::to_string(index + 1), title, state}, env);
}

// Works out how long the balance lasts at the given monthly cost, as a count and a kind that
// fundingRunwayText turns into words. The tests run from special cases to general ones, and each
// later step relies on the earlier ones having returned.
TessellariumFundingRunway fundingRunway(std::string_view balanceHastings,
                                        std::string_view monthlyCostHastings)
{
    using Kind = TessellariumFundingRunwayKind;
    auto balance = Decimal::parse(balanceHastings);
    auto cost = Decimal::parse(monthlyCostHastings);
    // Text that does not parse and negative amounts end here, so everything below works with two
    // valid numbers of zero or more.
    if (!balance || !cost || balance->isNegative() || cost->isNegative())
        return {0, Kind::check};
    // Tested before the cost, so an empty balance reads as 0 days even when the cost is zero as
    // well.
    if (balance->isZero())
        return {0, Kind::days};
    // Must come before the divisions below, which would otherwise divide by zero. A balance with
    // no cost against it counts as the longest runway.
    if (cost->isZero())
        return {12, Kind::monthsOrMore};
    // Multiplies the cost instead of dividing the balance, so nothing is rounded before the
    // comparison. With a cost of 100, a balance of 1200 gives 12 or more, and 1199 goes on to 11
    // months.
    if (*balance >= *cost * Decimal(12))
        return {12, Kind::monthsOrMore};
    // Whole months below twelve, or whole days below thirty when less than a month is funded.
    if (*balance >= *cost)
        return {
            // The tests above leave a quotient from 1 to 11, so the conversion to int cannot
            // overflow.
            static_cast<int>(balance->divided(*cost, 0, DecimalRounding::towardZero).toInt64().value_or(0)),
            Kind::months};
    // A month counts as 30 days. Multiplying before dividing keeps the part of a month that a
    // whole-number division would drop: balance 50 at cost 100 is 1500 / 100, so 15 days. The
    // balance is below the cost here, so the result is at most 29.
    int days = static_cast<int>(
        (*balance * Decimal(30)).divided(*cost, 0, DecimalRounding::towardZero).toInt64().value_or(0));
    // Something is left but it does not cover a day: balance 3 at cost 100 is 90 / 100, which is
    // cut to 0. The count becomes 1 so that the text can say less than one day.
    if (days < 1)
        return {1, Kind::lessThanOneDay};
    return {days, Kind::days};
}

std::string fundingRunwayText(std::string_view balanceHastings, std::string_view monthlyCostHastings,
                              TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    auto runway = fundingRunway(balanceHastings, monthlyCostHastings);
    // A lambda, so the count is formatted only in the branches that insert it. The singular texts
    // carry their own digit.
    auto count = [&] { return formatWholeDecimal(std::to_string(runway.count), selection, env); };
    switch (runway.kind) {
    case TessellariumFundingRunwayKind::monthsOrMore:
        return localizedFormattedString("%@+ mo", selection, bundle, {count()}, env);
    case TessellariumFundingRunwayKind::months:
        if (runway.count == 1)
            return translated("1 mo", selection, bundle, env);
        return localizedFormattedString("%@ mo", selection, bundle, {count()}, env);
    case TessellariumFundingRunwayKind::days:
        if (runway.count == 1)
            return translated("1d", selection, bundle, env);
        return localizedFormattedString("%@d", selection, bundle, {count()}, env);
    case TessellariumFundingRunwayKind::lessThanOneDay:
        if (runway.count == 1)
            return translated("<1d", selection, bundle, env);
        return localizedFormattedString("<%@d", selection, bundle, {count()}, env);
    case TessellariumFundingRunwayKind::check:
        // Leaves the switch for the return below, which also serves any kind outside the
        // enumerators.
        break;
    }
    return translated("Check", selection, bundle, env);
}

// Adds the locale's grouping, so 1234567 is "1,234,567" in US English. If ICU fails the digits
// appear ungrouped.
std::string formatWholeInteger(std::int64_t value, TessellariumLanguage selection, const TLE& env)
{
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = icu::number::NumberFormatter::withLocale(presentationLocale(selection, env))
                         .precision(icu::number::Precision::integer());
    return finish(formatter.formatInt(value, status), status).value_or(std::to_string(value));
}

// Takes the percentage itself and not a fraction: ICU's percent unit adds the sign without
// multiplying by 100, so 45 gives "45%" in English.
std::string formatPercent(std::int64_t wholePercent, TessellariumLanguage selection, const TLE& env)
{
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = icu::number::NumberFormatter::withLocale(presentationLocale(selection, env))
                         .unit(icu::NoUnit::percent())
                         .precision(icu::number::Precision::integer());
    return finish(formatter.formatInt(wholePercent, status), status)
        .value_or(std::to_string(wholePercent) + "%");
}

// Takes text so that amounts beyond the range of int64 can be shown. Input that ICU cannot format
// is returned unchanged.
std::string formatWholeDecimal(std::string_view decimal, TessellariumLanguage selection, const TLE& env)
{
    return formatDecimalText(decimal, 0, selection, env).value_or(std::string(decimal));
}

// The unit label decides the scale: for "B" a quantum is one whole byte, and for any other label
// it is a tenth of the unit. So 15 is "15 B", but with "GB" it is "1.5 GB".
std::string formatStorageQuanta(std::int64_t quanta, std::string_view unitLabel,
                                TessellariumLanguage selection, const TLE& env)
{
    std::string plain;
    std::optional<std::string> number;
    if (unitLabel == "B") {
        plain = std::to_string(quanta);
        number = formatDecimalText(plain, 0, selection, env);
    } else {
        // Tenths written exactly: -7 quanta are "-0.7", not a rounded binary fraction.
        auto magnitude =
            quanta < 0 ? -static_cast<std::uint64_t>(quanta) : static_cast<std::uint64_t>(quanta);
        // The sign is written separately because -7 / 10 is 0 in integer division and would lose
        // it. Negating as an unsigned value also gives the right magnitude for the lowest int64,
        // which has no positive counterpart.
        plain =
            (quanta < 0 ? "-" : "") + std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10);
        number = formatDecimalText(plain, 1, selection, env);
    }
    // Falls back to the plain decimal built above, with a point as separator. The label is
    // appended as given, without translation.
    return number.value_or(plain) + " " + std::string(unitLabel);
}

// Shows whole coins cut towards zero, so the text does not claim more than is there. The compact
// form shortens thousands and millions, and also picks the shorter word for an amount that is
// negative or does not parse.
std::string formatCompactAmount(std::string_view hastings, bool compact, bool withUnit,
                                TessellariumLanguage selection, const Bundle& bundle, const TLE& env)
{
    auto amount = Decimal::parse(hastings);
    if (!amount || amount->isNegative())
        return translated(compact ? "Check" : "Unavailable", selection, bundle, env);
    Decimal units = wholeCoins(*amount, DecimalRounding::towardZero);
    // Cutting made a positive amount zero. Showing "<1" keeps it apart from an amount that really
    // is zero, which goes on and reads "0".
    if (units.isZero() && !amount->isZero())
        return withUnit ? "<1 TP" : "<1";
    std::string suffix;
    if (compact) {
        // Millions are tested first because they would pass the test for thousands too. Both
        // divisions cut again: 999999 coins become "999K" and 1999999 become "1M".
        if (units >= Decimal(1000000)) {
            units = units.divided(Decimal(1000000), 0, DecimalRounding::towardZero);
            suffix = "M";
        } else if (units >= Decimal(1000)) {
            units = units.divided(Decimal(1000), 0, DecimalRounding::towardZero);
            suffix = "K";
        }
    }
    return formatWholeDecimal(units.toString(), selection, env) + suffix + (withUnit ? " TP" : "");
}

// The counterpart of formatCompactAmount for figures that must not be understated: any part of a
// coin counts as a whole one, so a single hasting already reads "1 TP". Bad or negative input
// gives the "Estimating" text.
std::string formatAmountRoundedUp(std::string_view hastings, TessellariumLanguage selection,
                                  const Bundle& bundle, const TLE& env)
{
    auto amount = Decimal::parse(hastings);
    if (!amount || amount->isNegative())
        return translated("Estimating", selection, bundle, env);
    if (amount->isZero())
        return "0 TP";
    return formatWholeDecimal(wholeCoins(*amount, DecimalRounding::awayFromZero).toString(), selection, env) +
           " TP";
}

// Asks ICU for the locale's own order of a short month and a day, so the same date can read "Mar
// 5" in US English and "5 Mar" in British English.
std::string formatMonthDay(std::chrono::system_clock::time_point date, TessellariumLanguage selection,
                           const TLE& env)
{
    auto locale = presentationLocale(selection, env);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    // Stays in use if the generator cannot be made or finds no pattern, so a date is still shown,
    // in month-first order.
    icu::UnicodeString pattern("MMM d");
    if (U_SUCCESS(status) && generator) {
        auto best = generator->getBestPattern(icu::UnicodeString("MMMd"), status);
        if (U_SUCCESS(status) && !best.isEmpty())
            pattern = best;
    }
    return formatDate(date, pattern, locale);
}

// Uses the locale's medium date and short time styles. ICU returns null when it cannot make such a
// formatter, and the fixed numeric pattern then takes over.
std::string formatDateTime(std::chrono::system_clock::time_point date, TessellariumLanguage selection,
                           const TLE& env)
{
    const auto locale = presentationLocale(selection, env);
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (!formatter)
        return formatDate(date, icu::UnicodeString("yyyy-MM-dd HH:mm"), locale);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString out;
    formatter->format(static_cast<UDate>(milliseconds), out);
    return icutext::toUtf8(out);
}

// The locale's short style decides between a 12-hour and a 24-hour clock; the fallback pattern is
// always 24-hour.
std::string formatShortTime(std::chrono::system_clock::time_point date, TessellariumLanguage selection,
                            const TLE& env)
{
    const auto locale = presentationLocale(selection, env);
    std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    if (!formatter)
        return formatDate(date, icu::UnicodeString("HH:mm"), locale);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString out;
    formatter->format(static_cast<UDate>(milliseconds), out);
    return icutext::toUtf8(out);
}

std::string formatUsdMicros(std::uint64_t micros, TessellariumLanguage selection, const TLE& env)
{
    // The amount as an exact decimal text, so no binary fraction creeps into the cents.
    char text[40];
    // The remainder is padded to six digits because its leading zeros count: 1050000 micros are
    // "1.050000", and without the padding they would read as 1.5 and more. The largest input needs
    // 21 characters, so it fits the buffer.
    std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64, micros / 1'000'000, micros % 1'000'000);
    UErrorCode status = U_ZERO_ERROR;
    // Shows at least two fraction digits and at most four: 1500000 micros give "1.50" and 1234567
    // give "1.2346". The currency stays USD in every language; the locale sets only how it is
    // written.
    auto formatter = icu::number::NumberFormatter::withLocale(presentationLocale(selection, env))
                         .unit(icu::CurrencyUnit(u"USD", status))
                         .precision(icu::number::Precision::minMaxFraction(2, 4))
                         .roundingMode(UNUM_ROUND_HALFEVEN);
    // CurrencyUnit reports through the same status, so it is checked before formatting. The
    // fallback shows the text with all six fraction digits.
    if (U_FAILURE(status))
        return std::string("$") + text;
    const std::string_view decimal(text);
    return finish(formatter.formatDecimal(icu::StringPiece(decimal.data(), static_cast<int32_t>(decimal.size())),
                                          status),
                  status)
        .value_or(std::string("$") + text);
}

// Rounds up at each scale, so a stated wait is not shorter than the real one. A due time already
// past, or at most 60 seconds away, reads "soon".
std::string relativeDueText(std::chrono::system_clock::time_point due,
                            std::chrono::system_clock::time_point now, std::string_view prefix)
{
    double interval = std::chrono::duration<double>(due - now).count();
    std::string text(prefix);
    if (interval <= 60)
        return text + " soon";
    // 61 seconds give 2 min, and minutes are used up to 89. One second beyond 89 minutes rounds up
    // to 90 and moves on to hours, where it reads "2 hr".
    auto minutes = static_cast<std::int64_t>(std::ceil(interval / 60));
    if (minutes <= 89)
        return text + " in " + std::to_string(minutes) + " min";
    // Computed again from the interval and not from the rounded minutes, so rounding does not add
    // up. Anything over 23 hours goes on to days, where 23 and a half hours reads "1 d".
    auto hours = static_cast<std::int64_t>(std::ceil(interval / 3600));
    if (hours <= 23)
        return text + " in " + std::to_string(hours) + " hr";
    auto days = static_cast<std::int64_t>(std::ceil(interval / 86400));
    return text + " in " + std::to_string(days) + " d";
}

// Collects characters into a word and moves it to the output at the next whitespace. A space is
// written only in front of a word that follows another, so runs shrink to one space and those at
// either end vanish: "  a \n b " becomes "a b".
std::string collapseWhitespace(std::string_view text)
{
    auto unicode = icutext::toUnicode(text);
    icu::UnicodeString out;
    icu::UnicodeString word;
    // Steps by code point, not by UTF-16 unit, so a character stored as a surrogate pair is tested
    // and copied whole.
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
        UChar32 c = unicode.char32At(i);
        if (u_isUWhiteSpace(c)) {
            if (!word.isEmpty()) {
                if (!out.isEmpty())
                    out.append(static_cast<UChar>(' '));
                out.append(word);
                word.remove();
            }
        } else {
            word.append(c);
        }
    }
    // Text that does not end in whitespace still has its last word waiting here.
    if (!word.isEmpty()) {
        if (!out.isEmpty())
            out.append(static_cast<UChar>(' '));
        out.append(word);
    }
    return icutext::toUtf8(out);
}

// Dark comes first. Both parameters have the same type, so swapped arguments would compile without
// complaint.
TessellariumAdaptiveColor adaptiveColor(TessellariumColor dark, TessellariumColor light)
{
    return {dark, light};
}

} // namespace tess
