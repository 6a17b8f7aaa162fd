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
