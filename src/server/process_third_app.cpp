/*
 * Defines the process's one account pointer, null until it is set.
 */
#include "server/process_third_app.hpp"

std::unique_ptr<sdk::ThirdApp> thirdApp;
