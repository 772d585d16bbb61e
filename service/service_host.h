#pragma once
// The service program's entry and its run as a service.
#include <atomic>
#include <string>
#include <thread>

#include "service/controller_port.h"

namespace corvane::service {

// Process-wide state shared by the entry point, the service run, console mode and the
// pipe server thread.
std::atomic<bool>& StopFlag();
StopGate& ServiceGate();

// Undoes what a killed session left, takes the pipe name and starts the pipe server thread on
// the process's pipe, controller and gate. False (nothing started) when another process holds
// the name: `errorCode` is the creation's error, `failure` a line naming the holder (also logged).
bool StartServerThread(std::thread& server, unsigned long& errorCode, std::string& failure);
// Sets the stop flag, releases the server from its wait for a client and joins it.
void StopServerThread(std::thread& server);

// True when the first argument is exactly "--console" (the command line as the OS gave it).
bool FirstArgumentIsConsole(int argc, char** argv);

// Runs the service dispatcher; 0 after the service has stopped, otherwise the dispatcher's
// error code (as when started outside the service manager).
int RunServiceDispatcher();

}  // namespace corvane::service
