#pragma once
// Process-level facilities: the single-instance lock, elevation, and the console.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

// True when no other instance holds the machine-wide lock (Windows: the mutex
// "Global\Norvane"; Linux: the abstract UNIX socket "Norvane", one per network namespace).
// The lock is held until the process ends. Failures other than "already held" return true.
bool ensureSingleInstance();

// Windows: the process token's TokenElevation (a failed query is "not elevated").
// Linux: root, or CAP_NET_ADMIN in the effective set.
bool isElevated();
// Starts an elevated copy with the same arguments (Windows: ShellExecuteW "runas").
// Error "提权失败: %v" with the system's text. Linux: always fails (no prompt to ask).
Error relaunchAsAdmin(const std::vector<std::string>& args);
// As relaunchAsAdmin, then waits for the elevated copy to end and returns its exit code, so a
// prompt or script that runs console mode gets the copy's result. Meanwhile this process
// ignores Ctrl+C: the copy, in the same console, answers it. Errors: relaunchAsAdmin's, and
// "提权失败: %v" when the copy cannot be waited for.
Result<int> relaunchAsAdminAndWait(const std::vector<std::string>& args);
// The parameter text for the elevated copy: every argument in double quotes, joined by one
// space, with inner quotes and trailing backslashes escaped so the copy parses the same list.
std::string joinArgs(const std::vector<std::string>& args);

// Asks the window of the instance that holds the lock to come forward (from the notification
// area when it is hidden there), letting it take the foreground. False when no such window
// is found or it cannot be asked (a console-mode instance has none). Linux: always false.
bool raiseRunningInstance();

#ifdef _WIN32
// How a second start finds the running window: the class of the window that owns the
// notification-area icon, and the registered message it answers by showing the main window.
inline constexpr const wchar_t* kInstanceWindowClass = L"NorvaneInstance";
inline constexpr const wchar_t* kRaiseMessageName = L"Norvane.RaiseWindow";
#endif

// Modal error box (MB_ICONERROR, OK) with no owner, task-modal (every window of the calling
// thread is disabled while it shows) and brought to the foreground. Linux: the text on
// standard error.
void showError(const std::string& title, const std::string& text);
// Hides a console window that belongs to this process alone.
void hideConsole();
// True when the process has a console window and it is visible (Linux: stderr is a terminal).
bool isConsoleVisible();

#ifdef _WIN32
// GetConsoleProcessList's count (room for 8 identifiers; 0 without a console).
unsigned long consoleProcessCount();
// GetConsoleWindow's window (an HWND), or nullptr without a console.
void* consoleWindow();
// The process's command line read as UTF-16 and split the way the C runtime splits it, each
// argument as UTF-8; the program path first. A GUI-subsystem entry has no UTF-8 argv.
std::vector<std::string> commandLineArguments();
#endif

// Console mode started from a console (cmd, PowerShell): a GUI-subsystem program gets none of
// its own, so it attaches to its parent's console, where its log lines then appear and from
// which Ctrl+C reaches it. Standard handles the parent redirected stay; the others are pointed
// at the console. False when the parent has no console (started from Explorer, or through the
// elevation prompt). Linux: a console program already has its terminal; false.
bool attachParentConsole();
// Console mode without a console to attach to (started from a shortcut, or elevated by a
// parent that could not share its console): a console of its own, so its lines are seen and
// Ctrl+C reaches it. Nothing when standard output already goes to a file or pipe. Windows
// only; false when nothing was opened, and always on Linux.
bool openOwnConsole();

// Blocks until the console delivers an interrupt (Windows: Ctrl+C, Ctrl+Break, or the console
// being closed; Linux: SIGINT or SIGTERM). The registration stays: later interrupts are
// swallowed. The first interrupt after registration is kept (a queue of one), so one that comes
// between two calls is not lost; more are dropped. Windows: a closed console ends the process
// once the handler returns, so the handler holds the process until it ends by itself, within
// the time the system allows. Linux: the calling thread gets the two signals unblocked.
void waitInterrupt();
// As waitInterrupt, but for at most timeout; true when an interrupt came.
bool waitInterruptFor(std::chrono::milliseconds timeout);
// Ends the process at once as an interrupt with no handler would (Linux: killed by SIGINT;
// Windows: exit status STATUS_CONTROL_C_EXIT).
[[noreturn]] void endAsInterrupted();
