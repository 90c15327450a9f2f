// Small building blocks shared by the tabs and dialogs.
//
// Everything the service or the cloud wrote (an SSID, a process name, a
// refusal sentence) is shown as plain text: Qt labels guess rich text from a
// leading tag otherwise, and a network name like "<img src=...>" must never
// render as markup.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QStackedWidget>
#include <QString>
#include <string>
#include <vector>

#include "texts.h"
#include "utils/json.h"

class QTableView;
class QFormLayout;

namespace quillmarsh::desktop {

inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A label for text from outside: plain text, wraps, selectable with mouse and
// keyboard so it can be read by a screen reader and copied.
QLabel* plain_label(const QString& text = {}, QWidget* parent = nullptr);

// Sets an accessible name and description together; for a label, whose
// name stays the text it shows, the name given becomes its description.
void describe(QWidget* widget, const QString& name, const QString& description = {});

// A label that shows a value. Its accessible name stays its text, so a
// screen reader reads the value itself; the title goes in the description.
QLabel* value_label(const QString& title, QWidget* parent = nullptr);

// Rows of JSON objects shown as a table, worded by a texts table: the columns
// are the fields shown at the current detail level that hold something in at
// least one row, every cell formatted for people.
class JsonTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit JsonTableModel(const texts::Fields& fields, QObject* parent = nullptr);
    // An array of objects; anything else empties the table.
    void set_rows(const Json& rows);
    const Json& rows() const { return rows_; }
    void set_level(const std::string& complexity_level);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QString header(int column) const;

  private:
    void rebuild();
    const texts::Fields& fields_;
    std::string level_ = "novice";
    std::vector<const texts::FieldText*> columns_;
    std::vector<std::vector<QString>> cells_;
    Json rows_ = Json::array();
};

// A table view set up the same way everywhere: whole rows, keyboard reachable,
// named for screen readers.
QTableView* make_table(QAbstractItemModel* model, const QString& name, QWidget* parent);

// A panel that shows either its content or a sentence saying why there is
// none (unreachable service, a service older than this window, a refusal).
// It never shows an empty content in place of that sentence.
class MethodPanel : public QStackedWidget {
    Q_OBJECT
  public:
    MethodPanel(QWidget* content, const QString& name, QWidget* parent = nullptr);
    void show_notice(const std::string& sentence);
    void show_content();
    bool showing_notice() const { return currentIndex() == 0; }
    QLabel* notice() const { return notice_; }

  private:
    QLabel* notice_;
};

// Fills a form with "title: value" rows of a JSON object, worded by a texts
// table: only the fields shown at this detail level, and only those that hold
// something. Keys the table does not know are never shown.
void fill_form(QFormLayout* form, const Json& map, const texts::Fields& fields,
               const std::string& complexity_level);

}  // namespace quillmarsh::desktop
