#pragma once
// Status reports to the service manager: one datagram ("READY=1", "STATUS=...", "STOPPING=1",
// newline-separated) to the Unix socket named by NOTIFY_SOCKET ("@" starts an abstract name).

#include <string>

// True when the service manager started the program and listens for reports.
bool SdNotifyAvailable() noexcept;

// Sends theState as one datagram. Returns 0 when sent, ENOENT without NOTIFY_SOCKET, or the
// errno of the failure.
int SdNotify(const std::string& theState) noexcept;
