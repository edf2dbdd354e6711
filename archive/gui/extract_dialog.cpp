// The Extract dialog.
#include "archive/gui/extract_dialog.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFileIconProvider>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "archive/command_line.h"
#include "archive/gui/folder_tree.h"
#include "archive/gui/qt_prompts.h"
#include "archive/transfer.h"

// The form and buttons sit on the left and the folder tree on the right. Extract starts disabled.
CExtractDialog::CExtractDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Extract Files from Archive");
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    auto* form = new QFormLayout;
    m_target = new QLineEdit(this);
    m_extractAs = new QComboBox(this);
    // The list puts ZOR-ISAM at index 0, which InitDialog selects.
    m_extractAs->addItems({kFileTypeZorIsam, kFileTypeBtrieve});
    form->addRow("Extract to:", m_target);
    form->addRow("Extract As:", m_extractAs);
    left->addLayout(form);

    auto group = [this, left](const char* title, const char* a, const char* b, QButtonGroup** out) {
        auto* box = new QGroupBox(title, this);
        auto* v = new QVBoxLayout(box);
        auto* g = new QButtonGroup(this);
        auto* first = new QRadioButton(a, box);
        auto* second = new QRadioButton(b, box);
        // Ids 0 and 1 are what checkedId later stores in m_nFiles and m_nRecords.
        g->addButton(first, 0);
        g->addButton(second, 1);
        v->addWidget(first);
        v->addWidget(second);
        left->addWidget(box);
        *out = g;
    };
    group("Files", "&All Files", "&Selected Files", &m_files);
    group("Records", "&Insert/Update", "&Delete", &m_records);

    auto* buttons = new QHBoxLayout;
    m_extract = new QPushButton("Extract", this);
    m_extract->setDefault(true);
    m_extract->setEnabled(false);
    auto* cancel = new QPushButton("Cancel", this);
    buttons->addWidget(m_extract);
    buttons->addWidget(cancel);
    left->addLayout(buttons);
    left->addStretch();
    layout->addLayout(left);

    auto* right = new QVBoxLayout;
    right->addWidget(new QLabel("Folders", this));
    m_tree = new CFolderTreeCtrl(this);
    m_tree->setMinimumSize(240, 260);
    right->addWidget(m_tree);
    layout->addLayout(right);

    // Extract is enabled exactly while the target text is not empty.
    connect(m_target, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_extract->setEnabled(!text.isEmpty()); });
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // Choosing a tree item, or expanding a folder, writes that folder's path into the target.
        if (item != nullptr) m_target->setText(QString::fromLocal8Bit(m_tree->ItemPath(item).c_str()));
    });
    connect(m_tree, &CFolderTreeCtrl::folderExpanded, this,
            [this](const QString& path) { m_target->setText(path); });
    connect(m_extract, &QPushButton::clicked, this, &CExtractDialog::OnExtract);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CExtractDialog::InitDialog() {
    // The static provider outlives this call and is shared by every dialog.
    static QFileIconProvider icons;
    m_tree->Init(&icons);
    m_target->setText(m_strTarget);
    m_files->button(m_nFiles == 1 ? 1 : 0)->setChecked(true);
    m_records->button(m_nRecords == 1 ? 1 : 0)->setChecked(true);
    // With m_nFiles 0, "Selected Files" is disabled, leaving only "All Files" to choose.
    if (m_nFiles == 0) m_files->button(1)->setEnabled(false);
    m_extractAs->setCurrentIndex(0);
    // With no target given, the tree keeps its own selection and Extract stays disabled.
    if (m_strTarget.isEmpty()) return;
    m_extract->setEnabled(!m_target->text().isEmpty());
    m_tree->SelectPath(m_strTarget.toLocal8Bit().toStdString());
    m_tree->setFocus();
}

int CExtractDialog::ValidateTargetFolder() {
    // The button stays disabled after a refusal unless a folder was created; editing the text
    // enables it again.
    m_extract->setEnabled(false);
    const std::string text = m_target->text().toLocal8Bit().toStdString();
    bool created = false;
    if (validateTargetFolder(text, uiPrompts(), &created) == 1) return 1;
    // A newly created folder is selected in the tree so it shows in the list, and Extract is
    // enabled again.
    if (created) {
        m_tree->SelectPath(text);
        m_tree->setFocus();
        m_extract->setEnabled(true);
    }
    return 0;
}

void CExtractDialog::OnExtract() {
    if (ValidateTargetFolder() == 0) return;
    // The choices are copied only once the target is accepted, before accept() closes the dialog
    // for the caller to read them.
    m_strTarget = m_target->text();
    m_nFiles = m_files->checkedId();
    m_nRecords = m_records->checkedId();
    m_strExtractAs = m_extractAs->currentText();
    accept();
}
