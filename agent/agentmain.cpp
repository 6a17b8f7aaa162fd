// Process entry of the agent; the start-up steps live in agent/startup.cpp so tests can run them.
#include "agent/startup.h"

int main(int argc, char** argv) { return agentMain(argc, argv); }
