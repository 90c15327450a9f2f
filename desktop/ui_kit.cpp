/*
 * Builds the window's shared pieces: labels, read-only tables, forms, and panels that swap their
 * content for a notice. Tables and forms take service answers as Json and let the field tables in
 * texts decide which keys show, under what title and in what words. JsonTableModel turns rows into
 * finished strings whenever the rows or the detail level change, so the view's calls only look
 * them up. fill_form does the same for a single object, rebuilding its rows on each call.
 */
#include "ui_kit.h"

#include <QFormLayout>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

#include "status_view.h"

namespace quillmarsh::desktop {

// Plain text format makes Qt show any tags in a value as typed instead of rendering them.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setText(text);
    return label;
}

void describe(QWidget* widget, const QString& name, const QString& description) {
    // A label's name is what it shows: a screen reader must hear the value,
    // so its title goes in the description instead.
    if (qobject_cast<QLabel*>(widget)) {
        // With name "State" and description "Now" a label gets "State: Now". The early return also
        // means that labels get no tooltip from here.
        widget->setAccessibleDescription(description.isEmpty() ? name : name + ": " + description);
        return;
    }
    widget->setAccessibleName(name);
    if (!description.isEmpty()) {
        widget->setAccessibleDescription(description);
        widget->setToolTip(description);
    }
}

QLabel* value_label(const QString& title, QWidget* parent) {
    auto* label = plain_label({}, parent);
    label->setAccessibleDescription(title);
    return label;
}

JsonTableModel::JsonTableModel(const texts::Fields& fields, QObject* parent)
    : QAbstractTableModel(parent), fields_(fields) {
    rebuild();
}

// Anything but an array empties the table, and entries that are not objects are dropped, so row
// numbers can differ from positions in the input. rebuild relies on each row being an object.
void JsonTableModel::set_rows(const Json& rows) {
    rows_ = Json::array();
    if (rows.is_array())
        for (const auto& row : rows)
            if (row.is_object()) rows_.push_back(row);
    rebuild();
}

void JsonTableModel::set_level(const std::string& complexity_level) {
    // A model reset makes views drop their selection, so an unchanged level must not cause one.
    if (complexity_level == level_) return;
    level_ = complexity_level;
    rebuild();
}

// Works column by column, since whether a column stays is known only after its last row, then
// turns the result into rows. With 3 rows and 4 permitted fields, one of them empty throughout,
// cells_ ends as 3 rows of 3 strings.
void JsonTableModel::rebuild() {
    beginResetModel();
    columns_.clear();
    cells_.clear();
    std::vector<std::vector<QString>> by_field;
    for (const auto& field : fields_) {
        if (!texts::shown_at(field.audience, level_)) continue;
        std::vector<QString> column;
        bool any = false;
        for (const auto& row : rows_) {
            // A missing key goes to format as null along with the whole row, so the field can
            // still be worded from its neighbours.
            const Json value = row.contains(field.key) ? row[std::string(field.key)] : Json();
            column.push_back(qs(texts::format(field, value, row)));
            any = any || !column.back().isEmpty();
        }
        // A column nothing fills is noise; with no rows the headers stay.
        if (!any && !rows_.empty()) continue;
        // Points into fields_, so that table must not be changed or moved while the model uses it.
        columns_.push_back(&field);
        by_field.push_back(std::move(column));
    }
    // Sized from rows_, so rowCount stays right even if no column is left.
    cells_.resize(rows_.size());
    for (std::size_t r = 0; r < rows_.size(); ++r)
        for (auto& column : by_field) cells_[r].push_back(column[r]);
    endResetModel();
}

int JsonTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent would mean child rows, and a flat table has none.
    return parent.isValid() ? 0 : static_cast<int>(cells_.size());
}

int JsonTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant JsonTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() ||
        (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole))
        return {};
    // Display, tooltip and screen reader share one string, so they cannot disagree.
    return cells_.at(static_cast<std::size_t>(index.row()))
        .at(static_cast<std::size_t>(index.column()));
}

QString JsonTableModel::header(int column) const {
    if (column < 0 || column >= static_cast<int>(columns_.size())) return {};
    return qs(std::string(columns_[static_cast<std::size_t>(column)]->label));
}

QVariant JsonTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    const QString text = header(section);
    return text.isEmpty() ? QVariant() : QVariant(text);
}

QTableView* make_table(QAbstractItemModel* model, const QString& name, QWidget* parent) {
    auto* view = new QTableView(parent);
    // The view does not own the model; the caller must keep it alive for as long as the view uses
    // it.
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setTabKeyNavigation(false);  // Tab leaves the table; arrows move inside it
    // Columns as wide as what they hold: a destination or a program name is
    // never cut short; a table wider than the window scrolls instead.
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view->horizontalHeader()->setStretchLastSection(true);
    view->setTextElideMode(Qt::ElideNone);
    view->setWordWrap(false);
    view->verticalHeader()->hide();
    describe(view, name);
    return view;
}

MethodPanel::MethodPanel(QWidget* content, const QString& name, QWidget* parent)
    : QStackedWidget(parent) {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    notice_ = plain_label({}, page);
    notice_->setObjectName("notice");
    describe(notice_, name + " \u2014 not available");
    layout->addWidget(notice_);
    layout->addStretch();
    // The order of these two calls fixes the indexes used below: 0 is the notice, 1 the content.
    // The first page added becomes current, so a new panel opens on its still empty notice. Adding
    // content also makes the panel its owner.
    addWidget(page);
    addWidget(content);
    setAccessibleName(name);
}

void MethodPanel::show_notice(const std::string& sentence) {
    notice_->setText(qs(sentence));
    setCurrentIndex(0);
}

void MethodPanel::show_content() {
    setCurrentIndex(1);
}

void fill_form(QFormLayout* form, const Json& map, const texts::Fields& fields,
               const std::string& complexity_level) {
    while (form->rowCount() > 0) form->removeRow(0);
    if (!map.is_object()) return;
    for (const auto& field : fields) {
        if (!texts::shown_at(field.audience, complexity_level)) continue;
        const std::string key(field.key);
        const std::string text = texts::format(field, map.contains(key) ? map[key] : Json(), map);
        // Covers absent keys and values worded as nothing: the row is left out, caption included.
        // The remaining rows follow the order of fields, not of the map.
        if (text.empty()) continue;
        const QString title = qs(std::string(field.label));
        auto* value = value_label(title);
        value->setText(qs(text));
        auto* caption = new QLabel(title + ":");
        // Ties the caption to its value, so assistive tools can relate the two.
        caption->setBuddy(value);
        form->addRow(caption, value);
    }
}

}  // namespace quillmarsh::desktop
