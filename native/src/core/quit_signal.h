// The process's quit signal, for blocking code that must not hold up quitting (it waits on
// sockets or child processes) and need not include the async runtime.
#pragma once

namespace peld {

// Becomes readable once the program has begun to quit; poll it beside what you wait for.
int quit_fd();
// True once the program has begun to quit.
bool quitting();

}  // namespace peld
