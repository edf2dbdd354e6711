// The modal progress dialog of every long operation: two text lines, a bar and Cancel.
// Its worker thread starts once the dialog is on screen and reports through the
// ProgressSink codes (archive/worker_job.h), each handled on the user-interface thread
// while the worker waits. Cancel only raises the job's cancel bit; the dialog ends when
// the worker sends its finished code, and the worker is joined before Run returns.
#pragma once

#include <QDialog>
#include <thread>

#include "archive/worker_job.h"

class QLabel;
class QProgressBar;

class CProgressDialog : public QDialog, public ProgressSink {
    Q_OBJECT
public:
    explicit CProgressDialog(QWidget* parent = nullptr);
    ~CProgressDialog() override;

    void SetCenterOnDesktop(bool center) { m_bCenterOnDesktop = center; }
    // Runs the dialog modally: QDialog::Accepted, or Rejected when cancelled.
    int Run();
    // The finished code's value (0 nothing to report), -1 before the worker finished.
    int Finished() const { return m_finished; }

    void Progress(int code, std::int64_t value, const std::string& text) override;
    void reject() override;

    // Shows the two text lines (work that reports them other than by the worker codes).
    void SetLines(const QString& line1, const QString& line2);

    COperationJob m_job;
    QString m_strLine1;
    // The caption; empty: "Extracting (<archive name>)".
    QString m_strCaption;
    int m_nRangeMin = 0;
    int m_nRangeMax = 100;

signals:
    // After each worker message was handled (tests watch the steps).
    void progressMessage(int code);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnProgressMessage(int code, std::int64_t value, const std::string& text);
    void StartWorker();
    void CenterOnDesktop();

    QLabel* m_line1;
    QLabel* m_line2;
    QProgressBar* m_progress;
    bool m_bCenterOnDesktop = false;
    bool m_started = false;
    int m_step = 1;
    int m_finished = -1;
    std::thread m_thread;
};
