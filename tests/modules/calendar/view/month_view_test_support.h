#pragma once

// What the month view's tests share: a fresh note store per call and a main()
// that sets the Russian locale and DejaVu Sans 10 pt before the application
// starts, so geometry measured with QFontMetrics matches what is painted.

#include "storage/base.h"
#include "storage/engine.h"
#include "storage/session.h"
#include "modules/calendar/note_model.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLocale>
#include <QTest>
#include <memory>

namespace vy::test {

inline std::shared_ptr<NoteModel> fresh_note_store(const QDir &folder, int &files)
{
    const auto engine = db::Engine::sqlite(folder.filePath(QStringLiteral("notes_%1.db").arg(++files)));
    db::Base::create_all(engine);
    return std::make_shared<NoteModel>(db::SessionFactory(engine));
}

} // namespace vy::test

#define VY_MONTH_VIEW_TEST_MAIN(TestClass)                                                               \
    int main(int argc, char **argv)                                                                      \
    {                                                                                                    \
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));                                 \
        QApplication app(argc, argv);                                                                    \
        QFont font(QStringLiteral("DejaVu Sans"));                                                       \
        font.setPointSize(10);                                                                           \
        QApplication::setFont(font);                                                                     \
        TestClass test;                                                                                  \
        return QTest::qExec(&test, argc, argv);                                                          \
    }
