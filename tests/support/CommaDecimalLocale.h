#pragma once

#include "tests/support/TemporaryDirectory.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <stdexcept>
#include <string>

namespace tess::test {

// The calling thread reads and writes numbers in a locale whose decimal point is "," (German), as the
// application does for a user whose environment names one, until this is destroyed. The locale is
// compiled once by the build, in the folder the tests' environment names (TESS_TEST_COMMA_LOCALE_DIR);
// without it, into a temporary folder (a machine may have none installed), which takes about a second.
class CommaDecimalThreadLocale {
public:
    CommaDecimalThreadLocale()
    {
        if (const char* built = std::getenv("TESS_TEST_COMMA_LOCALE_DIR"); built && *built)
            locale_ = openFrom(built);
        if (locale_ == locale_t{}) {
            folder_.emplace();
            const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                        (folder_->path() / "de_DE.UTF-8").string() + "' > /dev/null 2>&1";
            // localedef warns, and exits with 1, over minor faults of the sources it still compiles.
            (void)std::system(command.c_str());
            locale_ = openFrom(folder_->path().c_str());
        }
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
    // The German locale compiled into `folder`, or none.
    static locale_t openFrom(const char* folder)
    {
        const char* previous = std::getenv("LOCPATH");
        const std::string kept = previous ? previous : "";
        ::setenv("LOCPATH", folder, 1);
        locale_t locale = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t{});
        if (previous)
            ::setenv("LOCPATH", kept.c_str(), 1);
        else
            ::unsetenv("LOCPATH");
        return locale;
    }

    std::optional<TemporaryDirectory> folder_;
    locale_t locale_{};
    locale_t previous_{};
};

} // namespace tess::test
