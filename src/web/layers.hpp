// The framework's standard layers.
#pragma once

#include "web/handler.hpp"

namespace web {

class App;

// One JSON line per request on the app's output, written after the answer; an error from the
// chain is handed to the error handler first. Add it first, so it is outermost.
Layer accessLog(const App& app);

// Turns a handler that throws into an error: logged with a stack dump at level "-", answered
// by the error handler (500), and not passed on. AbortConnection passes through untouched.
Layer recover(const App& app);

}  // namespace web
