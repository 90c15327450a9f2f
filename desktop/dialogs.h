// The dialogs the tray and the dashboard open, the start-up splash and the
// in-app toast. Each dialog opens itself when built and deletes itself when
// closed; every text from the service is shown as plain text.
#pragma once

#include <QDialog>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "utils/json.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quillmarsh::desktop {

class ServiceLink;

inline constexpr const char* QUIT_TITLE = "Quit Quillmarsh?";
inline constexpr const char* QUIT_BODY =
    "This device stops being protected. Your connection to your firewall ends, and the work apps "
    "you reach through it will stop working until you start Quillmarsh again.";

// A yes/no question whose default (and focused) answer is the safe one, so a
// reflex Return never does the drastic thing.
bool ask(QWidget* parent, const QString& title, const QString& body, const QString& confirm_label);

// Start-up stages over a plain window; the logo is used only when the file
// exists.
class Splash : public QWidget {
    Q_OBJECT
  public:
    explicit Splash(const QString& logo_path);
    void set_stage(const QString& stage);
    QString stage() const;

  private:
    QLabel* stage_;
};

// A short message in the corner of the screen that closes by itself.
class Toast : public QWidget {
    Q_OBJECT
  public:
    Toast(QWidget* parent, const QString& message, const QString& title = {});
};

// Device sign-in: shows the code and the page, counts down, and polls until
// the cloud answers.
class SignInDialog : public QDialog {
    Q_OBJECT
  public:
    SignInDialog(QWidget* parent, ServiceLink* link);
    QLabel* code() const { return code_; }
    QLabel* state() const { return state_; }
    // Shows one sign_in_status answer (also used for sign_in_start's).
    void show_answer(const Json& answer);

  private:
    void poll();
    ServiceLink* link_;
    QLabel *code_, *page_, *countdown_, *state_;
    QPushButton* open_page_;
    QTimer poll_, tick_;
    int seconds_left_ = -1;
    std::string page_url_;
};

// "Fix my problem": the self-check as a checklist. Each stage shows its
// state as an icon and a sentence, and a button for the fix where one exists
// (sign in again, reconnect, resume); the run's support bundle is one click
// away. Without the service it says why and what to do about that.
class DiagnosticsModal : public QDialog {
    Q_OBJECT
  public:
    DiagnosticsModal(QWidget* parent, ServiceLink* link);
    QLabel* summary() const { return summary_; }
    // One row per stage shown: its title, its state word and its sentence.
    struct Row {
        QString title, state, detail, fix;
    };
    std::vector<Row> rows() const;
    // Shows a run_diagnostics answer (and the status, for the sign-in row).
    void show_answer(const Json& diagnostics, const Json& status);
    // Shows why the service could not be asked.
    void show_offline();

  private:
    void run();
    void send_bundle();
    void clear_rows();
    void add_row(const QString& title, const std::string& status, const QString& detail,
                 const QString& fix_label, std::function<void()> fix);
    ServiceLink* link_;
    QLabel *summary_, *bundle_result_;
    QWidget* list_;
    class QGridLayout* grid_;
    QPushButton *again_, *bundle_;
    std::vector<Row> rows_;
    bool running_ = false;
};

// Ask the network's operators for access to an app or address.
class AccessRequestModal : public QDialog {
    Q_OBJECT
  public:
    AccessRequestModal(QWidget* parent, ServiceLink* link);

  private:
    QLineEdit* target_;
    QPlainTextEdit* reason_;
    QLabel* result_;
    QPushButton* send_;
};

}  // namespace quillmarsh::desktop
