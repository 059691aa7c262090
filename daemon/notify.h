// The service manager's notification protocol (sd_notify(3)), written out:
// a datagram of "KEY=VALUE" lines to the socket named in NOTIFY_SOCKET.
// Without NOTIFY_SOCKET every call does nothing.
#pragma once

// Tells the service manager that start-up is complete.
void notify_ready(void);
// When the service manager watches the process (WATCHDOG_USEC, and
// WATCHDOG_PID naming this process if set), pings it from the main loop
// at half the interval, so that a main loop that stops gets the process
// restarted.
void notify_watchdog_start(void);
