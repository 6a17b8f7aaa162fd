#pragma once
// Process-wide settings from agent.ini, the two log streams and the log time stamp.
// Filled once by getIniSettings before any other object exists; read-only afterwards.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

class ISAgent;

extern std::string LIS_host;
extern std::string LIS_host_port;
extern std::string LIS_listen_port;
extern std::string app_listen_port;
extern std::string OBR_specimen_class;  // "seq3" or "seq4"
extern uint32_t OBX_buffer;             // largest OBX text piece; 0 = unlimited
extern uint32_t ACK_timer;              // milliseconds
extern int DebugOn;
extern int OBX_indent;
extern std::string Database_conninfo;   // key `database`: empty = zavuda.db beside agent.ini

extern std::ofstream osLog;    // agent.log
extern std::ofstream osError;  // agent.err
extern ISAgent* theAgent;

// "MM/DD/YY HH:MM:SS " (18 characters) in local time. Returns its own copy, so lines
// written from two threads never share or tear a stamp.
std::string ts();

// Reads theFileName into the settings above, echoing each line to agent.log.
// A missing file writes the error line to agent.err and ends the process with status 8.
void getIniSettings(const std::string& theFileName);

// theConninfo with any password replaced by "****" (URI user:secret@ and password=secret forms),
// for the log.
std::string maskConninfo(std::string_view theConninfo);

// Resets every setting to its default (for tests that read several files).
void resetSettings();
