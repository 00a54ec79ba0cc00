#pragma once
// --ctl: one command to the running client through its control API, with the port of
// settings.json and the token of api.token in the data folder.

#include <string>

// Sends command (status, history, connect, disconnect, switch, hold, unhold, city=CODE),
// prints the answer on standard output and returns 0 for a 2xx answer, 1 for any other
// answer or when no client answers (a message on standard error), 2 for an unknown command.
int runControlCommand(const std::string& command);
