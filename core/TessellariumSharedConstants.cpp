/*
 * Supplies shared lookups: which file names count as documents, a switch read from the
 * environment, and the factor between coins and hastings. The extension set and the factor are
 * built once, on first use, and then shared.
 */
#include "core/TessellariumSharedConstants.h"

#include "platform/base/AsciiText.h"

#include <cstdlib>
#include <filesystem>

namespace tess {

const std::set<std::string>& documentFileExtensions()
{
    static const std::set<std::string> extensions = {
        "txt",     "rtf", "md",  "markdown", "pdf",  "doc", "docx",    "pages", "odt", "xls",  "xlsx",
        "numbers", "csv", "tsv", "ppt",      "pptx", "key", "keynote", "json",  "xml", "yaml", "yml",
    };
    return extensions;
}

bool isDocumentFileName(std::string_view fileName)
{
    std::string extension = std::filesystem::path(fileName).extension().string();
    // extension() includes the dot: "a.PDF" gives ".PDF", looked up as "pdf", while "a." gives a
    // bare "." and is turned away here.
    if (extension.size() <= 1)
        return false;
    extension.erase(0, 1);
    return documentFileExtensions().contains(asciiLowercased(extension));
}

bool isMCPEnabledByEnvironment()
{
    const char* value = std::getenv("TESSELLARIUM_ENABLE_MCP");
    return value != nullptr && std::string_view(value) == "1";
}

const Decimal& hastingsPerCoin()
{
    static const Decimal value = Decimal::powerOfTen(kHastingsPerCoinDecimalExponent);
    return value;
}

} // namespace tess
