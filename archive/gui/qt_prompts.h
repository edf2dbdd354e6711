// Message boxes and questions of the Qt program. In a batch run every text also goes to
// standard error; where no one can answer a box (the offscreen platform, used with no
// display), the box is not shown and a question counts as No.
#pragma once

#include "archive/prompts.h"

class QtPrompts : public UiPrompts {
public:
    void Message(const std::string& text, BoxIcon icon) override;
    bool AskYesNo(const std::string& text) override;
};

// The prompts every window uses; tests put a recorder in place.
UiPrompts& uiPrompts();
void setUiPrompts(UiPrompts* prompts);  // null: the Qt boxes again
