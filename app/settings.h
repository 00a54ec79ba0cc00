#pragma once
// The per-user data directory and the two files this module owns in it: settings.json (the
// user's settings) and direct.routes (the journal of host routes added outside the tunnel).

#include <string>
#include <vector>

#include "base/error.h"
#include "session/settings.h"

// "Norvane" inside APPDATA (Linux: APPDATA when set, else $XDG_DATA_HOME or ~/.local/share,
// else the temporary folder). Makes sure it exists, migrating the legacy folder's files once.
// Never fails: the path is returned even when it could not be created.
std::string dataDir();
std::string settingsPath();
std::string directRoutesPath();
std::string logPath();

// Never fails: a missing or unreadable file gives the defaults; a malformed one the fields
// decoded before the error. A stored password that is protected but no longer opens reads as
// empty, and the standard log says it must be set again; one that is not protected at all is
// taken as a password in the clear (files of earlier versions).
Settings loadSettings();
// Writes the whole record (password protected) atomically; on failure the old file stays. A
// password that cannot be protected is never stored in the clear: the record is written
// without it and the result is "密码未保存（其余设置已保存）: %w".
Error saveSettings(const Settings& settings);

// The route journal: one IPv4 address per line. Each operation runs alone, process-wide, so
// concurrent changes never lose each other's entries. Only rememberRoute reports a failure,
// since a host route is added only once its record is kept: "无法写入数据目录 <folder>: %w"
// (read only, full). The others ignore failures.
std::vector<std::string> rememberedRoutes();
Error rememberRoute(const std::string& address);
void forgetRoute(const std::string& address);
void clearRememberedRoutes();
