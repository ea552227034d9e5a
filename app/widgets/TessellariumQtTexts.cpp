#include "app/widgets/TessellariumQtTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tess {

TessellariumQtTexts::TessellariumQtTexts() = default;

// The translator leaves the application's list as it goes.
TessellariumQtTexts::~TessellariumQtTexts() = default;

bool TessellariumQtTexts::follow(TessellariumLanguage selection)
{
    // The one before goes first: a language without Qt's translation shows Qt's English, not the last
    // language's.
    if (translator_) {
        QCoreApplication::removeTranslator(translator_.get());
        translator_.reset();
    }
    // The program's own locale for the choice ("es-419", "zh-Hans-CN"): Qt finds its table by the
    // locale's languages, the most particular first ("qtbase_zh_CN", "qtbase_es").
    const QLocale locale(QString::fromStdString(
        TessellariumLanguage::presentationLocale(selection, TessellariumLocaleEnvironment::system())));
    if (locale.language() == QLocale::English)
        return false;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    QCoreApplication::installTranslator(translator.get());
    translator_ = std::move(translator);
    return true;
}

} // namespace tess
