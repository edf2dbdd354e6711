// The progress dialog and the user-interface side of the worker protocol.
#include "archive/gui/progress_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "archive/document_rules.h"
#include "archive/gui/qt_prompts.h"
#include "archive/path_text.h"
#include "toolcore/messages.h"

// Cancel goes to the overridden reject, which only raises the cancel bit, so the dialog stays open
// until the worker reports that it has finished.
CProgressDialog::CProgressDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Operation Progress");
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    m_line1 = new QLabel(this);
    m_line2 = new QLabel(this);
    m_line1->setTextFormat(Qt::PlainText);
    m_line2->setTextFormat(Qt::PlainText);
    m_progress = new QProgressBar(this);
    m_progress->setTextVisible(false);
    auto* cancel = new QPushButton("Cancel", this);
    connect(cancel, &QPushButton::clicked, this, &CProgressDialog::reject);
    layout->addWidget(m_line1);
    layout->addWidget(m_line2);
    layout->addWidget(m_progress);
    layout->addWidget(cancel, 0, Qt::AlignHCenter);
    setMinimumWidth(360);
}

// Joins a worker that is still running, so the thread never outlives the job and the dialog it
// reports to.
CProgressDialog::~CProgressDialog() {
    if (m_thread.joinable()) m_thread.join();
}

// The caller must set m_job, m_strLine1, the range and the caption first, because they are read
// here; m_step is reset so an earlier run's step size does not carry over.
int CProgressDialog::Run() {
    // Initialisation: the first line, the bar, and the caption with the archive's name.
    m_line1->setText(m_strLine1);
    m_progress->setRange(m_nRangeMin, m_nRangeMax);
    m_progress->setValue(m_nRangeMin);
    m_step = 1;
    // With the default range of 0 to 100, the worker is told the range size is 100.
    m_job.rangeSize = m_nRangeMax - m_nRangeMin;
    std::string name;
    // With no archive or no name, name stays empty and the default caption is "Extracting ()".
    if (m_job.archive != nullptr && m_job.archive->seq.name.data != nullptr) {
        name = baseName(m_job.archive->seq.name.data);
    }
    setWindowTitle(!m_strCaption.isEmpty()
                       ? m_strCaption
                       : QString("Extracting (") + QString::fromLocal8Bit(name.c_str()) + ")");
    // Texts an earlier operation left behind are never shown for this one.
    discardMessages();
    const int result = exec();
    if (m_thread.joinable()) m_thread.join();
    return result;
}

void CProgressDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // showEvent can come more than once, and m_started makes sure a single worker thread is
    // started per dialog.
    if (!m_started && m_job.worker != nullptr) {
        m_started = true;
        // Starts once the modal loop runs, so the dialog is on screen first.
        QTimer::singleShot(0, this, [this] { StartWorker(); });
    }
    CenterOnDesktop();
}

void CProgressDialog::StartWorker() {
    m_job.notify = this;
    m_thread = std::thread([this] { m_job.worker(m_job); });
}

void CProgressDialog::CenterOnDesktop() {
    if (!m_bCenterOnDesktop) return;
    QScreen* screen = this->screen();
    if (screen == nullptr) return;
    const QRect desktop = screen->geometry();
    // Example: on a 1920x1080 screen, a 360x120 dialog is moved to (780, 480).
    move(desktop.width() / 2 - width() / 2, desktop.height() / 2 - height() / 2);
}

void CProgressDialog::Progress(int code, std::int64_t value, const std::string& text) {
    // On the dialog's own thread the message is handled at once; from the worker, the blocking
    // queued call keeps the worker waiting until it has been handled, which is why capturing code,
    // value and text by reference holds.
    if (QThread::currentThread() == thread()) {
        OnProgressMessage(code, value, text);
        return;
    }
    QMetaObject::invokeMethod(
        this, [&] { OnProgressMessage(code, value, text); }, Qt::BlockingQueuedConnection);
}

void CProgressDialog::SetLines(const QString& line1, const QString& line2) {
    m_line1->setText(line1);
    m_line2->setText(line2);
}

// QDialog::reject is not called, so Escape and Cancel never close the dialog directly; Run's
// result is decided by the finished code.
void CProgressDialog::reject() {
    m_job.flags.fetch_or(kToolCancel);
}

void CProgressDialog::OnProgressMessage(int code, std::int64_t value, const std::string& text) {
    switch (code) {
    case kCodeLine1: m_line1->setText(QString::fromLocal8Bit(text.c_str())); break;
    case kCodeLine2: m_line2->setText(QString::fromLocal8Bit(text.c_str())); break;
    case kCodeRange: {
        // Only the low 16 bits are used, and 0 becomes a range of 0 to 1.
        const int n = int(value & 0xFFFF);
        m_progress->setRange(0, n > 0 ? n : 1);  // (0, 0) would be a busy bar
        m_progress->setValue(0);
        break;
    }
    case kCodeStepSize:
        // Without record progress each step is multiplied by 1000: a value of 5 gives a step of
        // 5000.
        m_step = int(value) * (m_job.recordProgress ? 1 : 1000);
        break;
    case kCodeStep:
        // Capped at the maximum, so extra steps leave the bar full instead of pushing it past the
        // end.
        m_progress->setValue(std::min(m_progress->value() + m_step, m_progress->maximum()));
        break;
    case kCodeFinished: {
        m_finished = int(value);
        // A zero value means there is nothing to report, and the queued messages are left alone.
        if (value != 0) {
            // Every text of the operation, in order: a failure is often followed by what
            // became of the archive because of it.
            std::string texts;
            while (auto text = popMessage()) texts += (texts.empty() ? "" : "\n") + *text;
            if (!texts.empty()) uiPrompts().Message(texts, BoxIcon::None);
        }
        // The dialog ends as accepted even after a failure; it is rejected only when the cancel
        // bit was raised.
        done(m_job.Cancelled() ? QDialog::Rejected : QDialog::Accepted);
        break;
    }
    // Unknown codes return here, before the signal, so tests only see handled codes.
    default: return;
    }
    emit progressMessage(code);
}
