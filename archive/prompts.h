// What the archive utility's plain code asks of the screen: message boxes, a yes/no
// question, and the three panes of the status bar. The Qt program supplies the boxes;
// tests supply recorders.
#pragma once

#include <string>

enum class BoxIcon { None, Information, Warning };

class UiPrompts {
public:
    virtual ~UiPrompts() = default;
    // Shows text with an OK button.
    virtual void Message(const std::string& text, BoxIcon icon) = 0;
    // Asks a Yes/No question; true for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;
};

class StatusSink {
public:
    virtual ~StatusSink() = default;
    // Sets pane 0, 1 or 2 and redraws the bar at once.
    virtual void SetPaneText(int pane, const std::string& text) = 0;
};

// Formats a message with one text argument, printf-style ("Directory:'%s', ...").
std::string formatText(const char* format, const std::string& text);
