#pragma once

#include "core/TessellariumConsumerMainCopy.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tess {

// The words a person reads for a system error (a file that may not be read, a full disk, a refused
// connection). The system's own English words are the copy table's row of the error's value, so that
// every window translates them by the row's key, whatever language the C library would word them in.
// A value without a row keeps the library's words.
std::string systemReasonText(int errorValue);
std::string systemReasonText(const std::error_code& code);

// The copy table's row of a system reason's words (without a closing full stop), or none.
const TessellariumConsumerMainCopy::Entry* systemReasonEntry(std::string_view english);

// A system reason closing a sentence, "No space left on device.", in the chosen language: its row's
// words and the language's full stop. Nothing when the text is no system reason.
std::optional<std::string> translatedSystemReasonSentence(std::string_view text,
                                                          TessellariumLanguage selection,
                                                          const Bundle& bundle,
                                                          const TessellariumLocaleEnvironment& env);

} // namespace tess
