// The main frame: menu, tool bar, the three-pane status bar, the recent-file entries and
// the About box. Add and Extract follow the document's enable rules; Cancel is always
// disabled; only Ctrl+N and Ctrl+O (and the menu's Ctrl+D, Ctrl+E, Ctrl+M) are bound.
#pragma once

#include <QDialog>
#include <QMainWindow>

#include "archive/prompts.h"

class CVexloDoc;
class CVexloView;
class QAction;
class QLabel;
class QMenu;
class QToolBar;

class CAboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDialog(QWidget* parent = nullptr);
};

class CMainFrame : public QMainWindow, public StatusSink {
    Q_OBJECT
public:
    explicit CMainFrame(CVexloDoc* doc, QWidget* parent = nullptr);
    ~CMainFrame() override;

    void SetPaneText(int pane, const std::string& text) override;
    QString PaneText(int pane) const;

    CVexloView* View() const { return m_view; }
    QAction* m_actNew;
    QAction* m_actOpen;
    QAction* m_actAdd;
    QAction* m_actExtract;
    QAction* m_actCancel;
    QAction* m_actManage;
    QAction* m_actAbout;
    QAction* m_actStatusBar;
    QToolBar* m_wndToolBar;

    // A recent-file choice; an entry that fails to open leaves the list.
    void OpenRecent(const std::string& path);

public slots:
    void UpdateActions();
    void UpdateRecentFiles();
    void OnAppAbout();
    void OnViewStatusBar();

protected:
    void showEvent(QShowEvent* event) override;

private:
    CVexloDoc* m_doc;
    CVexloView* m_view;
    QLabel* m_panes[3];
    QMenu* m_fileMenu;
    QAction* m_recentPlaceholder;
    QAction* m_exitSeparator;
    QList<QAction*> m_recentActions;
};
