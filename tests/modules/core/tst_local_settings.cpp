#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "log/log.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTest>
#include <QTimeZone>

using namespace vy;

namespace {

// What the module logged since the capture began, read back from the log
// files that the test process writes into its sandbox.
class LogCapture {
public:
    explicit LogCapture(const QString &dir)
        : m_dir(dir)
        , m_start(all().size())
    {
    }
    QString text() const { return QString::fromUtf8(all().mid(m_start)); }

private:
    QByteArray all() const
    {
        log::flush_logs();
        QByteArray bytes;
        const QDir dir(m_dir);
        for (const QString &name : dir.entryList({ QStringLiteral("*.log") }, QDir::Files, QDir::Name))
            bytes += vy::test::read_file(dir.filePath(name));
        return bytes;
    }

    QString m_dir;
    qsizetype m_start;
};

class AppNameGuard {
public:
    explicit AppNameGuard(const QString &name)
        : m_previous(QCoreApplication::applicationName())
    {
        QCoreApplication::setApplicationName(name);
    }
    ~AppNameGuard() { QCoreApplication::setApplicationName(m_previous); }

private:
    QString m_previous;
};

// The tests look at the store from outside, the way another program would.
void seed(const QString &key, const QVariant &value)
{
    QSettings raw(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    raw.setValue(key, value);
}

void seed_group(const QString &group, const QVariantMap &values)
{
    QSettings raw(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    raw.beginGroup(group);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        raw.setValue(it.key(), it.value());
}

QVariantMap raw_group(const QString &group)
{
    QSettings raw(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    raw.beginGroup(group);
    QVariantMap out;
    for (const QString &k : raw.childKeys())
        out.insert(k, raw.value(k));
    return out;
}

QVariant raw_value(const QString &key)
{
    QSettings raw(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    return raw.value(key);
}

QString settings_file()
{
    return QSettings(QStringLiteral("Vornaly"), QStringLiteral("Vornaly")).fileName();
}

// Everything the store holds, as the text an outsider could read: the settings
// file itself, or on Windows (registry) every key with its value.
QByteArray stored_text()
{
#ifdef Q_OS_WIN
    QSettings raw(QStringLiteral("Vornaly"), QStringLiteral("Vornaly"));
    QByteArray out;
    for (const QString &k : raw.allKeys())
        out += QString(k + u'=' + raw.value(k).toString() + u'\n').toUtf8();
    return out;
#else
    return vy::test::read_file(settings_file());
#endif
}

// Type-aware text of a dictionary, so a failing comparison shows what differs.
QString dump(const QVariantMap &m)
{
    QStringList parts;
    for (auto it = m.cbegin(); it != m.cend(); ++it)
        parts << it.key() + u'=' + QString::fromLatin1(it.value().typeName()) + u':' + it.value().toString();
    return parts.join(QStringLiteral("; "));
}

QString dump(const std::optional<OrgStorageConfig> &m)
{
    return m ? dump(*m) : QStringLiteral("<nothing>");
}

QString dump(const std::optional<QString> &s)
{
    return s ? *s : QStringLiteral("<nothing>");
}

QVariant opt(const std::optional<QString> &s)
{
    return s ? QVariant(*s) : QVariant();
}

QString org_group(const QString &org)
{
    return QStringLiteral("org_storage_by_org/") + org;
}

using Map = QMap<QString, QString>;

} // namespace

Q_DECLARE_METATYPE(Map)

class TestLocalSettings : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    // A local zone away from UTC, so that local time taken for UTC (or the
    // reverse) shows.
    vy::test::EnvGuard m_zone { "TZ", QByteArray("VYT-5") };

    QString logDir() const { return m_sandbox.file("logs"); }

private Q_SLOTS:
    void initTestCase() { log::init_logging(false, logDir()); }
    void init() { vy::test::clear_settings(); }

    void readOrgConfig_data();
    void readOrgConfig();
    void saveOrgConfig_data();
    void saveOrgConfig();
    void secretsNeverReachTheFile();
    void lastSuccessHost();
    void orgIdMissing();
    void mergeOrgConfig_data();
    void mergeOrgConfig();
    void sanitisers_data();
    void sanitisers();

    void parserStrategy_data();
    void parserStrategy();
    void calendarSort_data();
    void calendarSort();
    void aliasMap_data();
    void aliasMap();
    void displayNames();
    void syncInterval_data();
    void syncInterval();
    void lastDailyCheckRead_data();
    void lastDailyCheckRead();
    void lastDailyCheckWrite_data();
    void lastDailyCheckWrite();
    void booleans();

    void defaultDataDirectory();
    void dataDirectorySetAndFailure();
    void dataDirectoryWarnings_data();
    void dataDirectoryWarnings();
    void folderSettings();
    void corruptStoreGivesDefaults();
};

// ---- organisation storage ----------------------------------------------

void TestLocalSettings::readOrgConfig_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QVariantMap>("expected"); // empty: nothing
    QTest::addColumn<bool>("secretsPresent");

    QTest::newRow("only a legacy password") << QVariantMap { { "password", "hunter2" } } << QVariantMap {} << true;
    QTest::newRow("host, no user") << QVariantMap { { "host", " db.local " } }
                                   << QVariantMap { { "host", "db.local" }, { "user", "vy_app" } } << false;
    QTest::newRow("port with blanks") << QVariantMap { { "host", "h" }, { "port", " 5433 " }, { "user", " admin " } }
                                      << QVariantMap { { "host", "h" }, { "port", 5433 }, { "user", "admin" } }
                                      << false;
    QTest::newRow("port not decimal") << QVariantMap { { "host", "h" }, { "port", "54x3" } }
                                      << QVariantMap { { "host", "h" }, { "user", "vy_app" } } << false;
    QTest::newRow("port zero alone") << QVariantMap { { "port", "0" } } << QVariantMap {} << false;
    QTest::newRow("share and ssl kept untrimmed, secrets dropped")
        << QVariantMap { { "dbname", "tenders" }, { "tender_share_path", " \\\\srv\\share " },
               { "ssl_mode", "require " }, { "last_success_host", " 10.1.1.1 " },
               { "storage_pg_dsn", "postgresql://u:p@h/db" }, { "dsn", "x" }, { "storage_pg_password", "p" } }
        << QVariantMap { { "dbname", "tenders" }, { "user", "vy_app" }, { "tender_share_path", " \\\\srv\\share " },
               { "ssl_mode", "require " }, { "last_success_host", "10.1.1.1" } }
        << true;
}

void TestLocalSettings::readOrgConfig()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QVariantMap, expected);
    QFETCH(bool, secretsPresent);
    seed_group(org_group("7"), stored);
    seed_group(org_group("8"), { { "host", "other" } });

    LogCapture log(logDir());
    const auto config = get_org_storage_config(QStringLiteral("7"));
    QCOMPARE(dump(config), expected.isEmpty() ? QStringLiteral("<nothing>") : dump(expected));

    const QVariantMap left = raw_group(org_group("7"));
    for (const QString &k : left.keys())
        QVERIFY2(!is_sensitive_settings_key(k), qPrintable(k));
    QCOMPARE(log.text().contains("Removed legacy sensitive org storage keys from local settings for org_id=7"),
        secretsPresent);
    // Only this organisation's group is touched.
    QCOMPARE(raw_group(org_group("8")).value("host").toString(), QStringLiteral("other"));
}

void TestLocalSettings::saveOrgConfig_data()
{
    QTest::addColumn<QVariantMap>("before");
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<QVariantMap>("after");

    const QVariantMap full { { "host", "old" }, { "port", "5432" }, { "dbname", "olddb" }, { "user", "olduser" },
        { "tender_share_path", "\\\\old" }, { "ssl_mode", "disable" }, { "last_success_host", "10.9.9.9" } };

    QTest::newRow("replaces everything but the last host")
        << full << QVariantMap { { "host", " new " }, { "dbname", "db" } }
        << QVariantMap { { "host", "new" }, { "dbname", "db" }, { "last_success_host", "10.9.9.9" } };
    QTest::newRow("blank last host keeps the saved one")
        << full << QVariantMap { { "host", "new" }, { "last_success_host", "  " } }
        << QVariantMap { { "host", "new" }, { "last_success_host", "10.9.9.9" } };
    QTest::newRow("given last host replaces it")
        << full << QVariantMap { { "host", "new" }, { "last_success_host", " 10.2.2.2 " } }
        << QVariantMap { { "host", "new" }, { "last_success_host", "10.2.2.2" } };
    QTest::newRow("older keys, port as text")
        << QVariantMap {}
        << QVariantMap { { "storage_pg_host", "h" }, { "storage_pg_port", " 6432 " }, { "storage_pg_dbname", "d" },
               { "storage_pg_user", "u" }, { "tender_share_path", " \\\\srv\\t " }, { "ssl_mode", " prefer" } }
        << QVariantMap { { "host", "h" }, { "port", "6432" }, { "dbname", "d" }, { "user", "u" },
               { "tender_share_path", " \\\\srv\\t " }, { "ssl_mode", " prefer" } };
    QTest::newRow("primary key wins, null falls back")
        << QVariantMap {}
        << QVariantMap { { "host", QVariant() }, { "storage_pg_host", "h2" }, { "port", 5434 },
               { "storage_pg_port", 1 }, { "dbname", "d" }, { "storage_pg_dbname", "x" } }
        << QVariantMap { { "host", "h2" }, { "port", "5434" }, { "dbname", "d" } };
    QTest::newRow("unparsable port removes the stored one")
        << full << QVariantMap { { "host", "h" }, { "port", "abc" } }
        << QVariantMap { { "host", "h" }, { "last_success_host", "10.9.9.9" } };
    QTest::newRow("empty configuration clears the group") << full << QVariantMap {} << QVariantMap {};
}

void TestLocalSettings::saveOrgConfig()
{
    QFETCH(QVariantMap, before);
    QFETCH(QVariantMap, config);
    QFETCH(QVariantMap, after);
    seed_group(org_group("42"), before);

    set_org_storage_config(QStringLiteral("42"), config);
    QCOMPARE(dump(raw_group(org_group("42"))), dump(after));
}

void TestLocalSettings::secretsNeverReachTheFile()
{
    const QString secret = QStringLiteral("S3cr3t-Pa55");
    seed_group(org_group("5"), { { "token", "T0ken-Val" }, { "db_password", "Old-Pa55" }, { "host", "h" } });
    QVERIFY(stored_text().contains("T0ken-Val"));

    LogCapture log(logDir());
    set_org_storage_config(QStringLiteral("5"),
        QVariantMap { { "host", "db" }, { "password", QString(secret + "1") }, { "PASSWORD", QString(secret + "2") },
            { " Storage_PG_Password ", QString(secret + "3") },
            { "dsn", QString("postgresql://u:" + secret + "4@db/x") }, { "Access_Token", QString(secret + "5") } });

    const QByteArray file = stored_text();
    QVERIFY(file.contains("host=db"));
    QVERIFY2(!file.contains(secret.toUtf8()), file.constData());
    QVERIFY(!file.contains("T0ken-Val"));
    QVERIFY(!file.contains("Old-Pa55"));
    QVERIFY(!log.text().contains(secret));
    QVERIFY(log.text().contains("Persisted org storage config: host=db port=- db=- user=- unc=- org_id=5"));

    // Reading back gives no secret either.
    const auto config = get_org_storage_config(QStringLiteral("5"));
    QVERIFY(config);
    QVERIFY(!config->contains("password"));
}

void TestLocalSettings::lastSuccessHost()
{
    set_org_storage_config(QStringLiteral("3"), QVariantMap { { "host", "db" }, { "port", 5432 } });
    set_last_success_org_storage_host(QStringLiteral("3"), QStringLiteral(" 10.3.3.3 "));
    QCOMPARE(dump(get_last_success_org_storage_host(QStringLiteral("3"))), QStringLiteral("10.3.3.3"));
    QVERIFY(stored_text().contains("last_success_host=10.3.3.3"));

    // Saving without the key keeps it; a blank host removes it.
    set_org_storage_config(QStringLiteral("3"), QVariantMap { { "host", "db2" } });
    QCOMPARE(dump(get_last_success_org_storage_host(QStringLiteral("3"))), QStringLiteral("10.3.3.3"));
    set_last_success_org_storage_host(QStringLiteral("3"), QStringLiteral("  "));
    QVERIFY(!get_last_success_org_storage_host(QStringLiteral("3")));
    QCOMPARE(dump(get_org_storage_config(QStringLiteral("3"))),
        dump(QVariantMap { { "host", "db2" }, { "user", "vy_app" } }));

    clear_org_storage_config(QStringLiteral("3"));
    QVERIFY(!get_org_storage_config(QStringLiteral("3")));
    QVERIFY(raw_group(org_group("3")).isEmpty());
}

void TestLocalSettings::orgIdMissing()
{
    seed_group(org_group("1"), { { "host", "keep" } });
    for (const QString &id : { QString(), QString(""), QStringLiteral("  ") }) {
        QVERIFY(!get_org_storage_config(id));
        QVERIFY(!get_last_success_org_storage_host(id));
        set_org_storage_config(id, QVariantMap { { "host", "x" } });
        set_last_success_org_storage_host(id, QStringLiteral("x"));
        clear_org_storage_config(id); // must not wipe every organisation
    }
    QCOMPARE(raw_group(org_group("1")).value("host").toString(), QStringLiteral("keep"));
    QCOMPARE(raw_group(QStringLiteral("org_storage_by_org")).size(), 0);
}

void TestLocalSettings::mergeOrgConfig_data()
{
    QTest::addColumn<QVariant>("server"); // invalid: nothing
    QTest::addColumn<QVariant>("local");
    QTest::addColumn<QVariantMap>("expected");

    const QString defaultHost = DEFAULT_ORG_STORAGE_HOST.toString();
    const QVariantMap server { { "host", "srv" }, { "port", 5432 }, { "dbname", "d" } };

    QTest::newRow("no saved configuration") << QVariant(server) << QVariant() << server;
    QTest::newRow("empty saved configuration") << QVariant(server) << QVariant(QVariantMap {}) << server;
    QTest::newRow("no server configuration")
        << QVariant() << QVariant(QVariantMap { { "host", "loc" }, { "port", 5433 } })
        << QVariantMap { { "host", "loc" }, { "port", 5433 } };
    QTest::newRow("server names the built-in default host")
        << QVariant(QVariantMap { { "host", QString(" " + defaultHost + " ") } })
        << QVariant(QVariantMap { { "host", "loc" } }) << QVariantMap { { "host", "loc" } };
    QTest::newRow("server host set: it stays")
        << QVariant(QVariantMap { { "host", "srv" } }) << QVariant(QVariantMap { { "host", "loc" } })
        << QVariantMap { { "host", "srv" } };
    QTest::newRow("server host under its older key, default value")
        << QVariant(QVariantMap { { "storage_pg_host", defaultHost } }) << QVariant(QVariantMap { { "host", "loc" } })
        << QVariantMap { { "storage_pg_host", defaultHost }, { "host", "loc" } };
    QTest::newRow("last successful host wins over both")
        << QVariant(QVariantMap { { "host", "srv" } })
        << QVariant(QVariantMap { { "host", "loc" }, { "last_success_host", " 10.4.4.4 " } })
        << QVariantMap { { "host", "10.4.4.4" } };
    QTest::newRow("missing port is filled")
        << QVariant(QVariantMap { { "host", "srv" }, { "port", QVariant() } })
        << QVariant(QVariantMap { { "port", 5433 }, { "user", "u" }, { "ssl_mode", "require" } })
        << QVariantMap { { "host", "srv" }, { "port", 5433 }, { "user", "u" }, { "ssl_mode", "require" } };
    QTest::newRow("server port kept; older local keys ignored")
        << QVariant(QVariantMap { { "host", "srv" }, { "port", 6000 } })
        << QVariant(QVariantMap { { "port", 5433 }, { "storage_pg_dbname", "x" }, { "tender_share_path", "\\\\s" } })
        << QVariantMap { { "host", "srv" }, { "port", 6000 }, { "tender_share_path", "\\\\s" } };
    QTest::newRow("blank local host never replaces") << QVariant(QVariantMap { { "host", defaultHost } })
                                                     << QVariant(QVariantMap { { "host", "  " }, { "dbname", "d" } })
                                                     << QVariantMap { { "host", defaultHost }, { "dbname", "d" } };
}

void TestLocalSettings::mergeOrgConfig()
{
    QFETCH(QVariant, server);
    QFETCH(QVariant, local);
    QFETCH(QVariantMap, expected);
    const auto asOpt
        = [](const QVariant &v) { return v.isValid() ? std::optional<OrgStorageConfig>(v.toMap()) : std::nullopt; };
    QCOMPARE(dump(merge_org_storage_config(asOpt(server), asOpt(local))), dump(expected));
}

void TestLocalSettings::sanitisers_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("text"); // normalised; invalid: nothing
    QTest::addColumn<QVariant>("password"); // sanitised; invalid: nothing

    QTest::newRow("null") << QVariant() << QVariant() << QVariant();
    QTest::newRow("blank") << QVariant("  \t ") << QVariant() << QVariant(QString(""));
    QTest::newRow("number") << QVariant(5432) << QVariant("5432") << QVariant("5432");
    QTest::newRow("inner controls") << QVariant(QString::fromUtf8("\u00a0 pa\tss\r\nwörd\u00a0x "))
                                    << QVariant(QString::fromUtf8("pa\tss\r\nwörd\u00a0x"))
                                    << QVariant(QString::fromUtf8("passwördx"));
    QTest::newRow("bytes with undecodable parts")
        << QVariant(QByteArray(" h\xffo\xe2\x82st\xd1\x91\xe2\x82")) << QVariant(QString::fromUtf8("host\u0451"))
        << QVariant(QString::fromUtf8("host\u0451"));
}

void TestLocalSettings::sanitisers()
{
    QFETCH(QVariant, value);
    QFETCH(QVariant, text);
    QFETCH(QVariant, password);
    QCOMPARE(opt(normalize_org_storage_text(value)), text);
    QCOMPARE(opt(sanitize_org_storage_password(value)), password);
}

// ---- preferences -------------------------------------------------------

void TestLocalSettings::parserStrategy_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("saved");

    QTest::newRow("absent; soap spelled loosely") << QVariant() << "AUTO"
                                                  << " soap "
                                                  << "SOAP_FIRST";
    QTest::newRow("lower case is not read") << QVariant("soap_first") << "AUTO"
                                            << "html"
                                            << "HTML_FIRST";
    QTest::newRow("exact value") << QVariant("HTML_FIRST") << "HTML_FIRST"
                                 << "Soap_First"
                                 << "SOAP_FIRST";
    QTest::newRow("padded value is not read") << QVariant(" SOAP_FIRST") << "AUTO"
                                              << "xml"
                                              << "AUTO";
    QTest::newRow("not text") << QVariant(QStringList { "A", "B" }) << "AUTO"
                              << ""
                              << "AUTO";
}

void TestLocalSettings::parserStrategy()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, read);
    QFETCH(QString, asked);
    QFETCH(QString, saved);
    if (stored.isValid())
        seed("parser_strategy", stored);
    QCOMPARE(get_parser_strategy(), read);
    QCOMPARE(set_parser_strategy(asked), saved);
    QCOMPARE(get_parser_strategy(), saved);
}

void TestLocalSettings::calendarSort_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("desc");
    QTest::addColumn<QString>("storedField");

    QTest::newRow("unknown field, descending") << "price" << true << "nearest_deadline";
    QTest::newRow("padded known field") << " nmck " << false << "nmck";
    QTest::newRow("case matters") << "Created_At" << true << "nearest_deadline";
    QTest::newRow("created") << "created_at" << true << "created_at";
}

void TestLocalSettings::calendarSort()
{
    QFETCH(QString, field);
    QFETCH(bool, desc);
    QFETCH(QString, storedField);
    QCOMPARE(get_calendar_project_sort(), (CalendarProjectSort { "nearest_deadline", false }));
    const CalendarProjectSort expected { storedField, desc };
    QCOMPARE(set_calendar_project_sort(field, desc), expected);
    QCOMPARE(get_calendar_project_sort(), expected);

    // A field edited by hand is read trimmed; a foreign one falls back.
    seed("calendar_project_sort_field", QString(" " + storedField + " "));
    QCOMPARE(get_calendar_project_sort(), expected);
    seed("calendar_project_sort_field", "deadline");
    seed("calendar_project_sort_desc", "sometimes");
    QCOMPARE(get_calendar_project_sort(), (CalendarProjectSort { "nearest_deadline", false }));
}

void TestLocalSettings::aliasMap_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<Map>("read");

    QTest::newRow("digits only keys, blanks dropped")
        << QVariant(QVariantMap { { " 77-01 234 567 ", " ООО «Ромашка» " }, { "7701", "  " }, { "--", "x" } })
        << Map { { "7701234567", "ООО «Ромашка»" } };
    QTest::newRow("byte array value decoded")
        << QVariant(QVariantMap { { "123", QByteArray("\xd0\x90\xff\xd0\x91 ") } }) << Map { { "123", "АБ" } };
    QTest::newRow("not a map") << QVariant("7701234567=Alias") << Map {};
    QTest::newRow("list") << QVariant(QStringList { "a", "b" }) << Map {};
}

void TestLocalSettings::aliasMap()
{
    QFETCH(QVariant, stored);
    QFETCH(Map, read);
    seed("project_aliases_by_inn", stored);
    QCOMPARE(get_project_aliases_by_inn(), read);
    for (auto it = read.cbegin(); it != read.cend(); ++it)
        QCOMPARE(dump(get_project_alias_for_inn(" " + it.key().left(2) + "-" + it.key().mid(2))), it.value());

    const Map saved = set_project_aliases_by_inn({ { "50 00", " Alias " }, { "6000", "" }, { "", "none" } });
    QCOMPARE(saved, (Map { { "5000", "Alias" } }));
    QCOMPARE(get_project_aliases_by_inn(), saved);
    QVERIFY(!get_project_alias_for_inn("--"));
}

void TestLocalSettings::displayNames()
{
    QCOMPARE(dump(set_project_display_name(" 0373100 ", "  Школа №5 ")), QStringLiteral("Школа №5"));
    QCOMPARE(dump(set_project_display_name("0373200", "Больница")), QStringLiteral("Больница"));
    QCOMPARE(get_project_display_names_by_number(), (Map { { "0373100", "Школа №5" }, { "0373200", "Больница" } }));
    QCOMPARE(dump(get_project_display_name("0373100 ")), QStringLiteral("Школа №5"));

    QVERIFY(!set_project_display_name("0373100", "   "));
    QCOMPARE(get_project_display_names_by_number(), (Map { { "0373200", "Больница" } }));
    QVERIFY(!set_project_display_name("  ", "label"));
    QCOMPARE(get_project_display_names_by_number().size(), 1);

    // The subject labels are a separate map.
    QVERIFY(get_project_subject_display_names_by_number().isEmpty());
    QCOMPARE(dump(set_project_subject_display_name("0373200", " Поставка ")), QStringLiteral("Поставка"));
    QCOMPARE(dump(get_project_subject_display_name("0373200")), QStringLiteral("Поставка"));
    QCOMPARE(dump(get_project_display_name("0373200")), QStringLiteral("Больница"));
    QCOMPARE(set_project_subject_display_names_by_number({ { " 1 ", " a " }, { "2", " " } }), (Map { { "1", "a" } }));
    QCOMPARE(get_project_subject_display_names_by_number(), (Map { { "1", "a" } }));
}

void TestLocalSettings::syncInterval_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("minutes");

    QTest::newRow("absent") << QVariant() << 0;
    QTest::newRow("minus five") << QVariant("-5") << 0;
    QTest::newRow("fifteen") << QVariant("15") << 15;
    QTest::newRow("padded") << QVariant(" 30 ") << 30;
    QTest::newRow("fraction") << QVariant("1.5") << 0;
    QTest::newRow("garbage") << QVariant("soon") << 0;
    QTest::newRow("list") << QVariant(QStringList { "1", "2" }) << 0;
}

void TestLocalSettings::syncInterval()
{
    QFETCH(QVariant, stored);
    QFETCH(int, minutes);
    if (stored.isValid())
        seed("project_sync_interval_minutes", stored);
    QCOMPARE(get_project_sync_interval_minutes(), minutes);

    set_project_sync_interval_minutes(-3);
    QCOMPARE(get_project_sync_interval_minutes(), 0);
    set_project_sync_interval_minutes(45);
    QCOMPARE(get_project_sync_interval_minutes(), 45);
}

void TestLocalSettings::lastDailyCheckRead_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QDateTime>("expected"); // invalid: nothing

    const QDate day(2024, 5, 1);
    QTest::newRow("no offset is UTC") << QVariant("2024-05-01T10:00:00")
                                      << QDateTime(day, QTime(10, 0), QTimeZone::utc());
    QTest::newRow("with offset and microseconds")
        << QVariant("2024-05-01T10:00:00.250000+03:00") << QDateTime(day, QTime(10, 0, 0, 250), QTimeZone(3 * 3600));
    QTest::newRow("negative offset") << QVariant("2024-05-01T10:00:00-05:30")
                                     << QDateTime(day, QTime(10, 0), QTimeZone(-(5 * 3600 + 1800)));
    QTest::newRow("not a date-time") << QVariant("yesterday") << QDateTime();
    QTest::newRow("not text") << QVariant(QStringList { "2024-05-01", "x" }) << QDateTime();
}

void TestLocalSettings::lastDailyCheckRead()
{
    QFETCH(QVariant, stored);
    QFETCH(QDateTime, expected);
    seed("project_sync_last_daily_check_at", stored);
    const auto read = get_project_sync_last_daily_check_at();
    QCOMPARE(read.has_value(), expected.isValid());
    if (read) {
        QCOMPARE(*read, expected);
        QCOMPARE(read->offsetFromUtc(), expected.offsetFromUtc());
    }
}

void TestLocalSettings::lastDailyCheckWrite_data()
{
    QTest::addColumn<QDateTime>("value");
    QTest::addColumn<QString>("text");

    const QDate day(2024, 5, 1);
    QTest::newRow("offset, whole seconds")
        << QDateTime(day, QTime(10, 0, 5), QTimeZone(3 * 3600)) << "2024-05-01T10:00:05+03:00";
    QTest::newRow("UTC with milliseconds")
        << QDateTime(day, QTime(23, 59, 59, 7), QTimeZone::utc()) << "2024-05-01T23:59:59.007000+00:00";
    QTest::newRow("local time keeps its instant")
        << QDateTime(day, QTime(10, 0), Qt::LocalTime) << "2024-05-01T10:00:00+05:00";
    QTest::newRow("negative half-hour offset")
        << QDateTime(day, QTime(1, 2, 3), QTimeZone(-(9 * 3600 + 1800))) << "2024-05-01T01:02:03-09:30";
}

void TestLocalSettings::lastDailyCheckWrite()
{
    QFETCH(QDateTime, value);
    QFETCH(QString, text);
    set_project_sync_last_daily_check_at(value);
    QCOMPARE(raw_value("project_sync_last_daily_check_at").toString(), text);
    const auto back = get_project_sync_last_daily_check_at();
    QVERIFY(back);
    QCOMPARE(*back, value);
    QCOMPARE(back->offsetFromUtc(), value.offsetFromUtc());

    set_project_sync_last_daily_check_at(std::nullopt);
    QVERIFY(!raw_value("project_sync_last_daily_check_at").isValid());
    QVERIFY(!get_project_sync_last_daily_check_at());
}

void TestLocalSettings::booleans()
{
    struct Flag {
        const char *key;
        bool (*get)();
        void (*set)(bool);
        bool fallback;
    };
    const Flag flags[] = {
        { "wipe_on_logout", get_wipe_on_logout, set_wipe_on_logout, false },
        { "developer_mode", get_developer_mode, set_developer_mode, false },
        { "setup_completed", is_setup_completed, set_setup_completed, false },
        { "project_alias_replace_city", get_replace_city_with_alias, set_replace_city_with_alias, false },
        { "project_sync_enabled", get_project_sync_enabled, set_project_sync_enabled, true },
    };
    for (const Flag &f : flags) {
        QCOMPARE(f.get(), f.fallback);
        f.set(!f.fallback);
        QCOMPARE(f.get(), !f.fallback);
        seed(f.key, "maybe");
        QVERIFY2(f.get() == f.fallback, f.key);
        seed(f.key, QVariantMap { { "a", 1 } });
        QVERIFY2(f.get() == f.fallback, f.key);
    }
}

// ---- folders -----------------------------------------------------------

void TestLocalSettings::defaultDataDirectory()
{
    // The Windows folder variables decide nothing on other systems.
#ifndef Q_OS_WIN
    vy::test::EnvGuard local("LOCALAPPDATA", m_sandbox.file("local").toLocal8Bit());
    vy::test::EnvGuard roaming("APPDATA", m_sandbox.file("roaming").toLocal8Bit());
    {
        AppNameGuard name(QStringLiteral("tender-client"));
        const QString expected = m_sandbox.file("data/tender-client/Vornaly");
        QCOMPARE(default_data_directory(), expected);
        QCOMPARE(get_data_directory(), expected);
        QVERIFY(QFileInfo(expected).isDir());
        QCOMPARE(get_legacy_db_path(), expected + "/vornaly.db");
        QVERIFY(!QFileInfo::exists(expected + "/vornaly.db"));
    }
    {
        AppNameGuard name(QStringLiteral("VorNaly"));
        QCOMPARE(ensure_data_directory(), m_sandbox.file("data/VorNaly"));
    }
#else
    vy::test::EnvGuard local("LOCALAPPDATA", m_sandbox.file("local").toLocal8Bit());
    QCOMPARE(QDir::cleanPath(default_data_directory()), m_sandbox.file("local/Vornaly"));
#endif
    // A blank stored value counts as none.
    seed("data_directory", "");
    QCOMPARE(get_data_directory(), ensure_data_directory(std::nullopt));
}

void TestLocalSettings::dataDirectorySetAndFailure()
{
    const QString chosen = m_sandbox.file("elsewhere/db files");
    QCOMPARE(set_data_directory(chosen), chosen);
    QVERIFY(QFileInfo(chosen).isDir());
    QCOMPARE(raw_value("data_directory").toString(), chosen);
    QVERIFY(QDir(chosen).removeRecursively());
    QCOMPARE(get_data_directory(), chosen); // created again on read
    QVERIFY(QFileInfo(chosen).isDir());
    QCOMPARE(ensure_data_directory(m_sandbox.file("given")), m_sandbox.file("given"));

    // A folder under a regular file cannot be made, even by root.
    vy::test::write_file(m_sandbox.file("plain-file"), "x");
    const QString impossible = m_sandbox.file("plain-file/data");
    QVERIFY_THROWS_EXCEPTION(PathError, set_data_directory(impossible));
    QCOMPARE(raw_value("data_directory").toString(), chosen); // nothing stored on failure
    seed("data_directory", impossible);
    QVERIFY_THROWS_EXCEPTION(PathError, get_data_directory());
    QVERIFY_THROWS_EXCEPTION(PathError, get_legacy_db_path());

    // A stored value of the wrong kind gives the default.
    seed("data_directory", QStringList { "a", "b" });
    QCOMPARE(get_data_directory(), ensure_data_directory());
}

void TestLocalSettings::dataDirectoryWarnings_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("warnings");

    const QString network = QStringLiteral("Data directory is a network path: ");
    const QString programFiles = QStringLiteral("Data directory is under Program Files and may be read-only: ");
    QTest::newRow("local") << "C:\\Users\\u\\AppData\\Local\\Vornaly" << QStringList {};
    QTest::newRow("network") << "\\\\srv\\share\\vy" << QStringList { network + "\\\\srv\\share\\vy" };
    QTest::newRow("program files") << "C:\\PROGRAM FILES\\Vornaly"
                                   << QStringList { programFiles + "C:\\PROGRAM FILES\\Vornaly" };
    QTest::newRow("both") << "\\\\srv\\Program Files\\x"
                          << QStringList { network + "\\\\srv\\Program Files\\x",
                                 programFiles + "\\\\srv\\Program Files\\x" };
}

void TestLocalSettings::dataDirectoryWarnings()
{
    QFETCH(QString, path);
    QFETCH(QStringList, warnings);
    QCOMPARE(detail::data_directory_warnings(path), warnings);
}

void TestLocalSettings::folderSettings()
{
    QVERIFY(!get_tender_root_dir());
    const QString root = m_sandbox.file("Тендеры");
    QCOMPARE(dump(set_tender_root_dir(root)), root);
    QCOMPARE(dump(get_tender_root_dir()), root);
    QVERIFY(!QFileInfo::exists(root)); // only remembered, not made
    QVERIFY(!set_tender_root_dir(QStringLiteral("  ")));
    QVERIFY(!raw_value("tender_root_dir").isValid());

    const QString devDb = m_sandbox.file("dev/nested/dev.db");
    QCOMPARE(dump(set_developer_db_path(devDb)), devDb);
    QVERIFY(QFileInfo(m_sandbox.file("dev/nested")).isDir());
    QVERIFY(!QFileInfo::exists(devDb));
    QCOMPARE(dump(get_developer_db_path()), devDb);
    vy::test::write_file(m_sandbox.file("plain"), "x");
    QVERIFY_THROWS_EXCEPTION(PathError, set_developer_db_path(m_sandbox.file("plain/x/dev.db")));
    QCOMPARE(dump(get_developer_db_path()), devDb);
    QVERIFY(!set_developer_db_path(std::nullopt));
    QVERIFY(!get_developer_db_path());

    QVERIFY(list_project_folder_paths().isEmpty());
    QCOMPARE(dump(set_project_folder_path("12", root + "/a")), root + "/a");
    QCOMPARE(dump(set_project_folder_path("0373100000124000001", root + "/b")), root + "/b");
    seed("project_folder_paths/99", "");
    QCOMPARE(list_project_folder_paths(), (Map { { "12", root + "/a" }, { "0373100000124000001", root + "/b" } }));
    QCOMPARE(dump(get_project_folder_path("12")), root + "/a");
    QVERIFY(!set_project_folder_path("12", QString()));
    QVERIFY(!get_project_folder_path("12"));
    QVERIFY(!get_project_folder_path("99"));
    QCOMPARE(list_project_folder_paths().keys(), QStringList { "0373100000124000001" });
}

void TestLocalSettings::corruptStoreGivesDefaults()
{
#ifdef Q_OS_WIN
    QSKIP("the store is the registry here");
#endif
    set_parser_strategy("SOAP");
    set_developer_mode(true);
    set_org_storage_config("1", QVariantMap { { "host", "h" } });
    // Binary noise in place of the settings file.
    QByteArray noise;
    for (int i = 0; i < 4096; ++i)
        noise.append(char((i * 131 + 7) % 256));
    vy::test::write_file(settings_file(),
        "[General]\nparser_strategy=@Variant(\\0\\0\\0\\x7f\\xff\\xff)\n"
        "project_aliases_by_inn=@Variant(\\0\\0\\0\\b\\xff\\xff\\xff\\xff)\n"
        "developer_mode=@Invalid()\n"
        "[org_storage_by_org]\n1\\port=@Variant(\\0\\0)\n"
            + noise);

    QCOMPARE(get_parser_strategy(), QStringLiteral("AUTO"));
    QCOMPARE(get_developer_mode(), false);
    QVERIFY(get_project_aliases_by_inn().isEmpty());
    QCOMPARE(get_calendar_project_sort(), (CalendarProjectSort { "nearest_deadline", false }));
    QCOMPARE(get_project_sync_interval_minutes(), 0);
    QVERIFY(!get_project_sync_last_daily_check_at());
    const auto config = get_org_storage_config("1");
    QVERIFY(!config || !config->contains("port"));
    QVERIFY(!get_data_directory().isEmpty());
}

QTEST_GUILESS_MAIN(TestLocalSettings)
#include "tst_local_settings.moc"
