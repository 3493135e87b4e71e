/*
 * Shows one purchase from a JSON object and downloads its documents into the tender folder. The
 * constructor builds the window once from m_details, read through value(), text() and
 * document_objects(), which tolerate missing keys. A download prepares the target folder, then
 * handles the documents one after another: each fetch runs as a pool task while a local event loop
 * keeps the window responsive. Since that loop can also let the dialog be destroyed, the code
 * checks its guarded pointer after each wait before touching any member.
 */
#include "modules/purchase_search/view/purchase_details_dialog.h"

#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "modules/ui/ui.h"
#include "modules/core/task_pool.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/project_folders.h"
#include "modules/purchase_search/purchase_doc_fetch.h"

#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <spdlog/spdlog.h>

namespace vy {

namespace ps = purchase_search;
using ps::Json;

namespace {

const QString TENDER_TITLE = QStringLiteral("Т-папка");

QPushButton *action_button(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setMinimumHeight(34);
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then press one
    // of them unasked.
    button->setAutoDefault(false);
    return button;
}

void open_in_browser(const QString &address)
{
    // The address is tested again at the click; one that is not a web address is ignored without a
    // message.
    const QString trimmed = address.trimmed();
    if (ps::is_web_address(trimmed))
        QDesktopServices::openUrl(QUrl(trimmed));
}

} // namespace

// Whatever is passed in, m_details ends up as an object, which value() needs for its lookup by
// key.
PurchaseDetailsDialog::PurchaseDetailsDialog(Json details, QWidget *parent)
    : QDialog(parent)
    , m_details(details.is_object() ? std::move(details) : Json::object())
{
    setWindowTitle(QStringLiteral("Карточка закупки"));
    resize(880, 620);
    auto *v = new QVBoxLayout(this);

    const QString title = text("title");
    lbl_title = new QLabel(title.isEmpty() ? QStringLiteral("Карточка закупки") : title, this);
    // The title comes from the purchase data; as plain text, any markup in it is shown literally
    // and not rendered.
    lbl_title->setTextFormat(Qt::PlainText);
    lbl_title->setWordWrap(true);
    lbl_title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:700;"));
    v->addWidget(lbl_title);

    auto *actions = new QHBoxLayout();
    btn_open_card = action_button(QStringLiteral("Открыть карточку"), this);
    btn_open_eis = action_button(QStringLiteral("Открыть ЕИС"), this);
    btn_download = action_button(QStringLiteral("Скачать документацию в Т-папку"), this);
    actions->addWidget(btn_open_card);
    actions->addWidget(btn_open_eis);
    actions->addWidget(btn_download);
    actions->addStretch(1);
    v->addLayout(actions);

    auto *form = new QFormLayout();
    const auto row = [&](const QString &label, const QString &shown) {
        auto *value_label = new QLabel(shown, this);
        value_label->setTextFormat(Qt::PlainText);
        value_label->setWordWrap(true);
        value_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label, value_label);
        // Kept under the exact label, colon included, which is the key row_text() expects.
        m_rows.insert(label, value_label);
    };
    const auto or_dash = [](const QString &s) { return s.isEmpty() ? QStringLiteral("-") : s; };
    row(QStringLiteral("ID:"), or_dash(text("id")));
    row(QStringLiteral("Номер закупки:"), or_dash(text("notification_number")));
    row(QStringLiteral("Сумма:"), ps::format_money(value("initial_sum")));
    row(QStringLiteral("Публикация:"), ps::format_date(value("publication_date_time_utc"), true));
    row(QStringLiteral("Подача заявок:"), ps::format_date(value("application_deadline"), true));
    row(QStringLiteral("Комиссия:"), ps::format_date(value("commission_deadline"), true));
    row(QStringLiteral("Аукцион:"), ps::format_date(value("auction_date_time"), true));
    row(QStringLiteral("Организатор:"), or_dash(text("organizer_name")));
    row(QStringLiteral("ИНН:"), or_dash(text("organizer_inn")));
    // Compared with a JSON true, so a missing key, null, the number 1 or the text "true" all show
    // as "Нет".
    row(QStringLiteral("СМП:"), value("is_smp") == Json(true) ? QStringLiteral("Да") : QStringLiteral("Нет"));

    QStringList lot_lines;
    if (const Json lots = value("lots"); lots.is_array()) {
        int position = 0;
        for (const Json &lot : lots) {
            // Counted before the type check, so the numbers match places in the source array: with
            // a null in the middle of three lots, the list shows 1 and 3.
            ++position;
            if (!lot.is_object())
                continue;
            const QString lot_title = lot.contains("title") ? ps::text_of(lot["title"]) : QString();
            // The title and price go into one arg() call, which fills both places in a single
            // pass; a "%3" inside a title is therefore left as it is.
            lot_lines << QStringLiteral("%1. %2 — %3")
                             .arg(position)
                             .arg(lot_title.isEmpty() ? QStringLiteral("Лот") : lot_title,
                                 ps::format_money(lot.contains("price") ? lot["price"] : Json()));
        }
    }
    lots_view = new QPlainTextEdit(this);
    lots_view->setReadOnly(true);
    lots_view->setMaximumHeight(120);
    lots_view->setPlainText(lot_lines.isEmpty() ? QStringLiteral("-") : lot_lines.join(QLatin1Char('\n')));
    form->addRow(QStringLiteral("Лоты:"), lots_view);

    const Json docs = document_objects();
    int with_address = 0;
    for (const Json &doc : docs)
        with_address += doc.contains("url") && !ps::text_of(doc["url"]).isEmpty() ? 1 : 0;
    row(QStringLiteral("Документы:"),
        QStringLiteral("%1 из %2 доступны для скачивания").arg(with_address).arg(docs.size()));
    v->addLayout(form);

    status_label = new QLabel(this);
    status_label->setStyleSheet(QStringLiteral("color:#6b7280;"));
    v->addWidget(status_label);
    v->addStretch(1);

    auto *bottom = new QHBoxLayout();
    bottom->addStretch(1);
    btn_close = action_button(QStringLiteral("Закрыть"), this);
    bottom->addWidget(btn_close);
    v->addLayout(bottom);

    // A file: address, a bare path or another scheme is no web page to open.
    btn_open_card->setEnabled(ps::is_web_address(text("link")));
    btn_open_eis->setEnabled(ps::is_web_address(text("eis_link")));
    // Enabled as soon as there is any document object, even one without an address; the download
    // counts such a document as an error.
    btn_download->setEnabled(!docs.empty());

    connect(btn_open_card, &QPushButton::clicked, this, [this] { open_in_browser(text("link")); });
    connect(btn_open_eis, &QPushButton::clicked, this, [this] { open_in_browser(text("eis_link")); });
    connect(btn_download, &QPushButton::clicked, this,
        [this] { ui_guard("PurchaseDetailsDialog.download", [this] { download_documents(); }); });
    connect(btn_close, &QPushButton::clicked, this, &QDialog::accept);
}

// Returns a copy, or null when the key is missing. The contains() test must come first, because
// operator[] on a const object requires the key to exist.
Json PurchaseDetailsDialog::value(const char *key) const
{
    return m_details.contains(key) ? m_details[key] : Json();
}

QString PurchaseDetailsDialog::text(const char *key) const
{
    return ps::text_of(value(key));
}

// The constructor and download_documents() both use this list, so the shown total, the progress
// range and the document numbers agree. Entries that are not objects are dropped, which lets
// callers use contains() and [] on the rest.
Json PurchaseDetailsDialog::document_objects() const
{
    Json out = Json::array();
    if (const Json docs = value("docs"); docs.is_array()) {
        for (const Json &doc : docs) {
            if (doc.is_object())
                out.push_back(doc);
        }
    }
    return out;
}

// Gives an empty string for an unknown label, and also for "Лоты:", whose view is not kept in
// m_rows.
QString PurchaseDetailsDialog::row_text(const QString &label) const
{
    const QLabel *shown = m_rows.value(label);
    return shown ? shown->text() : QString();
}

// The first non-empty of notification number, id and "purchase" names the folder. With the root /t
// and the number 123 the result is /t/123/Документация/Контур. Nothing is created here.
QString PurchaseDetailsDialog::target_folder(const QString &tender_root) const
{
    QString name = text("notification_number");
    if (name.isEmpty())
        name = text("id");
    name = name.isEmpty() ? QStringLiteral("purchase") : sanitize_filename(name);
    return QDir(tender_root).filePath(name + QStringLiteral("/Документация/Контур"));
}

void PurchaseDetailsDialog::download_documents()
{
    const Json docs = document_objects();
    const std::optional<QString> root = get_tender_root_dir();
    if (!root || !QFileInfo(*root).isDir()) {
        QMessageBox::warning(this, TENDER_TITLE, QStringLiteral("Т-папка не настроена или недоступна."));
        return;
    }
    const QString folder = target_folder(*root);
    // Every piece of the name is cleaned; a link planted under the root
    // could still lead elsewhere, so each level is made and checked in turn.
    try {
        // The path relative to the root is split into its levels, such as 123, Документация and
        // Контур, so that they can be handled one at a time.
        ensure_real_folders_below(*root, QDir(*root).relativeFilePath(folder).split(QLatin1Char('/')), *root);
    } catch (const ProjectFolderError &e) {
        spdlog::warn("cannot prepare the document folder {}: {}", folder.toStdString(), e.message().toStdString());
        QMessageBox::warning(this, TENDER_TITLE,
            QStringLiteral("Не удалось создать папку для документов:\n") + QDir::toNativeSeparators(folder));
        return;
    }

    // Both pointers turn null when their object is deleted, which can happen while the event loop
    // below is running.
    QPointer<PurchaseDetailsDialog> self(this);
    QPointer<QProgressDialog> progress = new QProgressDialog(
        QStringLiteral("Скачивание документов..."), QStringLiteral("Отменить"), 0, int(docs.size()), this);
    progress->setWindowTitle(QStringLiteral("Карточка закупки"));
    progress->setWindowModality(Qt::WindowModal);
    // The value is set before each fetch, so the maximum is reached while the last document is
    // still loading; with auto-reset on, the progress window would reset at that moment.
    progress->setAutoReset(false);
    progress->setAutoClose(false);
    progress->setMinimumDuration(0);
    progress->setValue(0);
    progress->show();

    int downloaded = 0;
    int errors = 0;
    int number = 0;
    for (const Json &doc : docs) {
        ++number;
        // Cancelling takes effect between documents. When it is pressed during the third of five,
        // that one is still finished and saved, and the remaining two count neither as downloaded
        // nor as errors.
        if (!progress || progress->wasCanceled())
            break;
        progress->setValue(number);
        const QString url = doc.contains("url") ? ps::text_of(doc["url"]) : QString();
        if (url.isEmpty()) {
            ++errors;
            continue;
        }
        // The fetch runs on the pool; this loop keeps the window painted and
        // the cancel button alive meanwhile.
        FetchedDocument fetched;
        // Declared after fetched, so it is destroyed first, and with it the connection whose
        // lambda writes into fetched.
        QEventLoop wait;
        // The task captures copies of the address and the folder and nothing of the dialog, so it
        // can outlive the window.
        TaskHandlePtr handle
            = submit([url, folder]() -> QVariant { return QVariant::fromValue(fetch_purchase_document(url, folder)); },
                QVariantList { QStringLiteral("purchase_document"), number });
        connect(handle.get(), &TaskHandle::result, &wait,
            [&fetched](const QVariant &, const QVariant &v) { fetched = v.value<FetchedDocument>(); });
        connect(handle.get(), &TaskHandle::finished, &wait, &QEventLoop::quit);
        wait.exec();
        if (!self)
            return; // the dialog went away with its window
        // This also covers a task that finished without delivering a result, since ok starts as
        // false.
        if (!fetched.ok) {
            ++errors;
            continue;
        }
        // Names are tried in order: the answer's header, the address, the document's own
        // file_name, and last document_N with N its place in the list.
        QString name = ps::name_from_content_disposition(fetched.content_disposition);
        if (name.isEmpty())
            name = ps::name_from_address(url);
        if (name.isEmpty()) {
            const QString file_name = doc.contains("file_name") ? ps::text_of(doc["file_name"]) : QString();
            if (!file_name.isEmpty())
                name = sanitize_filename(file_name);
        }
        if (name.isEmpty())
            name = sanitize_filename(QStringLiteral("document_%1").arg(number));
        // A name without any dot gets an extension, so "15" is saved as "15.bin".
        if (!name.contains(QLatin1Char('.')))
            name += QStringLiteral(".bin");
        try {
            fetched.file->keep_as(name, &project_actions::_unique_path);
            ++downloaded;
        } catch (const DocumentWriteError &e) {
            // A file that cannot be written costs one error, and the loop goes on with the next
            // document.
            spdlog::warn("purchase document not saved: {}", e.what());
            ++errors;
        }
    }
    if (progress)
        progress->close();
    // Deleting is harmless if the window is already gone, because the guarded pointer is then
    // null. The summary below is written after a cancel too.
    delete progress.data();
    status_label->setText(QStringLiteral("Скачано: %1, ошибок: %2").arg(downloaded).arg(errors));
}

} // namespace vy
