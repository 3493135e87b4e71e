#pragma once

#include "storage/engine.h"
#include "storage/session.h"

#include <QObject>
#include <QString>
#include <mutex>
#include <optional>

namespace vy {

// A session that logs its closing ("Closed DB session for {}") once its
// connection has been given back.
class ScopedSession {
public:
    ScopedSession(db::Session session, QString db_name);
    ~ScopedSession();
    ScopedSession(const ScopedSession &) = delete;
    ScopedSession &operator=(const ScopedSession &) = delete;

    db::Session &session() { return *m_session; }
    db::Session &operator*() { return *m_session; }
    db::Session *operator->() { return &*m_session; }

private:
    std::optional<db::Session> m_session;
    QString m_db_name;
};

// The owner of the per-user SQLite file in use: opens a file with its schema
// steps, hands out its session factory and announces every switch. Files are
// opened and switched on the GUI thread; any thread may open sessions.
class LocalDbContext : public QObject {
    Q_OBJECT

public:
    explicit LocalDbContext(QObject *parent = nullptr);
    ~LocalDbContext() override;

    std::optional<QString> current_path() const;
    db::EnginePtr engine() const; // null until the first opening
    // The open file's factory; opens the guest file (reason "initial") when
    // nothing is open yet.
    db::SessionFactory session_factory();
    // A new session from session_factory().
    db::Session open_session();
    // A session that logs its opening and closing at debug level.
    ScopedSession get_session();

    // Opens `db_path` (its folder created), brings its schema up to date and
    // only then makes it the current file, disposing the previous engine, and
    // emits db_changed. A failure leaves the previous file open and current,
    // emits nothing and is raised.
    db::SessionFactory switch_to(const QString &db_path, const QString &reason = QStringLiteral("manual"));

Q_SIGNALS:
    void db_changed(const QString &path, const QString &reason);

private:
    QString db_name() const;

    mutable std::mutex m_mutex; // guards the three below, read by any thread
    db::EnginePtr m_engine;
    std::optional<db::SessionFactory> m_factory;
    std::optional<QString> m_path;
    QString m_last_reason;
};

// The process-wide local database context.
LocalDbContext &local_db_context();

// The database file of a user in the data directory: "vornaly_<id>.db", the
// id "guest" when absent, empty or "guest", every "/" and "\" made "_". In
// developer mode a signed-in user's file is the developer database path when
// set. Throws PathError when the data directory cannot be created.
// The user's own file in the data folder ("vornaly_<id>.db", the guest file
// for none), whatever developer database the settings choose.
QString get_data_folder_db_path_for_user(const std::optional<QString> &user_id);
QString get_db_path_for_user(const std::optional<QString> &user_id);
QString get_db_path_for_user(const QString &user_id);
QString get_db_path_for_user(qint64 user_id);

// The open file of local_db_context().
std::optional<QString> get_current_db_path();

// Opens the given file, or the guest file, with reason "init_db". Never
// throws: a failure is logged at critical level and nothing is returned.
std::optional<db::SessionFactory> init_db(const std::optional<QString> &db_path = std::nullopt);

// switch_to with the reason "manual".
db::SessionFactory switch_local_db(const QString &db_path);

} // namespace vy
