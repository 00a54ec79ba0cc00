#include "app/settings.h"

#include <algorithm>
#include <mutex>

#include "api/json.h"
#include "app/log.h"
#include "base/base64.h"
#include "base/strings.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "tunnel/route_journal.h"

// Declared here rather than in the header so that only this file sees the codec.
static auto jsonFields(const Settings*) {
  return std::tuple{jsonField("account", &Settings::Account),
                    jsonField("password", &Settings::Password),
                    jsonField("global", &Settings::Global),
                    jsonField("city_code", &Settings::CityCode),
                    jsonField("city_name", &Settings::CityName),
                    jsonField("auto_switch_min", &Settings::AutoSwitchMin),
                    jsonField("direct_hosts", &Settings::DirectHosts),
                    jsonField("kill_switch", &Settings::KillSwitch),
                    jsonField("allow_lan", &Settings::AllowLan),
                    jsonField("exit_check_url", &Settings::ExitCheckUrl),
                    jsonField("avoid_reuse_hours", &Settings::AvoidReuseHours),
                    jsonField("switch_max_min", &Settings::SwitchMaxMin),
                    jsonField("api_port", &Settings::ApiPort),
                    jsonField("close_to_tray", &Settings::CloseToTray),
                    jsonField("start_with_windows", &Settings::StartWithWindows),
                    jsonField("auto_connect", &Settings::AutoConnect)};
}

namespace {

constexpr const char* kFolderName = "Norvane";
constexpr const char* kLegacyFolderName = "tarnwick-client";
constexpr int kFileMode = 0600;
constexpr int kFolderMode = 0755;

std::string baseFolder() {
  std::string appData = environmentVariable("APPDATA");
  if (!appData.empty()) return appData;
#ifndef _WIN32
  // The XDG base directory rules: only an absolute XDG_DATA_HOME counts.
  std::string xdg = environmentVariable("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = environmentVariable("HOME");
  if (!home.empty()) return joinPath(joinPath(home, ".local"), "share");
#endif
  return tempDirectory();
}

// Copies the legacy folder's files (not its subfolders) into target, which does not exist yet.
// The legacy folder stays as it is; a file that cannot be copied is passed over.
void migrateLegacyFolder(const std::string& legacy, const std::string& target) {
  auto entries = listDirectory(legacy);
  if (!entries.ok()) return;
  (void)createDirectories(target, kFolderMode);
  for (const auto& entry : *entries) {
    if (entry.isDirectory) continue;
    std::string from = joinPath(legacy, entry.name);
    // Only plain files: reading a pipe or device left there would block or never end.
    auto kind = pathKind(from);
    if (!kind.ok() || *kind != PathKind::File) continue;
    auto bytes = readWholeFile(from);
    if (!bytes.ok()) continue;
    (void)writeFileAtomic(joinPath(target, entry.name), *bytes, kFileMode);
  }
}

// The stored form: Base64 of the protected bytes. Empty stays empty: there is nothing to hide.
Result<std::string> protectPassword(const std::string& clear) {
  if (clear.empty()) return std::string();
  auto sealed = protectData(clear);
  if (!sealed.ok()) return Error::wrap("保护密码失败: ", sealed.error());
  return base64Encode(*sealed);
}

// A value that is not Base64 of something we protected is a password in the clear, as files
// of earlier versions hold it. A protected value that no longer opens (the profile moved to
// another user or machine, the protection key was reset) is no password at all: sent as one it
// could only be refused, and saved again it would stay unreadable. It reads as empty, so the
// user is asked for the password, and the log says why (once per value and process).
std::string revealPassword(const std::string& stored) {
  if (stored.empty()) return stored;
  auto sealed = base64Decode(stored);
  if (!sealed.ok()) return stored;
  auto clear = unprotectData(*sealed);
  if (clear.ok()) return *clear;
  if (!looksProtected(*sealed)) return stored;
  static std::mutex reportedMu;
  static std::string reported;
  std::lock_guard lock(reportedMu);
  if (reported != stored) {
    reported = stored;
    stdLogf("保存的密码无法读取（%s），请重新设置密码", clear.error().text().c_str());
  }
  return std::string();
}

// The journal is read, changed and written back by each operation; one at a time, process-wide,
// so concurrent host-route changes never lose each other's entries.
std::mutex& journalMutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string> parseRoutes(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : split(text, "\n")) {
    std::string address = trimSpace(line);
    if (!address.empty()) out.push_back(std::move(address));
  }
  return out;
}

}  // namespace

std::string dataDir() {
  std::string base = baseFolder();
  std::string target = joinPath(base, kFolderName);
  if (!pathKind(target).ok()) {
    std::string legacy = joinPath(base, kLegacyFolderName);
    auto legacyKind = pathKind(legacy);
    if (legacyKind.ok() && *legacyKind == PathKind::Directory) migrateLegacyFolder(legacy, target);
  }
  (void)createDirectories(target, kFolderMode);
  return target;
}

std::string settingsPath() { return joinPath(dataDir(), "settings.json"); }
std::string directRoutesPath() { return joinPath(dataDir(), "direct.routes"); }
std::string logPath() { return joinPath(dataDir(), "client.log"); }

Settings loadSettings() {
  Settings settings;
  auto text = readWholeFile(settingsPath());
  if (!text.ok()) return settings;
  // A malformed file keeps what was decoded before the fault: nothing to report.
  (void)decodeJson(*text, settings);
  settings.Password = revealPassword(settings.Password);
  return settings;
}

Error saveSettings(const Settings& settings) {
  Settings stored = settings;
  // A password that cannot be protected is left out, never written in the clear; the other
  // fields are saved all the same.
  Result<std::string> sealed = protectPassword(settings.Password);
  stored.Password = sealed.ok() ? *sealed : std::string();
  std::string text = TRY(encodeJson(stored, true));
  TRY(writeFileAtomic(settingsPath(), text, kFileMode));
  if (!sealed.ok()) return Error::wrap("密码未保存（其余设置已保存）: ", sealed.error());
  return {};
}

std::vector<std::string> rememberedRoutes() {
  std::lock_guard lock(journalMutex());
  auto text = readWholeFile(directRoutesPath());
  if (!text.ok()) return {};
  return parseRoutes(*text);
}

Error rememberRoute(const std::string& address) {
  std::lock_guard lock(journalMutex());
  const std::string folder = dataDir();
  const std::string path = joinPath(folder, "direct.routes");
  std::string text = readWholeFile(path).valueOr("");
  auto routes = parseRoutes(text);
  if (std::find(routes.begin(), routes.end(), address) != routes.end()) return {};
  // A last line left without its line feed (a write cut short) must not absorb the new one.
  std::string line = (!text.empty() && text.back() != '\n') ? "\n" : "";
  line += address + "\n";
  if (Error err = appendToFile(path, line, kFileMode)) return dataFolderError(folder, err);
  return {};
}

void forgetRoute(const std::string& address) {
  std::lock_guard lock(journalMutex());
  auto stored = readWholeFile(directRoutesPath());
  auto routes = stored.ok() ? parseRoutes(*stored) : std::vector<std::string>{};
  std::erase(routes, address);
  std::string text;
  for (const auto& route : routes) text += route + "\n";
  (void)writeFileAtomic(directRoutesPath(), text, kFileMode);
}

void clearRememberedRoutes() {
  std::lock_guard lock(journalMutex());
  (void)removeFile(directRoutesPath());
}
