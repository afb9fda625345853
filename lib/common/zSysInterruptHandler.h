// Interrupt relay for the threads of link-sharing servers and clients. czmq installs a
// SIGINT handler of its own that only sets its "interrupted" flag, which would leave the
// process running after Ctrl-C. Each such thread calls this after every poll: once the
// flag is set, czmq's handler is removed and SIGINT is sent to the process again (once
// per process), so the process sees an ordinary interrupt.
#pragma once

// False when an interrupt was relayed (the caller's loop should end), true otherwise.
bool zSysInterruptHandler_process();
