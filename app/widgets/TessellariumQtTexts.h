#pragma once

#include "core/TessellariumLanguage.h"

#include <memory>

class QTranslator;

namespace tess {

// Qt's own texts (the folder chooser's fields and buttons, a dialog's standard buttons) in the language
// the program's texts are shown in, from the translations Qt installs beside itself. Where those are not
// installed, or for English, Qt's texts stay English.
class TessellariumQtTexts {
public:
    TessellariumQtTexts();
    ~TessellariumQtTexts();
    TessellariumQtTexts(const TessellariumQtTexts&) = delete;
    TessellariumQtTexts& operator=(const TessellariumQtTexts&) = delete;

    // Shows Qt's texts in the language `selection` shows the program's texts in, from now on; true when
    // Qt's translation of it was loaded.
    bool follow(TessellariumLanguage selection);

private:
    std::unique_ptr<QTranslator> translator_;
};

} // namespace tess
