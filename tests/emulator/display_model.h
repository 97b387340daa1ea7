// A display model in this process for the display tests: fed bytes directly, its log collected,
// its output files written to a folder of its own and read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"

namespace kqemu {

class DisplayModel {
 public:
  explicit DisplayModel(const char* device, unsigned ir_speed = 9600) : log_(device) {
    log_.SetQuiet(true);
    log_.Collect(&lines_);
    DeviceOptions options;
    options.log = &log_;
    options.ir_speed = ir_speed;
    device_ = MakeDevice(device, options);
    dir_ = std::filesystem::temp_directory_path() /
           ("kqemu-model-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  ~DisplayModel() { std::filesystem::remove_all(dir_); }
  DisplayModel(const DisplayModel&) = delete;
  DisplayModel& operator=(const DisplayModel&) = delete;

  // Feeds the bytes whole; returns what the model answered.
  std::vector<std::uint8_t> Send(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> reply;
    device_->Receive(bytes.data(), bytes.size(), faults_, reply);
    return reply;
  }
  std::vector<std::uint8_t> Send(const std::string& text) {
    return Send(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  Device& device() { return *device_; }
  Faults& faults() { return faults_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // The log, one line a message.
  std::string Log() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

  // The named output file as the model writes it now.
  std::string Output(const char* name) {
    device_->WriteOutput(dir_.string(), false);
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The named picture decoded; `rgb` of width x height.
  void Picture(const char* name, int& width, int& height, std::vector<std::uint8_t>& rgb) {
    const std::string png = Output(name);
    ASSERT_TRUE(DecodePng(std::vector<std::uint8_t>(png.begin(), png.end()), width, height, rgb))
        << name;
  }
  // display.png decoded.
  std::vector<std::uint8_t> Picture(int& width, int& height) {
    std::vector<std::uint8_t> rgb;
    Picture("display.png", width, height, rgb);
    return rgb;
  }

 private:
  static inline int counter_ = 0;
  kqemu::Log log_;
  std::vector<std::string> lines_;
  std::unique_ptr<Device> device_;
  Faults faults_;
  std::filesystem::path dir_;
};

}  // namespace kqemu
