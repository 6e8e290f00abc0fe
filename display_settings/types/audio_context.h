#pragma once

namespace velkor {

// Captured by the settings manager before a topology change that removes a display, released
// once the displays are back at the initial topology.
class AudioContextInterface {
 public:
  virtual ~AudioContextInterface() = default;
  // True when the context is now captured; false makes the apply fail before any change.
  virtual bool capture() = 0;
  [[nodiscard]] virtual bool isCaptured() const = 0;
  // Must not throw.
  virtual void release() = 0;
};

// Remembers only whether it was captured.
class NoopAudioContext : public AudioContextInterface {
 public:
  bool capture() override {
    captured_ = true;
    return true;
  }
  [[nodiscard]] bool isCaptured() const override { return captured_; }
  void release() override { captured_ = false; }

 private:
  bool captured_{false};
};

}  // namespace velkor
