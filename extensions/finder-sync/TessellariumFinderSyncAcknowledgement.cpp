/*
 * Converts the acknowledgement record to JSON and back, and writes it into the shared folder. The
 * writer encodes the record and replaces the file; the decoder is the encoder's counterpart and
 * accepts only the reasons, dates and keys that the encoder produces. The key names are spelled
 * out in both directions, so a change to one must be made in the other. Encoding and decoding
 * touch no file and may throw, while the writer lets no standard exception out.
 */
#include "extensions/finder-sync/TessellariumFinderSyncAcknowledgement.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/InternetDate.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <nlohmann/json.hpp>

namespace tess {

using Reason = TessellariumWarpSharedFinderSyncAcknowledgementReason;

// These words are the stored form of the reason. The decoder compares against them too, so
// changing one makes records written earlier unreadable.
std::string_view rawValue(TessellariumWarpSharedFinderSyncAcknowledgementReason reason)
{
    switch (reason) {
    case Reason::initialRegistration:
        return "initialRegistration";
    case Reason::languageChange:
        return "languageChange";
    case Reason::badgeUpdate:
        return "badgeUpdate";
    }
    // Reached only by a value outside the enumeration. The empty text it gives is refused by the
    // decoder as an unknown reason.
    return {};
}

std::string encodeFinderSyncPresentationAcknowledgement(
    const TessellariumWarpSharedFinderSyncPresentationAcknowledgement& r)
{
    // The ordered type keeps keys in the order they are assigned, so the order of the statements
    // below is the order in the file.
    nlohmann::ordered_json json;
    json["schemaVersion"] = r.schemaVersion;
    json["acknowledgementIdentifier"] = r.acknowledgementIdentifier;
    json["acknowledgedAt"] = formatInternetDate(r.acknowledgedAt);
    json["reason"] = rawValue(r.reason);
    json["processIdentifier"] = r.processIdentifier;
    json["processLaunchIdentifier"] = r.processLaunchIdentifier;
    json["selectedLanguageIdentifier"] = r.selectedLanguageIdentifier;
    json["resolvedLanguageIdentifier"] = r.resolvedLanguageIdentifier;
    // An absent value leaves the key out instead of writing null, which the decoder would refuse.
    if (r.badgeUpdateRequestIdentifier)
        json["badgeUpdateRequestIdentifier"] = *r.badgeUpdateRequestIdentifier;
    if (r.badgeUpdateCreatedAt)
        json["badgeUpdateCreatedAt"] = formatInternetDate(*r.badgeUpdateCreatedAt);
    // Starting from an empty object matters when there are no paths: the loop then adds nothing,
    // and without this line the key would be missing and decoding would fail.
    json["badgeIdentifiersByPath"] = nlohmann::ordered_json::object();
    for (const auto& [path, identifier] : r.badgeIdentifiersByPath)
        json["badgeIdentifiersByPath"][path] = identifier;
    json["clearedPaths"] = r.clearedPaths;
    // Like the paths above, an empty map becomes an empty object and the key stays present.
    const auto digests = [](const std::map<std::string, std::string>& values) {
        auto object = nlohmann::ordered_json::object();
        for (const auto& [key, value] : values)
            object[key] = value;
        return object;
    };
    json["registeredBadgeLabelSHA256ByState"] = digests(r.registeredBadgeLabelSHA256ByState);
    json["registeredBadgeAccessibilityDescriptionSHA256ByState"] =
        digests(r.registeredBadgeAccessibilityDescriptionSHA256ByState);
    json["presentationCopySHA256ByKey"] = digests(r.presentationCopySHA256ByKey);
    return json.dump();
}

TessellariumWarpSharedFinderSyncPresentationAcknowledgement
decodeFinderSyncPresentationAcknowledgement(std::string_view text)
{
    try {
        const auto json = nlohmann::json::parse(text);
        // The exception thrown here is not a JSON one, so it passes the handler below and reaches
        // the caller with its own message.
        const auto date = [](const nlohmann::json& value) {
            const auto parsed = parseInternetDate(value.get<std::string>());
            if (!parsed)
                throw std::invalid_argument("The acknowledgement holds a date of another form.");
            return *parsed;
        };
        TessellariumWarpSharedFinderSyncPresentationAcknowledgement r;
        r.schemaVersion = json.at("schemaVersion").get<std::int64_t>();
        r.acknowledgementIdentifier = json.at("acknowledgementIdentifier").get<std::string>();
        r.acknowledgedAt = date(json.at("acknowledgedAt"));
        const auto reason = json.at("reason").get<std::string>();
        bool known = false;
        // Tries each reason through the same function the encoder uses, so "badgeUpdate" gives
        // back the reason it was written from. A reason added to the enumeration has to be added
        // to this list as well.
        for (const auto value : {Reason::initialRegistration, Reason::languageChange, Reason::badgeUpdate})
            if (rawValue(value) == reason) {
                r.reason = value;
                known = true;
            }
        if (!known)
            throw std::invalid_argument("The acknowledgement names no known reason.");
        r.processIdentifier = json.at("processIdentifier").get<std::int64_t>();
        r.processLaunchIdentifier = json.at("processLaunchIdentifier").get<std::string>();
        r.selectedLanguageIdentifier = json.at("selectedLanguageIdentifier").get<std::string>();
        r.resolvedLanguageIdentifier = json.at("resolvedLanguageIdentifier").get<std::string>();
        // Only a missing key counts as absent. A key that is present with null or a number fails
        // the conversion and the whole record is refused.
        if (json.contains("badgeUpdateRequestIdentifier"))
            r.badgeUpdateRequestIdentifier = json["badgeUpdateRequestIdentifier"].get<std::string>();
        if (json.contains("badgeUpdateCreatedAt"))
            r.badgeUpdateCreatedAt = date(json["badgeUpdateCreatedAt"]);
        r.badgeIdentifiersByPath =
            json.at("badgeIdentifiersByPath").get<std::map<std::string, std::string>>();
        r.clearedPaths = json.at("clearedPaths").get<std::vector<std::string>>();
        r.registeredBadgeLabelSHA256ByState =
            json.at("registeredBadgeLabelSHA256ByState").get<std::map<std::string, std::string>>();
        r.registeredBadgeAccessibilityDescriptionSHA256ByState =
            json.at("registeredBadgeAccessibilityDescriptionSHA256ByState")
                .get<std::map<std::string, std::string>>();
        r.presentationCopySHA256ByKey =
            json.at("presentationCopySHA256ByKey").get<std::map<std::string, std::string>>();
        return r;
    } catch (const nlohmann::json::exception& error) {
        // Malformed text, a missing key and a value of the wrong type all arrive here and leave as
        // the one exception type that callers have to handle.
        throw std::invalid_argument(std::string("The acknowledgement cannot be read: ") + error.what());
    }
}

void writeFinderSyncPresentationAcknowledgement(
    const TessellariumWarpSharedFinderSyncPresentationAcknowledgement& record,
    const std::filesystem::path& warpRoot)
{
    // The encoding is inside the block as well, because the JSON library throws on text that is
    // not valid UTF-8, and a path can hold such bytes.
    try {
        const auto file = sharedWarpItemURL(sharedWarpNames::finderSyncPresentationAcknowledgement, warpRoot);
        std::error_code error;
        // An existing folder is no error. A failure is not reported here, and the write is still
        // attempted.
        std::filesystem::create_directories(file.parent_path(), error);
        writeFileAtomically(file, encodeFinderSyncPresentationAcknowledgement(record));
    } catch (const std::exception&) {
        // The record is a trace only; a file that cannot be written changes nothing else.
    }
}

} // namespace tess
