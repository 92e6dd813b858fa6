// Strict mode: the emulator refuses any request that leans on leniency the protocol does not
// promise, so that a port can be tested against the rules the integration guide states.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace emulator {

// The rule a request breaks, as a sentence naming it; nothing when the request keeps them all
// or its path is none that strict mode checks (the four API calls and the editor page).
// `rawQuery` is the query as the request line carried it, without "?".
std::optional<std::string> strictBreach(std::string_view path, std::string_view rawQuery);

}  // namespace emulator
