#pragma once
// The two log streams, the debug switch and the log time stamp. Every layer writes its lines here;
// the streams are opened once at start by the program's entry.

#include <fstream>
#include <string>

extern std::ofstream osLog;    // agent.log
extern std::ofstream osError;  // agent.err
extern int DebugOn;            // key `debugmode`: the detailed lines of agent.log

// "MM/DD/YY HH:MM:SS " (18 characters) in local time. Returns its own copy, so lines
// written from two threads never share or tear a stamp.
std::string ts();

// Opens agent.log and agent.err in theDirectory (with its trailing "/"; empty: the current
// directory), both started afresh. The files of the run before are first kept as agent.log.1 and
// agent.err.1 (one generation), so the lines that explain a crash survive the restart it causes.
void OpenLogs(const std::string& theDirectory);

// Reopens both logs under their names, appending (a new file when logrotate moved the old one
// away). Lines written before the call are in the old files.
void ReopenLogs();
