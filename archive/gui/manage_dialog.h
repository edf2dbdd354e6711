// The Manage dialog: a folder tree, the ISAM files of the folder last selected or
// expanded (the managed folder, kept in the application settings), and Check, Pack and
// View over the selected files. Pack and View work on the user-interface thread and
// show their progress in the main window's status bar; neither can be cancelled.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

class CFolderTreeCtrl;
class CSortListCtrl;
class Launcher;
class QFileIconProvider;
class QLabel;
class QPushButton;
class QTreeWidgetItem;

class CManageDialog : public QDialog {
    Q_OBJECT
public:
    explicit CManageDialog(QWidget* parent = nullptr);
    ~CManageDialog() override;

    std::vector<std::string> m_selected;  // names of the rows selected at the last command
    CFolderTreeCtrl* m_tree;
    CSortListCtrl* m_list;
    QPushButton* m_view;
    QPushButton* m_pack;
    QPushButton* m_check;
    // The pack's progress (the status bar's texts, which this dialog covers).
    QLabel* m_progress;

    void FillFileList(const std::string& folder);
    void UpdateButtons();
    void CollectSelected();

    // Tests: the launcher Check uses (null: start the program for real), and the dialog
    // View shows instead of running it modally.
    static void setLauncher(Launcher* launcher);
    static void setViewHook(void (*hook)(QDialog& view));

public slots:
    void OnPack();
    void OnCheck();
    void OnView();

private:
    QFileIconProvider* m_icons;
};
