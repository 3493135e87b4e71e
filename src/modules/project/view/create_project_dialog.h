#pragma once

// The one form in which a user creates a tender project or edits one. It
// saves nothing: on acceptance it checks the number, the tender type and
// duplicate numbers, and the caller then hands get_data() to create_project
// or update_project of the project store. Every field but the purchase number
// stays locked until "Ввести вручную" is ticked; the other way to fill them is
// the autofill by purchase number ("Заполнить").
//
// The widget members carry the names the field registry gives in its
// ui_widget column, and each widget has that name as its objectName.

#include "modules/project/project_autofill.h"
#include "modules/project/project_records.h"

#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QHash>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QDateTimeEdit;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vy {

class AppContextBase;
class AuthManager;
class ProjectFormHost;
class ProjectModel;

class CreateProjectDialog : public QDialog {
    Q_OBJECT
public:
    // Create mode without a project, edit mode with one. default_date is the
    // start date when the project has none; the context is found through the
    // parent's window when none is given.
    explicit CreateProjectDialog(QWidget *parent = nullptr, std::optional<Project> proj = std::nullopt,
        std::optional<QDate> default_date = std::nullopt, AppContextBase *app_context = nullptr);
    ~CreateProjectDialog() override;

    bool is_edit() const { return _is_edit; }
    const std::optional<Project> &project() const { return _proj; }

    // The form's values for create_project / update_project; nothing after a
    // logged failure. Dates the form leaves empty are left out.
    std::optional<QVariantMap> get_data() const;

    // Validates, checks for a duplicate number, then closes (or stays open).
    void accept() override;

    // Every date assignment of the form goes through here. A date editor
    // takes the value's day (today for anything else); a date-time editor a
    // date-time as its wall time at UTC+3 (one with another offset is
    // converted, one without is taken as written), a date at the editor's
    // current time of day, anything else today at that time. Throws
    // std::invalid_argument for a null widget.
    static void set_date_or_default(QDateTimeEdit *widget, const QVariant &value);

    // The data-source state (SOURCE_* of project_autofill.h) and the source
    // of the last successful autofill.
    const std::optional<QString> &data_source() const { return _data_source; }
    const std::optional<QString> &last_autofill_source() const { return _last_autofill_source; }
    // The last autofill answer (parser_used, project, debug) and the text
    // values it filled in; empty until an answer arrives.
    const QVariantMap &last_payload() const { return _last_payload; }
    const QMap<QString, QString> &parsed_extras() const { return _parsed_extras; }

    // The "Заполнить" button's handler and the request it starts.
    void _on_autofill_clicked();
    void _start_autofill();
    bool autofill_in_flight() const { return m_autofill->in_flight(); }
    // The autofill's time-out (15 s unless changed).
    void set_autofill_timeout_ms(int ms) { m_autofill->set_timeout_ms(ms); }

    // Left column.
    QLineEdit *le_number = nullptr;
    QPushButton *btn_autofill = nullptr;
    QCheckBox *manual_checkbox = nullptr;
    QLabel *_lbl_source = nullptr;
    QLineEdit *le_inn = nullptr;
    QLineEdit *le_name = nullptr;
    QLineEdit *le_city = nullptr;
    QLineEdit *le_customer_name = nullptr;
    QLineEdit *le_customer_address = nullptr;
    QLineEdit *le_customer_post_address = nullptr;
    QLineEdit *le_organizer_name = nullptr;
    QLineEdit *le_organizer_address = nullptr;
    QLineEdit *le_organizer_post_address = nullptr;
    QLineEdit *le_platform = nullptr;
    QLineEdit *le_nmck = nullptr;
    QLineEdit *le_bid_security = nullptr;
    QLineEdit *le_contract_security = nullptr;
    QComboBox *cb_tender_type = nullptr;
    // Right column, the group "Даты".
    QGroupBox *gb_dates = nullptr;
    QDateTimeEdit *dt_publication = nullptr;
    QDateEdit *de_start = nullptr;
    QDateTimeEdit *dt_submission_end = nullptr;
    QDateEdit *de_deadline = nullptr;
    QDateTimeEdit *dt_tender = nullptr;
    QDateTimeEdit *dt_results = nullptr;
    QDateEdit *de_contract_deadline = nullptr;
    QDialogButtonBox *button_box = nullptr;

Q_SIGNALS:
    // Declared for the calendar page's edit flow, which connects to it; the
    // form itself never emits it.
    void project_created(const vy::Project &project);

protected:
    void closeEvent(QCloseEvent *event) override;
    void done(int result) override;

private:
    void build_widgets();
    void build_layout();
    void connect_signals();
    void set_default_dates(const QDate &start);
    void load_project(const Project &project);
    void show_text_starts();
    void _on_manual_toggled(bool checked);
    void apply_field_lock(bool manual);
    void _on_submission_end_changed();
    void _on_number_edited(const QString &text);
    void accept_checked();
    QVariantMap assemble_data() const;
    // The stored value of a date-time editor that still shows what
    // load_project put into it; nothing once the user changed it.
    std::optional<QVariant> untouched_datetime(const QDateTimeEdit *edit) const;

    void set_data_source(const std::optional<QString> &state);
    void show_request_label();
    void update_autofill_button();
    bool is_online() const;
    AuthManager *session_manager();
    void on_autofill_answer(const nlohmann::ordered_json &answer);
    void lay_answer_onto_form(const AutofillAnswer &answer);
    void on_autofill_failure(const TaskError &error);
    void show_failure(const AutofillFailure &failure);
    void on_autofill_timed_out();

    ProjectFormHost *host() const;
    ProjectModel *find_store() const;
    void hand_over(const Project &existing);

    bool _is_edit = false;
    std::optional<Project> _proj;
    struct LoadedDateTime {
        QDateTime shown; // the editor's value right after loading
        QVariant stored; // the project's value it shows
    };
    QHash<const QDateTimeEdit *, LoadedDateTime> m_loaded_datetimes;
    std::optional<QDate> m_default_date;
    AppContextBase *m_context = nullptr;

    QVariantMap _last_payload;
    QMap<QString, QString> _parsed_extras;
    std::optional<QString> _data_source;
    std::optional<QString> _last_autofill_source;

    PurchaseAutofill *m_autofill = nullptr;
    bool m_session_looked_up = false;
    AuthManager *m_session = nullptr;
};

} // namespace vy
