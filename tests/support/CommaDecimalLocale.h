#pragma once

#include "tests/support/TemporaryDirectory.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>
#include <string>

namespace tess::test {

// The calling thread reads and writes numbers in a locale whose decimal point is "," (German), as the
// application does for a user whose environment names one, until this is destroyed. The locale is
// compiled into a temporary folder (a machine may have none installed), which takes about a second.
class CommaDecimalThreadLocale {
public:
    CommaDecimalThreadLocale()
    {
        const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                    (folder_.path() / "de_DE.UTF-8").string() + "' > /dev/null 2>&1";
        // localedef warns, and exits with 1, over minor faults of the sources it still compiles.
        (void)std::system(command.c_str());
        const char* previous = std::getenv("LOCPATH");
        const std::string kept = previous ? previous : "";
        ::setenv("LOCPATH", folder_.path().c_str(), 1);
        locale_ = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t{});
        if (previous)
            ::setenv("LOCPATH", kept.c_str(), 1);
        else
            ::unsetenv("LOCPATH");
        if (locale_ == locale_t{})
            throw std::runtime_error("A locale with a decimal comma could not be made (localedef and the "
                                     "locales package's sources are needed).");
        previous_ = uselocale(locale_);
    }
    ~CommaDecimalThreadLocale()
    {
        uselocale(previous_);
        freelocale(locale_);
    }
    CommaDecimalThreadLocale(const CommaDecimalThreadLocale&) = delete;
    CommaDecimalThreadLocale& operator=(const CommaDecimalThreadLocale&) = delete;

private:
    TemporaryDirectory folder_;
    locale_t locale_{};
    locale_t previous_{};
};

} // namespace tess::test
