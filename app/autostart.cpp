#include "app/autostart.h"

#include "base/strings.h"
#include "base/utf.h"
#include "platform/files.h"

namespace {

std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Error toolFailure(const char* what, const Result<CommandResult>& run) {
  if (!run) return Error::wrap(std::string(what) + ": ", run.error());
  std::string output = trimSpace(toolOutputText(run->output));
  return Error(strformat("%s: schtasks 退出码 %d%s%s", what, run->exitCode,
                         output.empty() ? "" : ", ", output.c_str()));
}

}  // namespace

std::string startupTaskXml(const std::string& exe, const std::string& user, bool autoConnect) {
  const std::string u = xmlEscape(user);
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
      "  <RegistrationInfo>\r\n"
      "    <Description>Norvane 开机启动</Description>\r\n"
      "  </RegistrationInfo>\r\n"
      "  <Triggers>\r\n"
      "    <LogonTrigger>\r\n"
      "      <Enabled>true</Enabled>\r\n"
      "      <UserId>" +
      u +
      "</UserId>\r\n"
      "    </LogonTrigger>\r\n"
      "  </Triggers>\r\n"
      "  <Principals>\r\n"
      "    <Principal id=\"Author\">\r\n"
      "      <UserId>" +
      u +
      "</UserId>\r\n"
      "      <LogonType>InteractiveToken</LogonType>\r\n"
      "      <RunLevel>HighestAvailable</RunLevel>\r\n"
      "    </Principal>\r\n"
      "  </Principals>\r\n"
      "  <Settings>\r\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
      "    <AllowHardTerminate>false</AllowHardTerminate>\r\n"
      "    <StartWhenAvailable>false</StartWhenAvailable>\r\n"
      "    <Enabled>true</Enabled>\r\n"
      "  </Settings>\r\n"
      "  <Actions Context=\"Author\">\r\n"
      "    <Exec>\r\n"
      "      <Command>" +
      xmlEscape(exe) + "</Command>\r\n";
  if (autoConnect) xml += "      <Arguments>--auto</Arguments>\r\n";
  xml +=
      "    </Exec>\r\n"
      "  </Actions>\r\n"
      "</Task>\r\n";
  return xml;
}

std::string startupTaskFile(const std::string& xml) {
  const std::u16string text = utf8ToUtf16(xml);
  std::string bytes = "\xFF\xFE";  // little-endian byte order mark
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

std::string startupTaskUser() {
  const std::string domain = environmentVariable("USERDOMAIN");
  const std::string name = environmentVariable("USERNAME");
  if (name.empty()) return {};
  return domain.empty() ? name : domain + "\\" + name;
}

Error applyStartWithWindows(CommandRunner& runner, const StartupTaskPlace& place, bool on,
                            bool autoConnect) {
  constexpr auto kDeadline = std::chrono::seconds(30);
  if (on) {
    if (place.user.empty()) return Error("注册开机启动任务失败: 无法确定当前用户");
    const std::string file = startupTaskFile(startupTaskXml(place.exe, place.user, autoConnect));
    if (Error err = writeFileAtomic(place.xmlPath, file, 0600))
      return Error::wrap("写入开机启动任务失败: ", err);
    auto run = runner.run(
        "schtasks", {"/Create", "/TN", kStartupTaskName, "/XML", place.xmlPath, "/F"}, kDeadline);
    if (!run || run->exitCode != 0) return toolFailure("注册开机启动任务失败", run);
    return {};
  }
  auto run = runner.run("schtasks", {"/Delete", "/TN", kStartupTaskName, "/F"}, kDeadline);
  if (run && run->exitCode == 0) return {};
  // Not there (never registered, or removed by hand): nothing left to remove.
  auto query = runner.run("schtasks", {"/Query", "/TN", kStartupTaskName}, kDeadline);
  if (query && query->exitCode != 0) return {};
  return toolFailure("删除开机启动任务失败", run);
}
