// The status bar during pack and key listing, which run on the user-interface thread:
// each text is kept, the bar is updated with the latest texts at the first one and then
// at most every 50 ms, and each update lets the window repaint (user input waits until
// the work is done). The destructor shows the last texts. A dialog that covers the
// status bar can show them too, on a line of its own.
#pragma once

#include <QElapsedTimer>
#include <string>

class QLabel;

#include "archive/prompts.h"

class CStatusPump : public StatusSink {
public:
    CStatusPump() = default;
    // Also shows the texts (those not empty, side by side) on `line`.
    explicit CStatusPump(QLabel* line) : m_line(line) {}
    ~CStatusPump() override { Flush(); }
    void SetPaneText(int pane, const std::string& text) override;
    void Flush();
    // The least time between two updates of the bar, 50 ms; tests set 0 (every text).
    static void setInterval(int milliseconds);

private:
    std::string m_texts[3];
    bool m_dirty[3] = {false, false, false};
    QElapsedTimer m_shown;
    QLabel* m_line = nullptr;
};
