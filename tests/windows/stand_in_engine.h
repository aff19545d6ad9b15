#pragma once
// A stand-in for the UI engine's native embedding interface: its view is a plain child window,
// and it reports its first frame from the message loop, as a real engine does after rendering.
#include <string>
#include <vector>

#include "host/win/engine_view.h"

namespace standin {

struct Record {
  UINT dpi = 96;
  bool failView = false;     // the controller ends up without a view
  UINT consumeMessage = 0;   // a message the engine's top-level handling consumes
  int created = 0;
  int destroyed = 0;
  int fontReloads = 0;
  int framesReported = 0;
  std::vector<std::string> registrars;  // in the order they were asked for
  std::vector<std::string> registered;  // plug-ins registered, in order
  int lastWidth = 0;
  int lastHeight = 0;
};
Record &record();
void registerPlugin(const char *name);

}  // namespace standin
