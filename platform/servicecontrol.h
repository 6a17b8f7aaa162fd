#pragma once
// Service control and the agent thread: runs the agent in the foreground or under systemd.

// Runs the agent until it is asked to stop. theForeground: the "/noserv" option was given.
// Returns the process exit status.
int RunAgentProcess(bool theForeground);
