#pragma once
// Makes the virtual-adapter driver usable before the tunnel creates its adapter.
//
// Windows: the engine loads "wintun.dll" by its base name from the application's directory or
// System32 only. ensureWintun accepts a copy already in one of those places; otherwise it
// writes the library carried inside this executable (resource IDR_WINTUN) to the private
// folder LOCALAPPDATA\tarnwick-client\bin (the temporary folder when LOCALAPPDATA is empty)
// and loads it from there, so the engine's later load finds that module already in the
// process. The folder is writable without elevation, so the copy is held open with read
// sharing only from before it is compared with the image until the load has returned: nobody
// can write, rename or delete it in between. A copy that is not byte for byte the image is
// replaced whole (a new file renamed over it), then compared and held the same way. The
// private module is never unloaded. Called on every connect.
//
// Linux: checks that /dev/net/tun exists and can be opened.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

// Success when the driver will be found. Errors (Windows): "创建 wintun 释放目录失败: %w",
// "释放内嵌 wintun.dll 失败: %w", "加载内嵌 wintun.dll 失败: %w（若文件被安全软件拦截，请放行
// <private path>）". Linux: "找不到 /dev/net/tun: %v", "无法打开 /dev/net/tun: %v".
// Nothing needs undoing after a failure: a created folder or written file stays for next time.
Error ensureWintun();

#ifdef _WIN32
// ensureWintun with `exeDir` taking the place of the running executable's directory and
// `image` that of the library carried inside it. `whileHeld`, when given, runs with the
// private copy's path just before it is loaded, while it is held.
Error ensureWintunAt(const std::filesystem::path& exeDir, std::span<const uint8_t> image,
                     const std::function<void(const std::string& path)>& whileHeld = {});
// The library carried inside this executable (resource IDR_WINTUN); empty when it has none.
std::span<const uint8_t> wintunImage();
#else
// ensureWintun's check for the device file at `device`.
Error ensureTunDevice(const std::filesystem::path& device);
#endif
