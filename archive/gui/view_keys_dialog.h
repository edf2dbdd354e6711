// The View-keys dialog: for each file the Manage dialog selected, the records whose keys
// lie between a start and an end key, one row per record, and Copy to Clipboard. It
// lists nothing until Refresh; each Refresh lists every file again from the start key,
// in a worker under the progress dialog (whose Cancel ends the listing with the rows
// listed so far), and the rows show while they are listed.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "archive/view_keys_core.h"

class CKeyListView;
class CProgressDialog;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CViewKeysDialog : public QDialog {
    Q_OBJECT
public:
    // files: the names to list (in the managed folder); not owned.
    explicit CViewKeysDialog(const std::vector<std::string>* files, QWidget* parent = nullptr);

    const std::vector<std::string>* m_pFiles;
    CKeyListView* m_list;
    QLabel* m_names;
    QLineEdit* m_startKey;
    QLineEdit* m_endKey;
    QCheckBox* m_keyOnly;
    QCheckBox* m_selectionOnly;
    QPushButton* m_refresh;
    QPushButton* m_copy;

public slots:
    void OnRefresh();
    void OnCopyToClipboard();

signals:
    // While a listing runs, after the rows listed meanwhile were shown (tests watch it).
    void listingProgress(CProgressDialog* progress);

private:
    void ShowListing(CProgressDialog* progress, const StatusTexts& texts);
};
