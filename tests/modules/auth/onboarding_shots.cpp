// Pictures of every page of the set-up wizard, for looking at them by eye:
//   DISPLAY=:84 QT_QPA_PLATFORM=xcb vy_onboarding_shots OUT_DIR [WIDTH]
// Runs against a backend stand-in of its own in a private home; the
// edition comes from VY_EDITION as in the program. Not a test: it judges
// nothing and writes PNG files only.

#include "platform/edition.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "fake_secret_store.h"
#include "modules/auth/view/onboarding_wizard.h"
#include "modules/core/auth_manager.h"
#include "modules/core/secure_store.h"
#include "modules/core/task_pool.h"
#include "modules/core/user_paths.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <cstdio>
#include <memory>

using Json = nlohmann::ordered_json;

namespace {

// Set once in main before the first picture; shot joins it with a name and ".png" to build each
// path.
QString g_out;
// Window width in pixels, 1100 unless WIDTH is given. The height is not set here: open takes it
// from the wizard's size hint.
int g_width = 1100;

// Waits up to 20 seconds for the task pool to run empty. The result is dropped on purpose: after a
// timeout the run goes on and pictures whatever is on the screen.
void settle(int ms = 300)
{
    (void)QTest::qWaitFor([] { return vy::active_task_snapshot().isEmpty(); }, 20000);
    // An empty pool does not mean a finished page: this wait keeps the event loop turning, so
    // queued results and repaints are handled before a picture is taken.
    QTest::qWait(ms);
}

// Copies pixels from the screen instead of rendering the widget, so the window frame is in the
// picture, and so is anything that lies over the window.
void shot(QWidget *wizard, const QString &name)
{
    settle();
    const QRect frame = wizard->frameGeometry();
    const QPixmap pixels = wizard->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    const QString path = QDir(g_out).filePath(name + QStringLiteral(".png"));
    pixels.save(path);
    std::printf("%s\n", qPrintable(path));
}

vy::OnboardingWizard *open(vy::AuthManager &auth, bool required = false)
{
    auto *wizard = new vy::OnboardingWizard(auth, nullptr, vy::OnboardingWizardOptions { required });
    wizard->resize(g_width, wizard->sizeHint().height());
    // A fixed place near the corner keeps the frame on the screen, where shot reads it from.
    wizard->move(20, 20);
    wizard->show();
    settle();
    return wizard;
}

// Finds a widget by its object name. The callers use the result without a check, and findChild
// gives null for an unknown name or type, so the names here must follow those set in the wizard.
template <class T> T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QString::fromLatin1(name));
}

// Qt ignores click on a disabled button, so the wizard stays on its page when the fields before it
// do not satisfy it.
void next(QWidget *w)
{
    child<QPushButton>(w, "wizardNextButton")->click();
}

// The login runs in the background, so this waits for the session itself and then for the work
// that follows it. Call it signed out: with an old session the wait would end at once.
void sign_in(vy::AuthManager &auth, const QString &email, const QString &password)
{
    auth.async_login(email, password);
    (void)QTest::qWaitFor([&] { return auth.is_authenticated(); }, 20000);
    settle();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: vy_onboarding_shots OUT_DIR [WIDTH]\n");
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    if (argc > 2)
        g_width = QString::fromLocal8Bit(argv[2]).toInt();
    QDir().mkpath(g_out);

    // The private home has to exist before the configuration file is written and before
    // AuthManager is built.
    vy::test::Sandbox sandbox;
    vy::test::LocalBackendEnv local_backend;
    vy::stub::BackendStub stub;
    stub.start();
    // Points the program at the local stub. The stub is started first, because its address goes
    // into the file.
    vy::test::write_file(vy::get_config_path(), Json { { "api_base_url", stub.base_url() } }.dump().c_str());
    stub.add_user("anna@example.ru", "Secret-Pass-1", "Анна", "ООО Ромашка", "admin");
    stub.add_user("mark@example.ru", "Member-Pass-1", "Марк", "ООО Ромашка", "member");
    vy::ScopedSecretStore secrets(std::make_shared<vy::test::FakeSecretStore>());
    auto auth = std::make_unique<vy::AuthManager>();
    // Begins each file name, so pictures of both editions can share one directory.
    const QString edition = vy::ENABLE_ORG_STORAGE_UI() ? QStringLiteral("server") : QStringLiteral("local");

    // A new organisation, page by page.
    {
        vy::OnboardingWizard *w = open(*auth);
        shot(w, edition + QStringLiteral("-1-organization"));
        child<QLineEdit>(w, "orgNameEdit")->setText(QStringLiteral("ООО Лютик"));
        child<QLineEdit>(w, "innEdit")->setText(QStringLiteral("7707083893"));
        next(w);
        child<QLineEdit>(w, "adminEmailEdit")->setText(QStringLiteral("vera@example.ru"));
        // Four letters without a digit, and a different confirmation: too short, no digit and a
        // mismatch, so the page shows several complaints at once.
        child<QLineEdit>(w, "adminPasswordEdit")->setText(QStringLiteral("Вера"));
        child<QLineEdit>(w, "adminConfirmationEdit")->setText(QStringLiteral("Вер"));
        shot(w, edition + QStringLiteral("-2-administrator-invalid"));
        child<QLineEdit>(w, "adminPasswordEdit")->setText(QStringLiteral("Вера-пароль-2024"));
        child<QLineEdit>(w, "adminConfirmationEdit")->setText(QStringLiteral("Вера-пароль-2024"));
        shot(w, edition + QStringLiteral("-2-administrator-valid"));
        next(w);
        // The local edition goes straight from the administrator to the summary, so its pictures
        // have no number 3.
        if (vy::ENABLE_ORG_STORAGE_UI()) {
            shot(w, edition + QStringLiteral("-3-storage-empty"));
            // Typed key by key, because QLineEdit emits textEdited for keystrokes but not for
            // setText.
            QTest::keyClicks(child<QLineEdit>(w, "storageHostEdit"), QStringLiteral("db.lutik.local"));
            QTest::keyClicks(child<QLineEdit>(w, "storageDbnameEdit"), QStringLiteral("tenders"));
            QTest::keyClicks(child<QLineEdit>(w, "storagePasswordEdit"), QStringLiteral("db-secret"));
            QTest::keyClicks(child<QLineEdit>(w, "storageShareEdit"), QStringLiteral("\\\\srv\\tenders"));
            shot(w, edition + QStringLiteral("-3-storage-filled"));
            next(w);
        }
        shot(w, edition + QStringLiteral("-4-summary"));
        // Starts the registration. The session alone is not enough to wait for, as the wizard may
        // still be busy after it appears.
        next(w);
        (void)QTest::qWaitFor([&] { return auth->is_authenticated() && !w->is_busy(); }, 20000);
        shot(w, edition + QStringLiteral("-5-registered"));
        next(w);
        settle();
        auth->logout();
        settle();
    }

    if (vy::ENABLE_ORG_STORAGE_UI()) {
        // A signed-in administrator with settings whose password the server holds.
        sign_in(*auth, QStringLiteral("anna@example.ru"), QStringLiteral("Secret-Pass-1"));
        vy::OrgStorageSettings stored;
        stored.storage_pg_host = QStringLiteral("db.romashka.local");
        stored.storage_pg_dbname = QStringLiteral("tenders");
        stored.storage_pg_password = QStringLiteral("db-secret");
        stored.tender_share_path = QStringLiteral("\\\\srv\\tenders");
        auth->async_save_org_storage(stored);
        settle();
        vy::OnboardingWizard *admin = open(*auth);
        shot(admin, edition + QStringLiteral("-6-admin-storage"));
        admin->close();
        settle();
        auth->logout();
        settle();

        sign_in(*auth, QStringLiteral("mark@example.ru"), QStringLiteral("Member-Pass-1"));
        vy::OnboardingWizard *member = open(*auth);
        shot(member, edition + QStringLiteral("-7-member-storage-read-only"));
        member->close();
        settle();
        auth->logout();
        settle();

        // Clears the stub, so the member's account is added again but no storage settings are; the
        // member then meets the blocked page, here with the wizard required.
        stub.reset();
        stub.add_user("mark@example.ru", "Member-Pass-1", "Марк", "ООО Ромашка", "member");
        sign_in(*auth, QStringLiteral("mark@example.ru"), QStringLiteral("Member-Pass-1"));
        vy::OnboardingWizard *blocked = open(*auth, true);
        shot(blocked, edition + QStringLiteral("-8-member-storage-blocked-required"));
        blocked->done(0);
        settle();
    }
    // AuthManager goes first, while the pool it gives work to still exists.
    auth.reset();
    vy::shutdown_thread_pool();
    return 0;
}
