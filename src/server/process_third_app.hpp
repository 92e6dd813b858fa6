// The process-wide account record that the page handlers work on. main sets it once, before
// Start; the handlers only read it.
#pragma once

#include <memory>

#include "sdk/plinqo.hpp"

extern std::unique_ptr<sdk::ThirdApp> thirdApp;
