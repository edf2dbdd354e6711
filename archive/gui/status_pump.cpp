// The status bar of work on the user-interface thread.
#include "archive/gui/status_pump.h"

#include <QCoreApplication>
#include <QLabel>

#include "archive/app.h"

namespace {

// Shared by every pump.
int g_interval = 50;

}  // namespace

void CStatusPump::setInterval(int milliseconds) { g_interval = milliseconds; }

void CStatusPump::SetPaneText(int pane, const std::string& text) {
    // Only panes 0 to 2 exist; any other pane is ignored.
    if (pane < 0 || pane > 2) return;
    m_texts[pane] = text;
    m_dirty[pane] = true;
    // The first text is shown at once because the timer is not yet valid; later texts wait for the
    // interval, stay marked dirty, and are shown by the next flush or by the destructor.
    if (!m_shown.isValid() || m_shown.elapsed() >= g_interval) Flush();
}

void CStatusPump::Flush() {
    for (int pane = 0; pane < 3; ++pane) {
        if (!m_dirty[pane]) continue;
        theApp.SetStatusText(m_texts[pane], pane);
        m_dirty[pane] = false;
    }
    if (m_line != nullptr) {
        QString line;
        for (const std::string& text : m_texts) {
            if (text.empty()) continue;
            if (!line.isEmpty()) line += "    ";
            line += QString::fromLocal8Bit(text.c_str());
        }
        m_line->setText(line);
    }
    // User input is left queued so that no other command can start while the work is running.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    m_shown.restart();
}
