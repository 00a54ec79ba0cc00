#pragma once
// The main window's dialogs: timer, account, settings and city picker. Each runs modally over its
// owner and returns when closed.

#include <functional>
#include <vector>

#include "api/operations.h"
#include "session/settings.h"
#include "ui/gui.h"
#include "ui/toolkit_win.h"
#include "ui/view_state.h"

namespace ui {

struct TimerDialogResult {
  int minutes = 0;
  bool confirmed = false;
};
// (0, false) when cancelled, closed or not created.
TimerDialogResult openTimerDialog(Window& owner, int currentMinutes);

struct AccountDialogResult {
  Settings settings;  // the given record, with Account and Password replaced when saved
  bool saved = false;
};
AccountDialogResult openAccountDialog(Window& owner, const Settings& settings);

struct SettingsDialogResult {
  std::vector<bool> checked;  // one per row of settingsToggles(), as the boxes were left
  bool saved = false;
};
// The rows of settingsToggles() as check boxes showing settings; 保存 or Enter saves, 取消, Esc
// or closing does not. Not saved when the dialog cannot be made.
SettingsDialogResult openSettingsDialog(Window& owner, const Settings& settings);

// On confirmation saves the choice through env, stores it in state.city, shows it in cityLabel
// and then calls onChanged (when given). A dialog that cannot be made logs one line through env
// and does nothing.
void openCityDialog(Window& owner, const std::vector<ProvinceGroup>& groups, uiState& state,
                    Label& cityLabel, const GuiEnvironment& env,
                    const std::function<void()>& onChanged);

}  // namespace ui
