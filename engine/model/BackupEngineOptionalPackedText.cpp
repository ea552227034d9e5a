#include "engine/model/BackupEngineOptionalPackedText.h"

namespace tess::packed_text {

namespace {

int digitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

bool pack(const BackupEnginePackedTextForm& form, std::string_view text, unsigned char* bytes) noexcept
{
    if (text.size() != form.prefix.size() + form.digitBytes * 2 || !text.starts_with(form.prefix))
        return false;
    const std::string_view digits = text.substr(form.prefix.size());
    // Checked whole first: a text of another form leaves `bytes` as it was.
    for (const char c : digits)
        if (digitValue(c) < 0)
            return false;
    for (std::size_t i = 0; i < form.digitBytes; ++i)
        bytes[i] = static_cast<unsigned char>(digitValue(digits[2 * i]) << 4 | digitValue(digits[2 * i + 1]));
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
