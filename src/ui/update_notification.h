#pragma once

// The small floating panel of a client update: the download's progress with
// "Отмена", then "Обновление скачано. Установить сейчас?". The window places
// it in its bottom-right corner; without a parent it is a tool window.

#include <QFrame>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace vy {

extern const char *const UPDATE_NOTIFICATION_STYLESHEET;

class UpdateNotification : public QFrame {
    Q_OBJECT

public:
    explicit UpdateNotification(QWidget *parent = nullptr);

    void set_mandatory_mode(bool mandatory);
    bool mandatory_mode() const { return m_mandatory; }
    bool cancel_mode() const { return m_cancel_mode; }

    void show_downloading();
    void update_downloading_state();
    // A fraction (clamped to 0..1), or nothing for the busy bar.
    void set_progress(std::optional<double> ratio);
    void show_ready();
    void update_ready_state();

    QLabel *message_label() const { return m_message; }
    QLabel *progress_label() const { return m_progress_label; }
    QProgressBar *progress_bar() const { return m_progress; }
    QPushButton *install_button() const { return m_install; }
    QPushButton *second_button() const { return m_second; }
    QPushButton *close_button() const { return m_close; }

Q_SIGNALS:
    void install_now_clicked();
    void later_clicked();
    void cancel_download_clicked();
    void closed();

private:
    void on_second_clicked();
    void apply_mandatory_mode();

    bool m_mandatory = false;
    bool m_cancel_mode = false;
    QLabel *m_message = nullptr;
    QLabel *m_progress_label = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_install = nullptr;
    QPushButton *m_second = nullptr;
    QPushButton *m_close = nullptr;
};

} // namespace vy
