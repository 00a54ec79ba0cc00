#pragma once
// The rows of the settings dialog: each names a field of Settings and how the dialog shows it.
// A new setting joins the dialog by joining the list.

#include <span>
#include <vector>

#include "session/settings.h"

// A check box for a yes/no field.
struct SettingsToggle {
  const char* label;
  bool Settings::*field;
};

// Top to bottom.
std::span<const SettingsToggle> settingsToggles();

// What each row's box shows for settings, in the rows' order.
std::vector<bool> toggleValues(const Settings& settings);
// settings with each row's field taken from checked (in the rows' order); every other field,
// and the fields of rows that checked does not reach, as they were.
Settings withToggles(Settings settings, const std::vector<bool>& checked);
