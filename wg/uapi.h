#pragma once
// The cross-platform configuration protocol: the error codes of Device::ipcSet and the
// framing of requests on a stream (a UNIX socket or named pipe), so that the stock `wg` tool
// can drive a device. The "set" and "get" bodies themselves are parsed and written in
// uapi.cpp, as Device::ipcSet and Device::ipcGet.

#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace wg {

class Device;

// Negative errno values, as the protocol carries them (the same numbers on Windows).
enum IpcErrorCode : int {
  kIpcErrorIo = -5,          // EIO: the device is closed, or the request could not be read
  kIpcErrorInvalid = -22,    // EINVAL: bad key or value
  kIpcErrorProtocol = -71,   // EPROTO: a line without '='
  kIpcErrorPortInUse = -98,  // EADDRINUSE: the listen port or mark cannot be set
  kIpcErrorUnknown = -55,    // anything else
};

// "IPC error N: <cause>", keeping the cause, of kind Ipc with N as its code.
Error ipcError(IpcErrorCode code, const Error& cause);
// The code of the nearest Ipc error in the chain (so also through a wrap); kIpcErrorUnknown for
// any other failure, 0 for success.
int ipcErrorCode(const Error& e);

// Serves one connection: reads requests ("get=1\n\n", "set=1\n...\n\n"; several may follow one
// another) and writes each reply, until the other side closes, sends an unknown operation
// or a read or write fails. read returns the bytes read (0 at the end of the stream). A set
// request cut short by a read error or a line over 64 KiB applies the lines before it and
// answers -5, and the connection ends.
using StreamRead = std::function<Result<size_t>(std::span<char> buf)>;
using StreamWrite = std::function<Error(std::string_view bytes)>;
void serveIpcConnection(Device& device, const StreamRead& read, const StreamWrite& write);

}  // namespace wg
