/*
 * Checks how the link between a workspace database and one organisation, user and server is saved,
 * read back, compared and cleared, with its values held as keys in the database's meta map. Saving
 * and clearing run against SQLite and PostgreSQL, while the other slots use SQLite files in a
 * temporary folder or plain values. Qt feeds a slot its rows from the function of the same name
 * ending in _data. Stored state is compared as a whole map or record, so a stray key fails a test
 * just as a wrong value does.
 */
#include "storage/meta.h"
#include "storage/session.h"
#include "app/db_binding.h"
#include "modules/core/backend_errors.h"
#include "pg_test_support.h"
#include "test_support.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <memory>

using namespace vy;

namespace {

// Opens a session of its own, so the dump shows what was committed and not what a writing session
// still holds.
MetaMap meta_of(const db::EnginePtr &engine)
{
    db::Session s(engine);
    return dump_meta(s);
}

} // namespace

class TestDbBinding : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Returns null when PostgreSQL is asked for but no server is available; the caller has to turn
    // that into a skip before it touches the engine.
    std::unique_ptr<test::TestDatabase> database(const QString &dialect)
    {
        if (dialect == QLatin1String("postgres") && !test::pg_server())
            return nullptr;
        return std::make_unique<test::TestDatabase>(dialect, m_dir.path());
    }

private Q_SLOTS:
    void save_and_clear_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::addColumn<bool>("has_guid");
        QTest::newRow("sqlite, new database") << QStringLiteral("sqlite") << false;
        QTest::newRow("sqlite, with guid") << QStringLiteral("sqlite") << true;
        QTest::newRow("postgres, new database") << QStringLiteral("postgres") << false;
        QTest::newRow("postgres, with guid") << QStringLiteral("postgres") << true;
    }

    void save_and_clear()
    {
        QFETCH(QString, dialect);
        QFETCH(bool, has_guid);
        const auto tdb = database(dialect);
        if (!tdb)
            QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");
        const db::EnginePtr &engine = tdb->engine();
        const QString guid = new_db_guid();
        // Seeds an identity in a separate, committed session, so save_binding meets a database
        // that already has one. In the other rows it has to create the guid itself.
        if (has_guid) {
            db::Session s(engine);
            set_meta(s, META_DB_GUID, guid);
            s.commit();
        }

        // The organisation goes in as a number and the user as text, and both come back as text.
        // The server is cut down to scheme, host and port: the missing scheme becomes https, the
        // path /api/v1/ goes, and the host keeps its capitals.
        const BindingInfo saved
            = save_binding(engine, 42, QStringLiteral("user-7"), QStringLiteral("API.Example.ru:8443/api/v1/"));
        QCOMPARE(saved.bound_org_id, QStringLiteral("42"));
        QCOMPARE(saved.bound_user_id, QStringLiteral("user-7"));
        QCOMPARE(saved.bound_server, QStringLiteral("https://API.Example.ru:8443"));
        // The time needs exactly six fractional digits and no zone suffix. A missing value becomes
        // an empty string and fails the match, where dereferencing an empty optional would be
        // undefined.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}$"))
                    .match(saved.bound_at.value_or(QString()))
                    .hasMatch());
        if (has_guid)
            QCOMPARE(saved.db_guid, guid);
        else
            QCOMPARE(QUuid::fromString(saved.db_guid.value_or(QString())).version(), QUuid::Random);
        QCOMPARE(BindingInfo::from_meta(meta_of(engine)), saved);
        if (!tdb->is_postgres())
            QCOMPARE(load_binding_from_path(engine->url().mid(QStringLiteral("sqlite:///").size())), saved);

        // Binding again keeps the identity.
        const BindingInfo again = save_binding(engine, 43, 9, QStringLiteral("https://other.example"));
        QCOMPARE(again.db_guid, saved.db_guid);
        QCOMPARE(again.bound_user_id, QStringLiteral("9"));

        // Clearing drops the binding but not the identity: the guid from the first save must be
        // the only key left, even after the second save.
        clear_binding(engine);
        QCOMPARE(meta_of(engine), MetaMap({ { META_DB_GUID, *saved.db_guid } }));
    }

    void invalid_server_writes_nothing_data()
    {
        QTest::addColumn<QString>("server");
        QTest::newRow("empty") << QString();
        QTest::newRow("blank") << QStringLiteral("   ");
        // Has a scheme but an empty host between the second and third slash.
        QTest::newRow("no host") << QStringLiteral("https:///path");
        // A URL scheme must begin with a letter, so the leading digit makes this one invalid.
        QTest::newRow("bad scheme") << QStringLiteral("1http://host");
    }

    void invalid_server_writes_nothing()
    {
        QFETCH(QString, server);
        const test::TestDatabase tdb(QStringLiteral("sqlite"), m_dir.path());
        {
            // The stored organisation 1 is a marker. If the failing save wrote anything before it
            // threw, the map would show organisation 2 or extra keys such as a guid.
            db::Session s(tdb.engine());
            set_meta(s, META_BOUND_ORG_ID, QStringLiteral("1"));
            s.commit();
        }
        QVERIFY_THROWS_EXCEPTION(BackendConfigurationError, save_binding(tdb.engine(), 2, 3, server));
        QCOMPARE(meta_of(tdb.engine()), MetaMap({ { META_BOUND_ORG_ID, QStringLiteral("1") } }));
    }

    void matches_data()
    {
        // Ids travel as QVariant so that rows can mix numbers and text; 42 and "42" must count as
        // the same id.
        QTest::addColumn<QVariant>("org");
        QTest::addColumn<QVariant>("user");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("bound");
        QTest::addColumn<bool>("expected");
        QTest::newRow("same") << QVariant(42) << QVariant(QStringLiteral("7"))
                              << QStringLiteral("https://api.example.ru") << true << true;
        QTest::newRow("ids as text") << QVariant(QStringLiteral("42")) << QVariant(7)
                                     << QStringLiteral("https://api.example.ru") << true << true;
        QTest::newRow("server without scheme")
            << QVariant(42) << QVariant(7) << QStringLiteral("api.example.ru/") << true << true;
        QTest::newRow("other org") << QVariant(43) << QVariant(7) << QStringLiteral("https://api.example.ru") << true
                                   << false;
        QTest::newRow("other user") << QVariant(42) << QVariant(8) << QStringLiteral("https://api.example.ru") << true
                                    << false;
        QTest::newRow("other server") << QVariant(42) << QVariant(7) << QStringLiteral("https://api2.example.ru")
                                      << true << false;
        // The scheme is part of the comparison, so http differs from the stored https. The row
        // without a scheme matches because https is filled in.
        QTest::newRow("other scheme") << QVariant(42) << QVariant(7) << QStringLiteral("http://api.example.ru") << true
                                      << false;
        // An unusable server gives false here, whereas save_binding throws for it.
        QTest::newRow("invalid server") << QVariant(42) << QVariant(7) << QString() << true << false;
        QTest::newRow("no binding") << QVariant(42) << QVariant(7) << QStringLiteral("https://api.example.ru") << false
                                    << false;
    }

    void matches()
    {
        QFETCH(QVariant, org);
        QFETCH(QVariant, user);
        QFETCH(QString, server);
        QFETCH(bool, bound);
        QFETCH(bool, expected);
        BindingInfo meta;
        // The guid is set even in the unbound row, which shows that an identity alone does not
        // count as a binding.
        meta.db_guid = new_db_guid();
        if (bound) {
            meta.bound_org_id = QStringLiteral("42");
            meta.bound_user_id = QStringLiteral("7");
            meta.bound_server = QStringLiteral("https://api.example.ru");
        }
        QCOMPARE(binding_matches(meta, org, user, server), expected);
    }

    void record_from_meta_and_back()
    {
        // A key with an empty value stays present in the record, while a missing key becomes
        // nullopt. as_dict leaves out both, along with the unrelated key x.
        const BindingInfo info
            = BindingInfo::from_meta({ { META_BOUND_ORG_ID, QStringLiteral("1") }, { META_BOUND_SERVER, QString() },
                { META_DB_GUID, QStringLiteral("g") }, { QStringLiteral("x"), QStringLiteral("y") } });
        QCOMPARE(info.bound_org_id, QStringLiteral("1"));
        QCOMPARE(info.bound_user_id, std::nullopt);
        QCOMPARE(info.bound_server, QString());
        QCOMPARE(info.as_dict(),
            QVariantMap({ { META_BOUND_ORG_ID, QStringLiteral("1") }, { META_DB_GUID, QStringLiteral("g") } }));
        // A file that does not exist reads as an empty record, not as an error.
        QCOMPARE(load_binding_from_path(m_dir.filePath(QStringLiteral("absent.db"))), BindingInfo());
    }
};

QTEST_GUILESS_MAIN(TestDbBinding)
#include "tst_db_binding.moc"
