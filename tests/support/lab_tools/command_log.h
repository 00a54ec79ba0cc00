#pragma once
// The command-line record of the Windows tool stand-ins (the recording tool and the lab's
// netsh, route and ping): each run appends one line to the file named by NORVANE_RECORD_LOG,
// a JSON array of UTF-8 strings, the program's own name (its file name without ".exe", so a
// copy named netsh.exe logs "netsh") followed by the arguments as the C runtime parsed them.
// Windows-only header (test support).

#include <string>
#include <vector>

// The running program's file name without its extension.
std::string toolProgramName();

// The program name followed by the UTF-8 arguments of wmain.
std::vector<std::string> toolArguments(int argc, wchar_t** argv);

// Appends argv as one line; true when NORVANE_RECORD_LOG is unset. False when the log cannot
// be written: the caller then fails loudly instead of passing unrecorded.
bool recordCommandLine(const std::vector<std::string>& argv);

// netsh run without arguments reads its commands from standard input, one a line: the script's
// commands, each split into arguments as netsh does (white space, and double quotes around an
// argument that holds a space). Each is recorded too, after the run's own line, as "netsh>"
// followed by its arguments; a run is a line that does not start so.
std::vector<std::vector<std::string>> readScriptFromStandardInput();

// The value of an environment variable; empty when unset.
std::wstring toolEnvironment(const wchar_t* name);
