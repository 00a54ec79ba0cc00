#pragma once
// What the window and its notices say about a failure: one Chinese sentence with the cause and
// what to do, never the server's address or a library's words. The error's own text, with its
// details, goes to the log.

#include <string>

#include "base/error.h"

enum class FailedAction { Connect, Switch, Cities };

// Empty for a cancelled action (the user stopped it: nothing to tell). A refusal of the control
// server is its own message, which the protocol writes for the user.
std::string failureSentence(const Error& error, FailedAction action);

// The short form the status line shows for a few seconds ("换 IP 失败：暂无可用线路"); empty
// when there is nothing to tell.
std::string failureFlash(const Error& error, FailedAction action);

// The box of a failed connection: the sentence, and where the log is unless the server refused
// (a wrong password needs no log file).
std::string connectFailureText(const Error& error, const std::string& logPath);
