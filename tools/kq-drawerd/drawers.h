// The drawers the driver serves: one on a serial drawer interface, fired by a pulse on a modem
// output line with its open sensor on an input line, and a simulated one. An opening has a
// begin (the pulse line rises: the drawer fires) and an end (the line drops) that the driver's
// loop times, so that nothing waits for the pulse.
#pragma once

#include <cstdint>

#include "tools/kq-drawerd/clock.h"

namespace kqd {

class Drawer {
 public:
  virtual ~Drawer() = default;
  // Fires the drawer; false when that could not be done (then there is nothing to end).
  virtual bool BeginOpen() = 0;
  // Ends the opening begun, PulseMs() after it; true when it was carried out.
  virtual bool EndOpen() = 0;
  virtual int PulseMs() const = 0;
  // Reads whether the drawer is open; false when that could not be read.
  virtual bool ReadState(bool* open) = 0;
};

// A drawer for tests and demonstrations: it opens when fired and closes on its own after
// `close_after_ms`, or when `Close` is called (the driver calls it on SIGUSR1).
class SimulatedDrawer final : public Drawer {
 public:
  SimulatedDrawer(Clock& clock, int pulse_ms, std::int64_t close_after_ms)
      : clock_(clock), pulse_ms_(pulse_ms), close_after_ms_(close_after_ms) {}
  bool BeginOpen() override;
  bool EndOpen() override { return true; }
  int PulseMs() const override { return pulse_ms_; }
  bool ReadState(bool* open) override;
  void Close() { open_ = false; }

 private:
  Clock& clock_;
  int pulse_ms_;
  std::int64_t close_after_ms_;
  bool open_ = false;
  std::int64_t opened_at_ = 0;
};

enum class Line { kDtr, kRts, kDsr, kCts, kDcd };
const char* LineName(Line line);

// The modem lines of a serial drawer interface.
class ModemLines {
 public:
  virtual ~ModemLines() = default;
  // Raises (on) or drops an output line (DTR, RTS).
  virtual bool Set(Line line, bool on) = 0;
  // Reads an input line (DSR, CTS, DCD): high or low.
  virtual bool Get(Line line, bool* high) = 0;
};

class SerialDrawer final : public Drawer {
 public:
  SerialDrawer(ModemLines& lines, Line pulse, int pulse_ms, Line sense, bool open_high)
      : lines_(lines), pulse_(pulse), pulse_ms_(pulse_ms), sense_(sense), open_high_(open_high) {}
  bool BeginOpen() override;
  bool EndOpen() override;
  int PulseMs() const override { return pulse_ms_; }
  bool ReadState(bool* open) override;

 private:
  ModemLines& lines_;
  Line pulse_;
  int pulse_ms_;
  Line sense_;
  bool open_high_;
};

}  // namespace kqd
