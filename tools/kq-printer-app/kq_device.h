// The kq: device scheme. A printer's device is a port as the library names it, with its family:
//   kq://COM2?family=kq71            kq://LPT1?family=kq3
//   kq://COM1?family=kq9&settings=19200,N,8,1
// What is behind the port (a serial line, a printer port, tcp://, rfc2217://, cups:) is the
// library's port mapping (KQ_COM2=tcp://...), read at every open.
#pragma once

#include <pappl/pappl.h>

#include <string>

#include "tools/kq-printer-app/families.h"

namespace kqapp {

struct KqPort {
  int index = 0;         // the library's port index
  std::string settings;  // line settings for a COM port
  const Family* family = nullptr;
};

// Reads a kq: URI; false for anything else.
bool ParseKqUri(const std::string& uri, KqPort* port);
// Registers the scheme with PAPPL.
void AddKqScheme();
// The open port behind a PAPPL device of the scheme.
KqPort* PortOf(pappl_device_t* device);

}  // namespace kqapp
