// The demo's devices: emulators and the drawer driver started in a folder of their own, or the
// real devices that the user named.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kqdemo {

// One program the demo started, with what it printed to find it.
struct Helper {
  std::string name;     // "vfd", "kq71", "d304", "kq-drawerd"
  std::string out_dir;  // where an emulator writes its output files
  std::string where;    // the pty, or the drawer socket
  std::string control;  // an emulator's control socket
  std::string view;     // an emulator's live page, with --view
  pid_t pid = -1;
};

class Devices {
 public:
  // Makes the temporary folder; `tools` is the folder that holds kqemu and kq-drawerd.
  // With `view` each emulator also serves its live page (kqemu --http), which only pages of
  // `frame_origin` may frame.
  bool Start(const std::string& tools, std::string& error, bool view = false,
             const std::string& frame_origin = "");
  ~Devices();

  // Starts `kqemu DEVICE` and points KQ_COMn at its pty, unless the user set KQ_COMn. Returns a
  // line for the summary; `ok` is false when the device cannot be reached.
  std::string Emulate(int com, const std::string& device, bool& ok);
  // Starts the drawer driver in simulated mode and points KQ_CSHDW0 at its socket, unless the
  // user set KQ_CSHDW0.
  std::string DrawerDriver(bool& ok);
  // Asks every emulator to take in every byte it was sent and write its output files; returns
  // when each has answered (or given up on it).
  void SnapshotAll();
  // Stops every program (each writes its last output) and waits for them.
  void StopAll();
  // The live page of an emulator, empty when it has none.
  std::string ViewOf(const std::string& device) const;
  // The output folder of an emulator, empty when the device was not emulated.
  std::string OutputOf(const std::string& device) const;
  const std::string& folder() const { return folder_; }

 private:
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, int* stdout_fd);

  std::string tools_;
  bool view_ = false;
  std::string frame_origin_;
  std::string folder_;
  std::vector<Helper> helpers_;
};

}  // namespace kqdemo
