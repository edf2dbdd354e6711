// The main frame and the About box.
#include "archive/gui/main_frame.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "archive/app.h"
#include "archive/gui/vexlo_doc.h"
#include "archive/gui/vexlo_view.h"
#include "isam/zi.h"

CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("About vexlo");
    auto* layout = new QVBoxLayout(this);
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(32, 32));
    layout->addWidget(icon);
    layout->addWidget(new QLabel("ZORVIK File Archive Utility Version 5.5", this));
    auto* version = new QLabel(QString("ZOR-ISAM Version : ") + zorvik::isam::ziversion(), this);
    // The object names let these two labels be found by name.
    version->setObjectName("version");
    auto* date = new QLabel(QString("Date:") + zorvik::isam::zidate(), this);
    date->setObjectName("date");
    layout->addWidget(version);
    layout->addWidget(date);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

// The view shares the document and, as the central widget, is owned by the frame.
CMainFrame::CMainFrame(CVexloDoc* doc, QWidget* parent) : QMainWindow(parent), m_doc(doc) {
    m_view = new CVexloView(doc, this);
    setCentralWidget(m_view);
    resize(640, 400);
    QStyle* s = style();

    // Each action is shared by the menu and the toolbar, so one enabled state shows in both.
    m_actNew = new QAction(s->standardIcon(QStyle::SP_FileIcon), "&New Archive", this);
    m_actNew->setShortcut(QKeySequence("Ctrl+N"));
    m_actNew->setToolTip("New");
    m_actOpen = new QAction(s->standardIcon(QStyle::SP_DialogOpenButton), "&Open Archive", this);
    m_actOpen->setShortcut(QKeySequence("Ctrl+O"));
    m_actOpen->setToolTip("Open");
    // Add has a menu item and a key but no toolbar button.
    m_actAdd = new QAction("&Add Files", this);
    m_actAdd->setShortcut(QKeySequence("Ctrl+D"));
    m_actExtract = new QAction(s->standardIcon(QStyle::SP_ArrowDown), "&Extract Files", this);
    m_actExtract->setShortcut(QKeySequence("Ctrl+E"));
    m_actExtract->setToolTip("Extract");
    // The key is shown beside the item but not bound: Ctrl+C stays the copy key.
    m_actCancel = new QAction("&Cancel\tCtrl+C", this);
    m_actCancel->setEnabled(false);
    m_actManage = new QAction(s->standardIcon(QStyle::SP_FileDialogDetailedView), "&Manage", this);
    m_actManage->setShortcut(QKeySequence("Ctrl+M"));
    m_actManage->setToolTip("Manage");
    m_actAbout = new QAction(s->standardIcon(QStyle::SP_MessageBoxInformation), "&About vexlo...", this);
    m_actAbout->setToolTip("About");

    m_fileMenu = menuBar()->addMenu("&File");
    m_fileMenu->addAction(m_actNew);
    m_fileMenu->addAction(m_actOpen);
    m_fileMenu->addSeparator();
    // The placeholder shows only while the recent list is empty; recent entries are inserted
    // before m_exitSeparator.
    m_recentPlaceholder = m_fileMenu->addAction("Recent File");
    m_recentPlaceholder->setEnabled(false);
    m_exitSeparator = m_fileMenu->addSeparator();
    QAction* exit = m_fileMenu->addAction("E&xit");
    connect(exit, &QAction::triggered, this, &QWidget::close);

    QMenu* action = menuBar()->addMenu("&Action");
    action->addAction(m_actAdd);
    action->addAction(m_actExtract);
    action->addSeparator();
    action->addAction(m_actCancel);
    action->addAction(m_actManage);

    m_wndToolBar = new QToolBar("Toolbar", this);
    m_wndToolBar->setObjectName("toolbar");
    m_wndToolBar->setAllowedAreas(Qt::AllToolBarAreas);
    m_wndToolBar->setIconSize(QSize(24, 23));
    m_wndToolBar->addAction(m_actNew);
    m_wndToolBar->addAction(m_actOpen);
    m_wndToolBar->addAction(m_actExtract);
    m_wndToolBar->addAction(m_actManage);
    m_wndToolBar->addSeparator();
    m_wndToolBar->addAction(m_actAbout);
    addToolBar(Qt::TopToolBarArea, m_wndToolBar);

    QMenu* view = menuBar()->addMenu("&View");
    // The toolbar's own toggle action shows or hides it and keeps its check mark in step.
    QAction* toolbar = m_wndToolBar->toggleViewAction();
    toolbar->setText("&Toolbar");
    view->addAction(toolbar);
    m_actStatusBar = view->addAction("&Status Bar");
    m_actStatusBar->setCheckable(true);
    m_actStatusBar->setChecked(true);
    connect(m_actStatusBar, &QAction::triggered, this, &CMainFrame::OnViewStatusBar);

    QMenu* help = menuBar()->addMenu("&Help");
    help->addAction(m_actAbout);

    // Pane 1 gets stretch 1 and takes the spare width; pane 0's width is set when the window is
    // shown.
    for (int i = 0; i < 3; ++i) {
        m_panes[i] = new QLabel(this);
        m_panes[i]->setTextFormat(Qt::PlainText);
        statusBar()->addWidget(m_panes[i], i == 1 ? 1 : 0);
    }
    statusBar()->setSizeGripEnabled(true);

    connect(m_actNew, &QAction::triggered, this, [this] { m_doc->OnFileNew(this); });
    connect(m_actOpen, &QAction::triggered, this, [this] { m_doc->OnFileOpen(this); });
    connect(m_actAdd, &QAction::triggered, this, [this] { m_doc->OnAddFiles(this); });
    // Extract goes to the view; the other commands go to the document.
    connect(m_actExtract, &QAction::triggered, this, [this] { m_view->OnExtractFiles(); });
    connect(m_actManage, &QAction::triggered, this, [this] { m_doc->OnManage(this); });
    connect(m_actAbout, &QAction::triggered, this, &CMainFrame::OnAppAbout);
    connect(doc, &CVexloDoc::stateChanged, this, &CMainFrame::UpdateActions);
    connect(doc, &CVexloDoc::recentChanged, this, &CMainFrame::UpdateRecentFiles);
    connect(doc, &CVexloDoc::titleChanged, this,
            [this](const QString& title) { setWindowTitle(title + " - vexlo"); });
    setWindowTitle(doc->Title() + " - vexlo");
    // Registers the frame as the application's status sink; the destructor clears it only while it
    // still points to this frame.
    theApp.m_pStatus = this;
    UpdateActions();
    UpdateRecentFiles();
}

CMainFrame::~CMainFrame() {
    if (theApp.m_pStatus == this) theApp.m_pStatus = nullptr;
}

void CMainFrame::SetPaneText(int pane, const std::string& text) {
    m_panes[pane]->setText(QString::fromLocal8Bit(text.c_str()));
    // repaint paints at once, so the text appears even while a long operation keeps the event loop
    // busy.
    m_panes[pane]->repaint();
}

// pane must be 0, 1 or 2; nothing checks the range.
QString CMainFrame::PaneText(int pane) const { return m_panes[pane]->text(); }

void CMainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Set on each show event, not on resize.
    m_panes[0]->setFixedWidth(width() / 2);
}

void CMainFrame::UpdateActions() {
    m_actAdd->setEnabled(m_doc->CanAddFiles());
    m_actExtract->setEnabled(m_doc->CanExtractFiles());
    // Every state change leaves Cancel disabled.
    m_actCancel->setEnabled(false);
}

void CMainFrame::UpdateRecentFiles() {
    // deleteLater is needed because OpenRecent calls this from inside a recent entry's own
    // triggered slot, which must not delete that action while it runs.
    for (QAction* a : m_recentActions) {
        m_fileMenu->removeAction(a);
        a->deleteLater();
    }
    m_recentActions.clear();
    const auto& entries = theApp.m_recent.Entries();
    m_recentPlaceholder->setVisible(entries.empty());
    int n = 0;
    for (const std::string& path : entries) {
        // The number gives each entry a mnemonic; the path is captured by value for its slot.
        auto* a = new QAction(QString("&%1 %2").arg(++n).arg(QString::fromLocal8Bit(path.c_str())), this);
        connect(a, &QAction::triggered, this, [this, path] { OpenRecent(path); });
        m_fileMenu->insertAction(m_exitSeparator, a);
        m_recentActions.push_back(a);
    }
}

void CMainFrame::OpenRecent(const std::string& path) {
    // The archive already open is not opened again.
    if (m_doc->m_archive.seq.stream != nullptr && path == m_doc->m_strArchivePath) return;
    // The entry is dropped only when opening fails without the user cancelling; after a cancel it
    // stays in the list.
    if (!m_doc->OnOpenDocument(path) && !m_doc->TocCancelled()) {
        theApp.m_recent.Remove(path);
        UpdateRecentFiles();
    }
}

void CMainFrame::OnAppAbout() {
    CAboutDialog about(this);
    about.exec();
}

void CMainFrame::OnViewStatusBar() {
    // Toggles the real state, then sets the check mark from it.
    statusBar()->setHidden(!statusBar()->isHidden());
    m_actStatusBar->setChecked(!statusBar()->isHidden());
}
