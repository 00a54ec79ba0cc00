#pragma once
// Makes the virtual-adapter driver usable before the tunnel creates its adapter.
//
// Windows: the library carried inside this executable (resource IDR_WINTUN) is the one used,
// whatever wintun.dll lies beside the executable, in System32 or elsewhere: ensureWintun
// writes it to ProgramData\Norvane\wintun, a folder owned by the Administrators group that only
// the system and administrators may write (anything else found at that path is moved aside),
// loads it from there by its full path and hands the module to the engine's binding. The copy
// is held open with read sharing only from before it is compared with the image until the load
// has returned, so what is loaded is byte for byte the image; a copy that differs is replaced
// whole (a new file renamed over it), then compared and held the same way. The module is never
// unloaded. Called on every connect.
//
// Linux: checks that /dev/net/tun exists and can be opened.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

// Success when the engine's binding has the library. Errors (Windows): "创建 wintun 释放目录失败:
// %w", "释放内嵌 wintun.dll 失败: %w", "加载内嵌 wintun.dll 失败: %w（若文件被安全软件拦截，请放行
// <private path>）" or "加载内嵌 wintun.dll 失败: wintun.dll 缺少函数 <name>". Linux: "找不到
// /dev/net/tun: %v", "无法打开 /dev/net/tun: %v". Nothing needs undoing after a failure: a created
// folder or written file stays for next time.
Error ensureWintun();

// What a failed adapter creation is known to lack on this system, in Chinese (Windows 7
// without KB2921916, which the driver's install needs); empty when nothing is known.
std::string missingDriverUpdate();

// Where the driver's own messages go from now on (Windows: Wintun's log and the running driver's
// version after an adapter is made, each line starting "wintun "); process-wide, any thread.
// Linux: the kernel's TUN driver has nothing to say, and nothing is sent.
void setDriverLog(std::function<void(const std::string& line)> sink);

#ifdef _WIN32
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
// ensureWintun with `privateDir` in place of the private folder (its parent is made an
// administrators' folder too) and `image` in place of the library carried inside the
// executable. `whileHeld`, when given, runs with the private copy's path just before it is
// loaded, while it is held.
Error ensureWintunIn(const std::filesystem::path& privateDir, std::span<const uint8_t> image,
                     const std::function<void(const std::string& path)>& whileHeld = {});
// Whether the loader has the restricted search flags the load needs (Windows 7 without
// KB2533623 lacks them); ensureWintunIn asks it of kernel32 first. Error: the Chinese text
// naming the missing update.
Error checkSafeLoadSupport(HMODULE kernel32);
// Whether Windows `major`.`minor` can install the driver: Windows 7 installs it quietly, where
// the publisher prompt cannot appear, so it needs KB2921916, told by the text "Signature Hash"
// in its setupapi.dll (`setupapi`, its bytes). Error: the Chinese text naming the update.
Error checkDriverInstallSupport(unsigned major, unsigned minor, std::string_view setupapi);
// ProgramData\Norvane\wintun, from the system's known folder.
std::filesystem::path privateWintunDir();
// The library carried inside this executable (resource IDR_WINTUN); empty when it has none.
std::span<const uint8_t> wintunImage();
#else
// ensureWintun's check for the device file at `device`.
Error ensureTunDevice(const std::filesystem::path& device);
#endif
