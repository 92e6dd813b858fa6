/*
 * Defines the process-wide ThirdApp pointer, which starts out null.
 */
#include "server/third_app.hpp"

std::unique_ptr<sdk::ThirdApp> thirdApp;
