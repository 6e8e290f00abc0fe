#pragma once

// GoogleMock of the audio context the settings manager captures around topology changes.

#include <gmock/gmock.h>

#include "display_settings/types/audio_context.h"

namespace velkor::testing {

class MockAudioContext : public AudioContextInterface {
 public:
  MOCK_METHOD(bool, capture, (), (override));
  MOCK_METHOD(bool, isCaptured, (), (const, override));
  MOCK_METHOD(void, release, (), (override));
};

}  // namespace velkor::testing
