#pragma once

#include "core/Decimal.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace tess {

// The lower-case file-name extensions (without the dot) whose files Common Documents takes into
// its snapshots.
const std::set<std::string>& documentFileExtensions();
// Whether a file of this name counts as a document: its last extension, lower-cased, is a member.
// A name without an extension (a leading dot does not start one) never matches.
bool isDocumentFileName(std::string_view fileName);

// Hastings, the storage network's smallest unit, in one coin: 10^24. Amounts travel as decimal text,
// so the value is given as its exact text, as an exact decimal and as the power of ten that converts between
// the units without rounding.
inline constexpr std::string_view kHastingsPerCoinText = "1000000000000000000000000";
inline constexpr int kHastingsPerCoinDecimalExponent = 24;
// The same 10^24 as an exact decimal, for arithmetic on amounts.
const Decimal& hastingsPerCoin();

// True exactly when the environment holds TESSELLARIUM_ENABLE_MCP with the one-character value "1".
// The environment is read on every call.
bool isMCPEnabledByEnvironment();

} // namespace tess
