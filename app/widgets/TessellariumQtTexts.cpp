#include "app/widgets/TessellariumQtTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace tess {

namespace {

// The name Qt's translation files give each language ("qtbase_pt_BR.qm"); none for English, which is
// Qt's own.
const char* qtLocaleName(TessellariumLanguage language)
{
    switch (language) {
    case TessellariumLanguage::japanese:
        return "ja";
    case TessellariumLanguage::simplifiedChinese:
        return "zh_CN";
    case TessellariumLanguage::spanish:
        return "es";
    case TessellariumLanguage::brazilianPortuguese:
        return "pt_BR";
    case TessellariumLanguage::systemDefault:
    case TessellariumLanguage::english:
        break;
    }
    return nullptr;
}

} // namespace

TessellariumQtTexts::TessellariumQtTexts() = default;

// The translator leaves the application's list as it goes.
TessellariumQtTexts::~TessellariumQtTexts() = default;

bool TessellariumQtTexts::follow(TessellariumLanguage language)
{
    // The one before goes first: a language without Qt's translation shows Qt's English, not the last
    // language's.
    if (translator_) {
        QCoreApplication::removeTranslator(translator_.get());
        translator_.reset();
    }
    const char* name = qtLocaleName(language);
    if (!name)
        return false;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_") + QLatin1String(name),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    QCoreApplication::installTranslator(translator.get());
    translator_ = std::move(translator);
    return true;
}

} // namespace tess
