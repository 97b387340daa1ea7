// The pseudo-terminal a device is emulated on: opened raw at 9600 baud, its speed as the host
// set it, and the symbolic link the host is told to open.
#pragma once

#include <termios.h>

#include <string>

namespace kqemu {

// Opens a pty: `master` (non-blocking) for the emulator, `slave` held open so that the master
// stays readable while the host has the port closed and the host's line speed can be read.
// False with the reason in `error`.
bool OpenPty(int& master, int& slave, std::string& name, std::string& error);
// The baud rate of a termios speed code; 0 for one not known.
unsigned BaudOf(speed_t speed);
// Makes `path` a symlink to `target`, replacing an older symlink but nothing else.
bool MakeLink(const std::string& path, const std::string& target);
// Removes the symlink at exit when it still points at our pty.
void RemoveLink(const std::string& path, const std::string& target);

}  // namespace kqemu
