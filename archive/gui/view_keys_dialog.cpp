// The View-keys dialog.
#include "archive/gui/view_keys_dialog.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "archive/app.h"
#include "archive/gui/qt_prompts.h"
#include "archive/gui/sort_list_ctrl.h"
#include "archive/gui/status_pump.h"
#include "archive/view_keys_core.h"

CViewKeysDialog::CViewKeysDialog(const std::vector<std::string>* files, QWidget* parent)
    : QDialog(parent), m_pFiles(files) {
    setWindowTitle("View ZOR-ISAM (Mirtel)");
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    resize(760, 480);

    QString names = "File(s) Selected : ";
    for (const std::string& name : *m_pFiles) names += QFile::decodeName(name.c_str()) + " ";
    m_names = new QLabel(names, this);
    m_names->setTextFormat(Qt::PlainText);
    m_names->setWordWrap(true);
    auto* hint = new QLabel("Enter range and press <Refresh>", this);
    hint->setTextFormat(Qt::PlainText);
    m_startKey = new QLineEdit(this);
    m_endKey = new QLineEdit(this);
    m_refresh = new QPushButton("&Refresh", this);
    m_refresh->setDefault(true);
    auto* range = new QGridLayout();
    range->addWidget(new QLabel("Start Key", this), 0, 0);
    range->addWidget(m_startKey, 0, 1);
    range->addWidget(new QLabel("End Key", this), 1, 0);
    range->addWidget(m_endKey, 1, 1);
    range->addWidget(m_refresh, 0, 2, 2, 1);

    m_list = new CSortListCtrl(this);
    m_list->setHeaderLabels({"Seq", "File Name", "Key Length", "Record Length", "Keys", "Records"});
    const int widths[] = {50, 100, 70, 90, 100, 1000};
    for (int i = 0; i < 6; ++i) m_list->setColumnWidth(i, widths[i]);

    m_keyOnly = new QCheckBox("Copy &Key Only", this);
    m_selectionOnly = new QCheckBox("Copy Se&lection Only", this);
    m_copy = new QPushButton("C&opy to Clipboard", this);
    m_copy->setAutoDefault(false);
    auto* close = new QPushButton("&Close", this);
    close->setAutoDefault(false);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(m_keyOnly);
    buttons->addWidget(m_selectionOnly);
    buttons->addStretch(1);
    buttons->addWidget(m_copy);
    buttons->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_names);
    layout->addWidget(hint);
    layout->addLayout(range);
    layout->addWidget(m_list, 1);
    layout->addLayout(buttons);

    connect(m_refresh, &QPushButton::clicked, this, &CViewKeysDialog::OnRefresh);
    connect(m_copy, &QPushButton::clicked, this, &CViewKeysDialog::OnCopyToClipboard);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

void CViewKeysDialog::OnRefresh() {
    m_list->DeleteAllRows();
    CStatusPump status;
    CKeyListing listing(uiPrompts(), status);
    listing.m_addRow = [this](const KeyRow& row) {
        QStringList cells;
        for (const std::string& cell : keyRowCells(row)) cells << QString::fromLatin1(cell.c_str());
        cells[1] = QFile::decodeName(row.file.c_str());
        m_list->AddRowCells(cells, keyRowSortKey(row));
    };
    // Typed keys are bytes: one byte per character, so the padding stays what it is.
    listing.Refresh(theApp.m_strManagedFolder, *m_pFiles, m_startKey->text().toLatin1().toStdString(),
                    m_endKey->text().toLatin1().toStdString());
}

void CViewKeysDialog::OnCopyToClipboard() {
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> selected;
    for (int r = 0; r < m_list->topLevelItemCount(); ++r) {
        const QTreeWidgetItem* item = m_list->topLevelItem(r);
        std::vector<std::string> cells;
        for (int c = 0; c < m_list->columnCount(); ++c) cells.push_back(item->text(c).toStdString());
        rows.push_back(std::move(cells));
        selected.push_back(item->isSelected());
    }
    const std::string text =
        clipboardText(rows, selected, m_keyOnly->isChecked(), m_selectionOnly->isChecked());
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}
