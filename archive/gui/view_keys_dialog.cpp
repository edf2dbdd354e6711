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
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "archive/app.h"
#include "archive/gui/qt_prompts.h"
#include "archive/gui/key_list_view.h"
#include "archive/gui/progress_dialog.h"
#include "archive/view_keys_core.h"

// files is kept and read again on each Refresh, so the vector must outlive the dialog.
CViewKeysDialog::CViewKeysDialog(const std::vector<std::string>* files, QWidget* parent)
    : QDialog(parent), m_pFiles(files) {
    setWindowTitle("View ZOR-ISAM (Mirtel)");
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    resize(760, 480);

    QString names = "File(s) Selected : ";
    for (const std::string& name : *m_pFiles) names += QFile::decodeName(name.c_str()) + " ";
    m_names = new QLabel(names, this);
    // Plain text, so a file name with markup characters is shown exactly as it is.
    m_names->setTextFormat(Qt::PlainText);
    m_names->setWordWrap(true);
    auto* hint = new QLabel("Enter range and press <Refresh>", this);
    hint->setTextFormat(Qt::PlainText);
    m_startKey = new QLineEdit(this);
    m_endKey = new QLineEdit(this);
    m_refresh = new QPushButton("&Refresh", this);
    // Refresh is the default button, so Enter in a key field starts a listing. Copy and Close turn
    // off autoDefault so they never take Enter.
    m_refresh->setDefault(true);
    auto* range = new QGridLayout();
    range->addWidget(new QLabel("Start Key", this), 0, 0);
    range->addWidget(m_startKey, 0, 1);
    range->addWidget(new QLabel("End Key", this), 1, 0);
    range->addWidget(m_endKey, 1, 1);
    range->addWidget(m_refresh, 0, 2, 2, 1);

    m_list = new CKeyListView(this);
    // Pixel widths for the key list's six columns. The last column is wide so a long record does
    // not need resizing.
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

namespace {

// Boxes asked for by the listing's worker, shown by the user-interface thread while the
// worker waits.
class UiThreadPrompts : public UiPrompts {
public:
    explicit UiThreadPrompts(QObject* context) : m_context(context) {}
    void Message(const std::string& text, BoxIcon icon) override {
        // The lambda captures by reference. This is sound because OnUiThread returns only after
        // the lambda has run.
        OnUiThread([&] { uiPrompts().Message(text, icon); });
    }
    bool AskYesNo(const std::string& text) override {
        bool yes = false;
        OnUiThread([&] { yes = uiPrompts().AskYesNo(text); });
        return yes;
    }

private:
    template <class F>
    void OnUiThread(F f) {
        // On the user-interface thread the call is made directly, because a blocking queued call
        // to an object on the calling thread deadlocks.
        if (QThread::currentThread() == m_context->thread()) {
            f();
        } else {
            // The worker blocks until the user-interface thread's event loop runs f. This requires
            // that loop to keep running, as the progress dialog's loop does.
            QMetaObject::invokeMethod(m_context, f, Qt::BlockingQueuedConnection);
        }
    }
    QObject* m_context;
};

}  // namespace

void CViewKeysDialog::ShowListing(CProgressDialog* progress, const StatusTexts& texts) {
    // Called by the pump timer on the user-interface thread during a listing, and once more after
    // it ends.
    m_list->Sync();
    // Status pane 0 holds the processing line and pane 2 holds the counts. Both are copied before
    // use.
    const std::string processing = texts.Text(0);
    const std::string counts = texts.Text(2);
    // In the progress dialog, and in the status bar (behind this dialog) as ever.
    if (progress != nullptr) {
        progress->SetLines(QString::fromLatin1(processing.c_str()), QString::fromLatin1(counts.c_str()));
    }
    theApp.SetStatusText(processing, 0);
    theApp.SetStatusText(counts, 2);
}

void CViewKeysDialog::OnRefresh() {
    // The list is emptied first, so each Refresh lists every file anew.
    m_list->Reset();
    StatusTexts texts;
    // prompts, texts and the key list's rows are locals or members that listing points to.
    // progress.Run must not return while the worker still uses them.
    UiThreadPrompts prompts(this);
    KeyListingJob listing;
    listing.folder = theApp.m_strManagedFolder;
    listing.files = *m_pFiles;
    // Typed keys are bytes: one byte per character, so the padding stays what it is.
    listing.startKey = m_startKey->text().toLatin1().toStdString();
    listing.endKey = m_endKey->text().toLatin1().toStdString();
    listing.rows = &m_list->Rows();
    listing.status = &texts;
    listing.prompts = &prompts;

    CProgressDialog progress(this);
    progress.m_strCaption = windowTitle();
    progress.m_job.worker = ListKeysThread;
    progress.m_job.keyListing = &listing;
    progress.m_job.recordProgress = theApp.m_cmdInfo.recordProgress;
    // Every 100 ms while Run's event loop turns, the timer shows the rows and status texts
    // gathered so far.
    QTimer pump;
    pump.setInterval(100);
    connect(&pump, &QTimer::timeout, this, [&] {
        ShowListing(&progress, texts);
        emit listingProgress(&progress);
    });
    pump.start();
    progress.Run();
    // The pump is stopped first, so no timer update arrives after the final one.
    pump.stop();
    // The final update passes no dialog, because the progress run has ended and only the status
    // bar is updated.
    ShowListing(nullptr, texts);
}

void CViewKeysDialog::OnCopyToClipboard() {
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> selected;
    const bool selectionOnly = m_selectionOnly->isChecked();
    for (int r = 0; r < m_list->RowCount(); ++r) {
        const bool chosen = m_list->IsRowSelected(r);
        selected.push_back(chosen);
        std::vector<std::string> cells;
        // With "selection only", an unselected row is kept with no cells. This keeps rows and
        // selected aligned index by index.
        if (!selectionOnly || chosen) {
            for (int c = 0; c < 6; ++c) cells.push_back(m_list->CellText(r, c).toStdString());
        }
        rows.push_back(std::move(cells));
    }
    // clipboardText builds the text from the cells, the selection flags and the two check boxes.
    const std::string text = clipboardText(rows, selected, m_keyOnly->isChecked(), selectionOnly);
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}
