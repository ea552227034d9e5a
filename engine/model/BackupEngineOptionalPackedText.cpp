#include "engine/model/BackupEngineOptionalPackedText.h"

#include <array>

namespace tess::packed_text {

namespace {

// Each character's digit value, -1 for any that is not a lower-case hexadecimal digit: a manifest
// packs two texts of each of its entries, and a table reads each character with one load.
constexpr std::array<signed char, 256> kDigitValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
    return values;
}();

int digitValue(char c) noexcept
{
    return kDigitValues[static_cast<unsigned char>(c)];
}

} // namespace

bool pack(const BackupEnginePackedTextForm& form, std::string_view text, unsigned char* bytes) noexcept
{
    if (text.size() != form.prefix.size() + form.digitBytes * 2 || !text.starts_with(form.prefix))
        return false;
    const std::string_view digits = text.substr(form.prefix.size());
    // Read in one pass into a buffer of its own: a text of another form leaves `bytes` as it was.
    unsigned char packed[64];
    if (form.digitBytes > sizeof packed)
        return false;
    int invalid = 0;
    for (std::size_t i = 0; i < form.digitBytes; ++i) {
        const int high = digitValue(digits[2 * i]);
        const int low = digitValue(digits[2 * i + 1]);
        invalid |= high | low;
        packed[i] = static_cast<unsigned char>(high << 4 | low);
    }
    if (invalid < 0)
        return false;
    std::memcpy(bytes, packed, form.digitBytes);
    return true;
}

std::string unpack(const BackupEnginePackedTextForm& form, const unsigned char* bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(form.prefix.size() + form.digitBytes * 2, '\0');
    form.prefix.copy(text.data(), form.prefix.size());
    char* out = text.data() + form.prefix.size();
    for (std::size_t i = 0; i < form.digitBytes; ++i) {
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0xf];
    }
    return text;
}

} // namespace tess::packed_text
