// The Manage dialog.
#include "archive/gui/manage_dialog.h"

#include <QFile>
#include <QFileIconProvider>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "archive/app.h"
#include "archive/gui/folder_tree.h"
#include "archive/gui/qt_prompts.h"
#include "archive/gui/sort_list_ctrl.h"
#include "archive/gui/status_pump.h"
#include "archive/gui/view_keys_dialog.h"
#include "archive/manage_core.h"

namespace {

// Each row keeps its file name under this role as raw file-system bytes, and CollectSelected reads
// only these, so a name the screen cannot show exactly still reaches Pack, Check and View
// unchanged.
constexpr int kNameRole = Qt::UserRole + 8;

// Both hooks are process-wide and shared by every Manage dialog; null makes OnCheck start the
// program for real and OnView run the keys dialog modally.
Launcher* g_launcher = nullptr;
void (*g_viewHook)(QDialog&) = nullptr;

}  // namespace

void CManageDialog::setLauncher(Launcher* launcher) { g_launcher = launcher; }
void CManageDialog::setViewHook(void (*hook)(QDialog&)) { g_viewHook = hook; }

// The icon provider is created here, handed to the tree by Init, and deleted in the destructor
// only after the tree, whose items use it.
CManageDialog::CManageDialog(QWidget* parent) : QDialog(parent), m_icons(new QFileIconProvider) {
    setWindowTitle("Manage Files (ZOR-ISAM only)");
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    resize(720, 440);

    m_tree = new CFolderTreeCtrl(this);
    m_list = new CSortListCtrl(this);
    m_list->setHeaderLabels({"File Name", "Size", "Modified Time"});
    m_list->setColumnWidth(0, 120);
    m_list->setColumnWidth(1, 80);
    m_list->setColumnWidth(2, 200);
    m_list->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    auto* split = new QSplitter(this);
    split->addWidget(m_tree);
    split->addWidget(m_list);
    split->setStretchFactor(1, 1);

    auto* intro = new QLabel(
        "Select the Files. Then press <Check> to check integrity, <Pack> to Compress Files.", this);
    intro->setTextFormat(Qt::PlainText);
    auto* warning = new QLabel(
        "Warning: Using this utilities while the kernel is running could result in corrupt "
        "ZOR-ISAM files.",
        this);
    warning->setTextFormat(Qt::PlainText);
    warning->setWordWrap(true);
    m_view = new QPushButton("&View", this);
    m_pack = new QPushButton("&Pack", this);
    m_check = new QPushButton("C&heck", this);
    auto* close = new QPushButton("&Close", this);
    // With auto-default off, none of the buttons becomes the default one, so Enter pressed in the
    // tree or list does not start View, Pack or Check.
    for (QPushButton* b : {m_view, m_pack, m_check, close}) b->setAutoDefault(false);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(warning, 1);
    buttons->addWidget(m_view);
    buttons->addWidget(m_pack);
    buttons->addWidget(m_check);
    buttons->addWidget(close);

    m_progress = new QLabel(this);
    m_progress->setTextFormat(Qt::PlainText);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(split, 1);
    layout->addWidget(m_progress);
    layout->addLayout(buttons);

    connect(m_view, &QPushButton::clicked, this, &CManageDialog::OnView);
    connect(m_pack, &QPushButton::clicked, this, &CManageDialog::OnPack);
    connect(m_check, &QPushButton::clicked, this, &CManageDialog::OnCheck);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_list, &CSortListCtrl::listDoubleClicked, this, &CManageDialog::OnView);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CManageDialog::UpdateButtons);
    // Moving to a folder in the tree refills the list; a null current item, as when the tree is
    // cleared, leaves the list as it was.
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item != nullptr) FillFileList(m_tree->ItemPath(item));
    });
    // The expanded folder's name is turned into file-system bytes with encodeName, the same form
    // ItemPath gives, so both routes store and list the same path.
    connect(m_tree, &CFolderTreeCtrl::folderExpanded, this,
            [this](const QString& path) { FillFileList(QFile::encodeName(path).toStdString()); });

    m_tree->Init(m_icons);
    // An empty managed folder leaves the tree unselected and the list empty until the user picks a
    // folder.
    if (!theApp.m_strManagedFolder.empty()) {
        m_tree->SelectPath(theApp.m_strManagedFolder);
        m_tree->setFocus();
    }
    // The engine serves the user-interface thread from the first Manage dialog on.
    attachEngineOnce();
    // The list has no selection yet, so View, Pack and Check start disabled.
    UpdateButtons();
}

CManageDialog::~CManageDialog() {
    // The tree's items refer to the icons until the tree is gone.
    delete m_tree;
    delete m_icons;
}

void CManageDialog::FillFileList(const std::string& folder) {
    // An empty path neither replaces the stored managed folder nor clears the list.
    if (folder.empty()) return;
    // Stored before the listing, so it is remembered even when it holds no files; Pack and Check
    // later use this stored folder, not the tree's current item.
    theApp.m_strManagedFolder = folder;
    m_list->DeleteAllRows();
    // The name cell is built from row.name, and cells[0] is not read; the size cell is read as
    // UTF-8 and the time cell as local 8-bit text.
    for (const ManagedFileRow& row : listManagedFiles(folder)) {
        const QString name = QFile::decodeName(row.name.c_str());
        QTreeWidgetItem* item = m_list->AddRowCells(
            {name, QString::fromStdString(row.cells[1]), QString::fromLocal8Bit(row.cells[2].c_str())},
            row.sortKey);
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        // The name as the file system has it, whatever the display made of it.
        item->setData(0, kNameRole, QByteArray::fromStdString(row.name));
    }
    // Sort code 1 is ascending by the first column, so each refill drops any order the user chose
    // by clicking a header.
    m_list->m_nSortColumn = 1;
    m_list->Sort();
    UpdateButtons();
}

// Runs on every selection change; all three commands need at least one selected row.
void CManageDialog::UpdateButtons() {
    const bool any = !m_list->selectedItems().isEmpty();
    m_view->setEnabled(any);
    m_pack->setEnabled(any);
    m_check->setEnabled(any);
}

// Rebuilt from scratch each time, in the list's current top-to-bottom order rather than the order
// of the clicks; empty when nothing is selected.
void CManageDialog::CollectSelected() {
    m_selected.clear();
    for (int r = 0; r < m_list->topLevelItemCount(); ++r) {
        const QTreeWidgetItem* item = m_list->topLevelItem(r);
        if (item->isSelected()) m_selected.push_back(item->data(0, kNameRole).toByteArray().toStdString());
    }
}

// Pack runs on the user-interface thread; the pump also writes its texts on m_progress, and its
// destructor at the end of this method shows the last texts.
void CManageDialog::OnPack() {
    CollectSelected();
    CStatusPump status(m_progress);
    CPackRun run(uiPrompts(), status);
    run.Pack(theApp.m_strManagedFolder, m_selected);
}

// The local SpawnLauncher is only used when no launcher was set, and it lives until CheckSelected
// returns.
void CManageDialog::OnCheck() {
    CollectSelected();
    SpawnLauncher spawn;
    CheckSelected(m_selected, theApp.m_strManagedFolder, uiPrompts(),
                  g_launcher != nullptr ? *g_launcher : spawn);
}

// The keys dialog gets a pointer to m_selected, so the list must stay as collected while it runs;
// a set hook takes the place of the modal exec.
void CManageDialog::OnView() {
    CollectSelected();
    CViewKeysDialog view(&m_selected, this);
    if (g_viewHook != nullptr) {
        g_viewHook(view);
    } else {
        view.exec();
    }
    // Clears the status texts the key listing left in the main window.
    theApp.ClearStatusText();
}
