#include "ui_kit.h"

#include <QFormLayout>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>
#include <set>

#include "status_view.h"

namespace quillmarsh::desktop {

QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setText(text);
    return label;
}

void describe(QWidget* widget, const QString& name, const QString& description) {
    widget->setAccessibleName(name);
    if (!description.isEmpty()) {
        widget->setAccessibleDescription(description);
        widget->setToolTip(description);
    }
}

JsonTableModel::JsonTableModel(std::vector<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), fixed_(columns), columns_(std::move(columns)) {}

void JsonTableModel::set_rows(const Json& rows) {
    beginResetModel();
    rows_ = Json::array();
    if (rows.is_array())
        for (const auto& row : rows)
            if (row.is_object()) rows_.push_back(row);
    if (fixed_.empty()) {
        columns_.clear();
        std::set<std::string> seen;
        for (const auto& row : rows_)
            for (auto it = row.begin(); it != row.end(); ++it)
                if (seen.insert(it.key()).second) columns_.push_back({it.key(), qs(it.key())});
    }
    endResetModel();
}

int JsonTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int JsonTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant JsonTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() ||
        (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole))
        return {};
    const Json& row = rows_.at(static_cast<std::size_t>(index.row()));
    const auto& key = columns_.at(static_cast<std::size_t>(index.column())).key;
    return qs(display_text(row.contains(key) ? row[key] : Json()));
}

QVariant JsonTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= static_cast<int>(columns_.size()))
        return {};
    return columns_[static_cast<std::size_t>(section)].header;
}

QTableView* make_table(QAbstractItemModel* model, const QString& name, QWidget* parent) {
    auto* view = new QTableView(parent);
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setTabKeyNavigation(false);  // Tab leaves the table; arrows move inside it
    view->horizontalHeader()->setStretchLastSection(true);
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

void fill_form(QFormLayout* form, const Json& map,
               const std::vector<std::pair<std::string, QString>>& keys) {
    while (form->rowCount() > 0) form->removeRow(0);
    auto add = [&](const QString& title, const Json& value) {
        auto* label = plain_label(qs(display_text(value)));
        label->setAccessibleName(title);
        form->addRow(title + ":", label);
    };
    if (!map.is_object()) return;
    if (keys.empty()) {
        for (auto it = map.begin(); it != map.end(); ++it)
            if (!it.value().is_structured()) add(qs(it.key()), it.value());
        return;
    }
    for (const auto& [key, title] : keys) add(title, map.contains(key) ? map[key] : Json());
}

}  // namespace quillmarsh::desktop
