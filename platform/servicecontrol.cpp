#include "platform/servicecontrol.h"

// Placeholder until the event loop and service control exist.
int RunAgentProcess(bool) { return 0; }
