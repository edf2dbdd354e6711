// Message boxes and questions of the Qt program.
#include "archive/gui/qt_prompts.h"

#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>

#include "archive/app.h"

namespace {

UiPrompts* g_override = nullptr;

bool nobodyToAnswer() {
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}

}  // namespace

void QtPrompts::Message(const std::string& text, BoxIcon icon) {
    if (theApp.m_cmdInfo.IsBatchMode() || nobodyToAnswer()) {
        // One line per text of the box.
        for (std::size_t from = 0; from <= text.size();) {
            std::size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            std::fprintf(stderr, "vexlo: %.*s\n", int(end - from), text.c_str() + from);
            from = end + 1;
        }
    }
    if (nobodyToAnswer()) return;
    QMessageBox box(icon == BoxIcon::Warning       ? QMessageBox::Warning
                    : icon == BoxIcon::Information ? QMessageBox::Information
                                                   : QMessageBox::NoIcon,
                    "Vexlo", QString::fromLocal8Bit(text.c_str()), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtPrompts::AskYesNo(const std::string& text) {
    if (nobodyToAnswer()) {
        std::fprintf(stderr, "vexlo: %s (no)\n", text.c_str());
        return false;
    }
    QMessageBox box(QMessageBox::Question, "Vexlo", QString::fromLocal8Bit(text.c_str()),
                    QMessageBox::Yes | QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

UiPrompts& uiPrompts() {
    static QtPrompts qt;
    return g_override != nullptr ? *g_override : qt;
}

void setUiPrompts(UiPrompts* prompts) { g_override = prompts; }

// Builds with LeakSanitizer: the font library keeps a few blocks for the life of the
// process, which are not leaks of this program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
