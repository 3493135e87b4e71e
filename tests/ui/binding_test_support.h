#pragma once

// Pieces of the sign-in and organisation storage tests of the server window:
// the backend stand-in with a working in-memory credential store, sign-in and
// sign-out through the real session manager, workspace files with projects,
// the row count the project list shows, and answers for the password prompt.

#include "storage/engine.h"
#include "storage/session.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "fake_secret_store.h"
#include "log_capture.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_config.h"
#include "modules/core/task_pool.h"
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"
#include "session_test_support.h"
#include "window_test_support.h"
#include "workspace_test_support.h"

#include <QAbstractItemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QThreadPool>
#include <QtTest>
#include <nlohmann/json.hpp>

namespace vy::test {

// A log capture that lets every pool job end before it goes, since the
// logger's sink list is not guarded against workers logging meanwhile.
class PoolSafeLogCapture : public LogCapture {
public:
    ~PoolSafeLogCapture() { thread_pool()->waitForDone(20000); }

    int count(const QString &text) const
    {
        int n = 0;
        for (const auto &r : records())
            n += r.message.contains(text) ? 1 : 0;
        return n;
    }
};

// The backend stand-in behind the session manager, with a credential store
// that works (in memory): the stand-in's address goes into the config file.
class BackendSession {
public:
    BackendSession()
    {
        m_stub.start();
        write_file(get_config_path(), nlohmann::ordered_json { { "base_url", m_stub.base_url() } }.dump().c_str());
        m_secrets = std::make_shared<FakeSecretStore>();
        m_scope = std::make_unique<ScopedSecretStore>(m_secrets);
    }

    stub::BackendStub &stub() { return m_stub; }
    FakeSecretStore &secrets() { return *m_secrets; }

    // Signs in as this user, signing out whoever is signed in first.
    static bool sign_in(const QString &email, const QString &password)
    {
        vy::test::sign_out();
        return vy::test::sign_in(email, password);
    }

    static void sign_out() { vy::test::sign_out(); }

    // Answers every storage request with these settings until cleared.
    void serve_storage(const nlohmann::ordered_json &settings)
    {
        stub::CannedAnswer answer = stub::CannedAnswer::json(200, settings);
        answer.times = 0;
        m_stub.script("GET", "/api/v1/org/storage-config", answer);
    }

private:
    stub::BackendStub m_stub;
    std::shared_ptr<FakeSecretStore> m_secrets;
    std::unique_ptr<ScopedSecretStore> m_scope;
};

inline Project sample_project(const QString &number)
{
    Project p;
    p.number = number;
    p.name = QStringLiteral("Поставка ") + number;
    p.status = statuses::NEW;
    p.start_date = QDate(2025, 3, 3);
    return p;
}

// Adds projects to a workspace database, setting the schema up first.
inline void seed_projects(const db::EnginePtr &engine, const QStringList &numbers)
{
    open_workspace(engine);
    db::Session s(engine);
    for (const QString &number : numbers) {
        Project p = sample_project(number);
        insert_project(s, p);
    }
    s.commit();
}

inline void seed_local_file(const QString &path, const QStringList &numbers)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const db::EnginePtr engine = db::Engine::sqlite(path);
    seed_projects(engine, numbers);
    engine->dispose();
}

// The rows the project list page shows; -1 for a page without a table.
inline int shown_rows(QWidget *page)
{
    auto *table = page ? page->findChild<QTableView *>() : nullptr;
    return table && table->model() ? table->model()->rowCount() : -1;
}

// An answer for the organisation password prompt: types `password` and
// presses "ОК", or presses "Отмена" when there is none. `before` runs first,
// while the prompt is still open.
inline std::function<void(QWidget *)> answer_prompt(std::optional<QString> password, std::function<void()> before = {})
{
    return [password, before](QWidget *modal) {
        if (before)
            before();
        auto *edit = modal->findChild<QLineEdit *>(QStringLiteral("orgPasswordEdit"));
        auto *ok = modal->findChild<QPushButton *>(QStringLiteral("orgPasswordOkButton"));
        auto *cancel = modal->findChild<QPushButton *>(QStringLiteral("orgPasswordCancelButton"));
        if (!edit || !ok || !cancel) {
            modal->close();
            return;
        }
        if (password) {
            edit->setText(*password);
            ok->click();
        } else {
            cancel->click();
        }
    };
}

} // namespace vy::test
